// A byte-stream connection and the interface that makes them.
//
// `Conn` is what every dialer of the agent hands back: the direct TCP
// dialer, the SOCKS5 dialer (a tunnel through the proxy) and the wrapper with
// rolling deadlines. Reads and writes may run on two threads at once; `Close`
// may be called from any thread and wakes a blocked read or write.
//
//   auto c = dialer.Dial("tcp", "127.0.0.1:5432");
//   if (!c.ok()) return c.error();
//   base::Error err = inet::ReadFull(**c, buf);
//
// Deadlines are instants of the real monotonic clock (sockets wait in real
// time); `kNoDeadline` removes one.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace zq::xnet::inet {

using Time = std::chrono::steady_clock::time_point;
inline constexpr Time kNoDeadline = Time::max();

// Error codes of connection errors besides the system's errno values.
inline constexpr int kErrEOF = -1001;            // the peer ended the stream ("EOF")
inline constexpr int kErrUnexpectedEOF = -1002;  // it ended inside a record ("unexpected EOF")
inline constexpr int kErrClosed = -1003;         // "use of closed network connection"
inline constexpr int kErrDeadline = -1004;       // a deadline was reached ("i/o timeout")
inline constexpr int kErrCanceled = -1005;       // the operation was cancelled

// A deadline reached, or the system's connection-timed-out error (as after
// failed keep-alive probes).
inline bool IsTimeout(const base::Error& err) { return err && (err.code() == kErrDeadline || err.code() == ETIMEDOUT); }
inline bool IsEOF(const base::Error& err) { return err && err.code() == kErrEOF; }

base::Error EOFError();

class Conn {
 public:
  virtual ~Conn() = default;

  // Up to `buf.size()` bytes; at the end of the stream 0 bytes and an EOF
  // error. A count and an error may come together.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // All of `data`, or an error with the count written before it.
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
  // Closing twice gives an error with code kErrClosed.
  virtual base::Error Close() = 0;

  // "ip:port" texts, "" when unknown.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // Deadlines for operations that start after the call.
  virtual base::Error SetDeadline(Time t) = 0;
  virtual base::Error SetReadDeadline(Time t) = 0;
  virtual base::Error SetWriteDeadline(Time t) = 0;

  // Makes operations that wait fail with kErrCanceled ("operation was
  // canceled") once `interrupt` returns true; it is polled a few times a
  // second while they wait. An empty function removes it.
  virtual void SetInterrupt(std::function<bool()> interrupt) { (void)interrupt; }

  // Hands the socket to a library that does its own I/O (the HTTP client):
  // the caller owns the returned descriptor and this connection is closed
  // without closing it. -1 when the connection has no socket of its own to
  // give (it is closed or in use, or it is a wrapper that must stay in the
  // path).
  virtual int Release() { return -1; }
};

using ConnPtr = std::unique_ptr<Conn>;

// Reads exactly `buf.size()` bytes: "EOF" when the stream ended before the
// first, "unexpected EOF" when it ended inside.
base::Error ReadFull(Conn& c, std::span<uint8_t> buf);
// Writes all of `data`.
base::Error WriteAll(Conn& c, std::span<const uint8_t> data);

}  // namespace zq::xnet::inet
