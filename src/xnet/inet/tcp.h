// TCP connections over a connected socket.
//
// `TcpConn` owns a connected, non-blocking socket and waits with poll(2) for
// readiness up to the direction's deadline. `Close` shuts the socket down at
// once, which wakes an operation blocked on another thread; the descriptor
// itself is closed when the last operation in flight has left, so it cannot
// be reused under a running read.
//
// Safe for one reader and one writer at a time, plus `Close` and the
// deadline setters from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "base/text.h"
#include "xnet/inet/conn.h"

namespace zq::xnet::inet {

class TcpConn final : public Conn {
 public:
  // Takes ownership of `fd`, a connected stream socket, and makes it
  // non-blocking.
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> data) override;
  base::Error Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  base::Error SetDeadline(Time t) override;
  base::Error SetReadDeadline(Time t) override;
  base::Error SetWriteDeadline(Time t) override;
  int Release() override;
  void SetInterrupt(std::function<bool()> interrupt) override;

  // The socket, for socket options; -1 once closed or released.
  int fd() const;

 private:
  // Marks an operation in flight and gives the socket; -1 (and the error)
  // once closed.
  int Enter(const char* op, base::Error* err, std::function<bool()>* interrupt);
  void Leave();
  base::Error OpError(const char* op, const std::string& cause, int code) const;

  mutable std::mutex mu_;
  int fd_;
  bool closed_ = false;
  int inflight_ = 0;
  std::function<bool()> interrupt_;      // guarded by mu_
  std::atomic<int64_t> read_deadline_;   // steady-clock ns, INT64_MAX for none
  std::atomic<int64_t> write_deadline_;
  std::string local_;
  std::string remote_;
};

struct DialOptions {
  // The whole dial, name resolution included; 0 for none.
  base::Duration timeout{0};
  // Idle time before the first keep-alive probe and between probes, rounded
  // up to whole seconds; 0 or less leaves keep-alive off.
  base::Duration keep_alive{0};
  // Polled while the dial waits: true gives up with kErrCanceled.
  std::function<bool()> interrupt;
};

// Resolves the host of "host:port" (every address, tried in order, each
// attempt given its share of the time left) and connects. Errors read like
// "dial tcp 127.0.0.1:1: connect: connection refused", "dial tcp
// 10.0.0.9:80: i/o timeout" (code kErrDeadline), "dial tcp: lookup
// nosuch.invalid: Name or service not known".
base::Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view network, std::string_view address,
                                               const DialOptions& options);

// "ip:port" of a socket address ("[v6]:port" for IPv6); "" for other kinds.
std::string SockaddrText(const ::sockaddr* sa);

}  // namespace zq::xnet::inet
