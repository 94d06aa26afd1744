// The transports under the aggregator senders: a `Client` writes bytes to the
// local aggregator as UDP datagrams, on a unix stream connection, or (for
// tests of the agent) into a process-wide capture buffer.
//
//   base::Result<std::unique_ptr<Client>> c = NewClient("auto", "/run/x/ipc.gob");
//   if (!c.ok()) return c.error();
//   base::Result<size_t> n = (*c)->Write(frame);
//
// The senders pass the network "auto": an address beginning with "/" is a
// unix socket path, anything else a UDP "host:port".
//
// A client belongs to the task that made it. The unix client also tolerates
// several callers: each operation holds its lock throughout, so writes never
// interleave on the stream. Nothing here retries or waits beyond the one
// system call: a failed write returns at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace zq::core::aggregator {

class Client {
 public:
  virtual ~Client() = default;

  // The destination, for log lines.
  virtual std::string Addr() const = 0;
  // Releases the transport.
  virtual base::Error Close() = 0;
  // True when every Write becomes one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Drops a failed connection so that the next Write starts afresh.
  virtual void Reset() = 0;
  // Sends the bytes; the count written comes with the error, if any.
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;
};

// Made once; no transport of this system returns it, but the address prober
// treats it as final for an address.
inline const base::Error ErrSocketTypeNotSupported{"socket type not supported by OS"};

// The address that makes a capturing dummy client whatever the network.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// Picks the transport: the dummy for kDummyAddress; UDP for "udp", "udp4",
// "udp6"; the unix stream for "unix"; for "auto" unix when the address begins
// with "/", else UDP. Any other network is a programming error and raises
// base::InternalFailure "unsupported network type: <network>". Making a dummy
// client empties the capture buffer.
base::Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// Opens a UDP socket for the network on an ephemeral port of every local
// address and resolves "host:port" once; on failure nothing stays open.
base::Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address);

// Records the socket path; dials on the first Write. Never fails.
std::unique_ptr<Client> UnixClient(std::string_view path);

// What dummy clients have written since the last dummy client was made, each
// write followed by a newline unless empty or already ending in one. Kept to
// at most kDummyCaptureLimit bytes: a write that would pass it empties the
// buffer first.
std::string DummyCapture();
inline constexpr size_t kDummyCaptureLimit = 1 << 20;

}  // namespace zq::core::aggregator
