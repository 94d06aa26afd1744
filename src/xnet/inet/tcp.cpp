#include "xnet/inet/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "xnet/inet/hostport.h"
#include "xnet/inet/ip.h"

namespace zq::xnet::inet {
namespace {

int64_t ToNanos(Time t) {
  if (t == kNoDeadline) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Waits until the socket is ready for `events` or the deadline passes.
// 0 ready, kErrDeadline when the deadline passed, else an errno.
int WaitReady(int fd, short events, const std::atomic<int64_t>& deadline) {
  for (;;) {
    int64_t d = deadline.load(std::memory_order_relaxed);
    int timeout_ms = -1;
    if (d != INT64_MAX) {
      int64_t now = ToNanos(std::chrono::steady_clock::now());
      if (now >= d) return kErrDeadline;
      int64_t left_ms = (d - now + 999'999) / 1'000'000;
      timeout_ms = left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
    }
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r > 0) return 0;  // errors and hang-ups surface from the next call
    if (r < 0 && errno != EINTR) return errno;
  }
}

}  // namespace

std::string SockaddrText(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    IP ip = IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
    return JoinHostPort(ip.String(), std::to_string(ntohs(in->sin_port)));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    IP ip = IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
    return JoinHostPort(ip.String(), std::to_string(ntohs(in6->sin6_port)));
  }
  return "";
}

TcpConn::TcpConn(int fd) : fd_(fd), read_deadline_(INT64_MAX), write_deadline_(INT64_MAX) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = SockaddrText(reinterpret_cast<sockaddr*>(&ss));
  len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

TcpConn::~TcpConn() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

int TcpConn::fd() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_ ? -1 : fd_;
}

base::Error TcpConn::OpError(const char* op, const std::string& cause, int code) const {
  return base::Error(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + cause, code);
}

int TcpConn::Enter(const char* op, base::Error* err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) {
    *err = OpError(op, "use of closed network connection", kErrClosed);
    return -1;
  }
  inflight_++;
  return fd_;
}

void TcpConn::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--inflight_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

base::Result<size_t> TcpConn::Read(std::span<uint8_t> buf) {
  base::Error err;
  int fd = Enter("read", &err);
  if (fd < 0) return {0, err};
  size_t n = 0;
  for (;;) {
    if (buf.empty()) break;
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r > 0) {
      n = static_cast<size_t>(r);
      break;
    }
    if (r == 0) {
      err = EOFError();
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int w = WaitReady(fd, POLLIN, read_deadline_);
      if (w == 0) continue;
      err = w == kErrDeadline ? OpError("read", "i/o timeout", kErrDeadline)
                              : OpError("read", std::string("read: ") + std::strerror(w), w);
      break;
    }
    int e = errno;
    err = OpError("read", std::string("read: ") + std::strerror(e), e);
    break;
  }
  {
    // A Close from another thread shows as an end of stream or a reset: say
    // what really happened.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ && err) err = OpError("read", "use of closed network connection", kErrClosed);
  }
  Leave();
  return {n, err};
}

base::Result<size_t> TcpConn::Write(std::span<const uint8_t> data) {
  base::Error err;
  int fd = Enter("write", &err);
  if (fd < 0) return {0, err};
  size_t n = 0;
  while (n < data.size()) {
    ssize_t r = ::send(fd, data.data() + n, data.size() - n, MSG_NOSIGNAL);
    if (r >= 0) {
      n += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int w = WaitReady(fd, POLLOUT, write_deadline_);
      if (w == 0) continue;
      err = w == kErrDeadline ? OpError("write", "i/o timeout", kErrDeadline)
                              : OpError("write", std::string("write: ") + std::strerror(w), w);
      break;
    }
    int e = errno;
    err = OpError("write", std::string("write: ") + std::strerror(e), e);
    break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ && err) err = OpError("write", "use of closed network connection", kErrClosed);
  }
  Leave();
  return {n, err};
}

base::Error TcpConn::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return OpError("close", "use of closed network connection", kErrClosed);
  closed_ = true;
  if (fd_ < 0) return base::Error();
  ::shutdown(fd_, SHUT_RDWR);
  if (inflight_ > 0) return base::Error();  // the last operation closes it
  int r = ::close(fd_);
  int e = errno;
  fd_ = -1;
  if (r != 0) return OpError("close", std::string("close: ") + std::strerror(e), e);
  return base::Error();
}

int TcpConn::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || inflight_ > 0 || fd_ < 0) return -1;
  closed_ = true;
  int fd = fd_;
  fd_ = -1;
  return fd;
}

base::Error TcpConn::SetDeadline(Time t) {
  read_deadline_.store(ToNanos(t), std::memory_order_relaxed);
  write_deadline_.store(ToNanos(t), std::memory_order_relaxed);
  return base::Error();
}

base::Error TcpConn::SetReadDeadline(Time t) {
  read_deadline_.store(ToNanos(t), std::memory_order_relaxed);
  return base::Error();
}

base::Error TcpConn::SetWriteDeadline(Time t) {
  write_deadline_.store(ToNanos(t), std::memory_order_relaxed);
  return base::Error();
}

}  // namespace zq::xnet::inet
