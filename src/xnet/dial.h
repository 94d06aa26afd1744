// The agent's one way to open TCP connections: a dial limit, TCP keep-alive,
// and for connections given a read/write limit a wrapper (`toConn`) that
// keeps a rolling deadline on each direction and logs the connection's life.
//
//   auto c = xnet::Dial(nullptr, "tcp", "10.0.0.2:3306", 60s, 80s);   // the MySQL client
//   auto c = xnet::Dial(&ctx, "tcp", "service:443", 30s, 0s);          // HTTP: not wrapped
//
// The wrapper re-arms a direction's deadline at most once per second of the
// uptime counter, closes the connection on its first timeout and names it
// in log lines by its head, "{conn:3 (20240101120000.5) addr:10.0.0.2:3306
// tout:1m20s}". Its own deadline setters do nothing: the wrapper alone owns
// the deadlines.
//
// Dial is safe from any thread. A wrapper takes one reader and one writer at
// a time; Close may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/errors.h"
#include "base/sync.h"
#include "xnet/inet/conn.h"
#include "xnet/inet/dialer.h"

namespace zq::xnet {

using Dialer = inet::Dialer;
using DialerPtr = inet::DialerPtr;

// Opens a connection to `address` over `network` within `dial_timeout`, name
// resolution included, ended early when `ctx` (if any) is done. Keep-alive
// probes start after 3/4 of the dial limit, rounded up to whole seconds, and
// repeat at that interval. A `rw_timeout` of 2 ns or more gives a wrapper.
// Failures are logged at DEBUG and returned as the platform worded them.
base::Result<inet::ConnPtr> Dial(const base::Context* ctx, std::string_view network, std::string_view address,
                                 base::Duration dial_timeout, base::Duration rw_timeout);

// The dialer object the proxy code uses for direct connections: Dial with a
// background context, its dial limit and the current value of a process-wide
// read/write limit.
class timeoutCapableDialer final : public Dialer {
 public:
  timeoutCapableDialer(base::Duration dialTimeout, const base::Duration* rwTimeout)
      : dialTimeout_(dialTimeout), rwTimeout_(rwTimeout) {}

  base::Result<inet::ConnPtr> DialInterruptible(std::string_view network, std::string_view address,
                                                const inet::Interrupt& interrupt) override;

  base::Duration dialTimeout() const { return dialTimeout_; }

 private:
  const base::Duration dialTimeout_;
  const base::Duration* const rwTimeout_;
};

// The wrapper. Made by Dial (or Wrap), never directly.
class toConn final : public inet::Conn {
 public:
  toConn(inet::ConnPtr conn, std::string head, base::Duration rwTimeout);
  // A wrapper dropped while open is closed as by Close (the error ignored).
  ~toConn() override;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> data) override;
  base::Error Close() override;
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(inet::Time) override { return base::Error(); }
  base::Error SetReadDeadline(inet::Time) override { return base::Error(); }
  base::Error SetWriteDeadline(inet::Time) override { return base::Error(); }
  void SetInterrupt(std::function<bool()> interrupt) override { conn_->SetInterrupt(std::move(interrupt)); }

  const std::string& head() const { return head_; }

 private:
  void handleError(const base::Error& err, const char* op);

  inet::ConnPtr conn_;
  const std::string head_;
  const base::Duration rwTimeout_;
  std::atomic<uint32_t> uptimeOnRdDeadline_{0};
  std::atomic<uint32_t> uptimeOnWrDeadline_{0};
  std::atomic<uint32_t> closed_{0};
};

// Steps after a successful dial with a read/write limit: counts the
// connection, logs "<head> dial; N open", sets linger on a TCP connection
// (the whole seconds of the limit, at least 1) and wraps it.
inet::ConnPtr Wrap(inet::ConnPtr conn, std::string_view address, base::Duration rw_timeout);

// The number of the last wrapped connection and the wrappers open now.
uint32_t ConnectionNumber();
uint32_t OpenConnections();

// The uptime counter the deadlines are re-armed by (the process's, unless a
// test installs another; nullptr restores it).
void SetUptimeSource(uint32_t (*seconds)());

}  // namespace zq::xnet
