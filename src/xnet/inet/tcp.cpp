/*
 * Opens TCP connections and moves bytes over them with deadlines and cancellation, using
 * non-blocking sockets and poll. A dial turns its address into a list of socket addresses,
 * directly for an IP literal and otherwise through a lookup thread, then connects to them in turn
 * until one answers. Reads and writes try the system call first and wait in WaitReady when the
 * socket is not ready. Enter and Leave count the operations in flight under the connection's
 * mutex, and that count decides whether Close or the last operation closes the descriptor.
 */
#include "xnet/inet/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "base/sync.h"
#include "base/task.h"
#include "xnet/inet/hostport.h"
#include "xnet/inet/ip.h"

namespace zq::xnet::inet {
namespace {

using std::chrono::steady_clock;

// Stands for "no deadline" once a time has become an integer. Code tests for it before doing
// arithmetic on a deadline.
constexpr int64_t kNone = INT64_MAX;
// How often a wait looks at its interrupt check.
constexpr int kInterruptSliceMs = 100;

// Deadlines become plain integers here so that a connection can keep them in atomics and change
// them without its mutex.
int64_t ToNanos(Time t) {
  if (t == kNoDeadline) return kNone;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t NowNanos() { return ToNanos(steady_clock::now()); }

// Waits until the socket is ready for `events`, the deadline (steady-clock
// ns) passes or the interrupt fires. 0 when ready, kErrDeadline,
// kErrCanceled, or an errno.
int WaitReady(int fd, short events, const std::atomic<int64_t>* deadline_var, int64_t deadline,
              const std::function<bool()>& interrupt) {
  for (;;) {
    // Checked before the first poll and ahead of the deadline, so an interrupt that is already set
    // returns at once and wins when both conditions hold.
    if (interrupt && interrupt()) return kErrCanceled;
    // Loaded again on each pass, so a deadline moved by a setter counts from the next pass on.
    int64_t d = deadline_var ? deadline_var->load(std::memory_order_relaxed) : deadline;
    int timeout_ms = -1;
    if (d != kNone) {
      int64_t now = NowNanos();
      if (now >= d) return kErrDeadline;
      // Rounds up to whole milliseconds: with 1 ns left, (1 + 999'999) / 1'000'000 gives 1.
      // Rounding down would give 0 and make the loop spin until the deadline.
      int64_t left_ms = (d - now + 999'999) / 1'000'000;
      timeout_ms = left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
    }
    // With an interrupt check set, long or endless polls are cut into slices: 5000 ms left, or -1
    // for no limit, both become 100 ms.
    if (interrupt && (timeout_ms < 0 || timeout_ms > kInterruptSliceMs)) timeout_ms = kInterruptSliceMs;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r > 0) return 0;  // errors and hang-ups surface from the next call
    // A timed-out poll (r == 0) is not an error here; the loop goes round and lets the deadline
    // test above decide. A signal is handled the same way.
    if (r < 0 && errno != EINTR) return errno;
  }
}

// The two codes tested first get fixed texts and leave out the syscall name, which is why Resolve
// can pass an empty one.
std::string Cause(const char* syscall, int code) {
  if (code == kErrDeadline) return "i/o timeout";
  if (code == kErrCanceled) return "operation was canceled";
  // Lower case, as the rest of an error sentence: "connection refused".
  std::string text = std::strerror(code);
  // "Connection refused" becomes "connection refused", while a text that starts with two capitals
  // is taken for an acronym and kept.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return std::string(syscall) + ": " + text;
}

// ---- name resolution --------------------------------------------------------

// Lookups run on threads of their own so that a dial can give up on a slow
// resolver at its limit or when interrupted; an abandoned lookup finishes
// in the background and its thread is joined later (or at exit).
struct Lookup {
  // The inputs must be set before Start, because the lookup thread reads them without a lock.
  std::string host;
  std::string port;
  int family = AF_UNSPEC;
  base::Signal done;
  // Written before `done` fires.
  int rc = 0;
  // errno belongs to the thread that failed, so it has to be carried over to the waiting one.
  int sys_errno = 0;
  // Runs parallel to lens: entry i of one belongs to entry i of the other.
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;

  void Run() {
    addrinfo hints{};
    hints.ai_family = family;
    // Without a socket type and protocol, getaddrinfo may list the same address several times,
    // once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    // A null node makes getaddrinfo return the loopback address, so an empty host as in ":80"
    // dials the local machine.
    rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    sys_errno = errno;
    if (rc == 0) {
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        sockaddr_storage ss{};
        std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
        addrs.push_back(ss);
        lens.push_back(a->ai_addrlen);
      }
      freeaddrinfo(res);
    }
    // Must stay last: the waiter reads the results without a lock as soon as this fires.
    done.Fire();
  }
};

// Owns the lookup threads and caps how many run at once. Finished ones are cleared out on the next
// Start, not when they end.
class Lookups {
 public:
  static constexpr size_t kMaxRunning = 16;

  ~Lookups() {
    std::lock_guard<std::mutex> lock(mu_);
    running_.clear();  // joins
  }

  std::shared_ptr<Lookup> Start(std::shared_ptr<Lookup> l) {
    std::lock_guard<std::mutex> lock(mu_);
    // Done before counting, so finished lookups do not use up the limit. A fired lookup has
    // nothing left to do but return, so dropping its task should not hold the lock for long.
    std::erase_if(running_, [](const Running& r) { return r.lookup->done.Fired(); });
    if (running_.size() >= kMaxRunning) return nullptr;
    // The lambda holds its own reference, which keeps the Lookup alive for the thread after a dial
    // has given up on it.
    running_.push_back({l, base::Spawn("lookup", [l] { l->Run(); })});
    return l;
  }

 private:
  struct Running {
    std::shared_ptr<Lookup> lookup;
    base::Task task;
  };
  std::mutex mu_;
  std::vector<Running> running_;
};

Lookups& TheLookups() {
  static Lookups lookups;
  return lookups;
}

struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

// Waits for the lookup in short slices so that the interrupt and the deadline are looked at in
// between. Returning early leaves the thread running with its own share of the Lookup.
base::Result<Resolved> Resolve(const std::string& host, const std::string& port, int family, int64_t deadline,
                               const std::function<bool()>& interrupt) {
  std::string what = "dial tcp: lookup " + host + ": ";
  auto l = std::make_shared<Lookup>();
  l->host = host;
  l->port = port;
  l->family = family;
  if (!TheLookups().Start(l)) return base::Error(what + "too many lookups in progress");
  for (;;) {
    if (interrupt && interrupt()) return base::Error(what + Cause("", kErrCanceled), kErrCanceled);
    int64_t slice = kInterruptSliceMs * int64_t{1'000'000};
    if (deadline != kNone) {
      int64_t left = deadline - NowNanos();
      if (left <= 0) return base::Error(what + Cause("", kErrDeadline), kErrDeadline);
      // With 250 ms left the waits are about 100, 100 and 50 ms, so the last one does not
      // overshoot the deadline.
      slice = std::min(slice, left);
    }
    // Socket waits are in real time, whatever clock the process reads.
    if (l->done.WaitUntil(base::Deadline::After(std::chrono::nanoseconds(slice), base::RealClock()))) break;
  }
  if (l->rc != 0) {
    // EAI_SYSTEM says that the real cause is in errno, which the lookup thread saved.
    std::string text = l->rc == EAI_SYSTEM ? std::strerror(l->sys_errno) : gai_strerror(l->rc);
    return base::Error(what + text);
  }
  if (l->addrs.empty()) return base::Error(what + "no suitable address found");
  // Moving the lists out is fine because the thread writes nothing after `done` fires.
  return Resolved{std::move(l->addrs), std::move(l->lens)};
}

// ---- connecting -------------------------------------------------------------

void SetKeepAlive(int fd, base::Duration period) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // 1.5 s becomes 2, and the clamp keeps very long periods within 32767. The results of these
  // calls are ignored, so a refused option does not fail the dial.
  auto secs = std::chrono::ceil<std::chrono::seconds>(period).count();
  int s = static_cast<int>(std::clamp<int64_t>(secs, 1, 32767));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &s, sizeof s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &s, sizeof s);
}

// Connects one socket; the fd or an error naming the address.
base::Result<int> ConnectOne(const sockaddr_storage& ss, socklen_t len, const DialOptions& opts, int64_t deadline) {
  std::string addr = SockaddrText(reinterpret_cast<const sockaddr*>(&ss));
  // The code travels with the text so that DialTCP can tell a cancellation from other failures.
  auto fail = [&](const char* syscall, int code) {
    return base::Error("dial tcp " + addr + ": " + Cause(syscall, code), code);
  };
  // Non-blocking from the start, so that connect returns at once and the limit can be enforced
  // while waiting.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail("socket", errno);
  if (opts.keep_alive.count() > 0) SetKeepAlive(fd, opts.keep_alive);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    int e = errno;
    // An interrupted connect carries on in the background just like one in progress, so both are
    // waited for instead of being called again.
    if (e != EINPROGRESS && e != EINTR) {
      ::close(fd);
      return fail("connect", e);
    }
    int w = WaitReady(fd, POLLOUT, nullptr, deadline, opts.interrupt);
    if (w != 0) {
      ::close(fd);
      return fail("connect", w);
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    // Becoming writable says merely that the attempt has ended; SO_ERROR tells how, with 0 meaning
    // connected.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      ::close(fd);
      return fail("connect", soerr);
    }
  }
  return fd;
}

}  // namespace

std::string SockaddrText(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    IP ip = IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
    return JoinHostPort(ip.String(), std::to_string(ntohs(in->sin_port)));
  }
  if (sa->sa_family == AF_INET6) {
    // Only the address and port go into the text; the scope id of a link-local address is left
    // out.
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    IP ip = IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
    return JoinHostPort(ip.String(), std::to_string(ntohs(in6->sin6_port)));
  }
  return "";
}

base::Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view network, std::string_view address,
                                               const DialOptions& opts) {
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return base::Error("dial " + std::string(network) + " " + std::string(address) + ": unknown network " +
                       std::string(network));
  }
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return base::Error("dial " + std::string(network) + ": " + hp.error().text());
  // Fixed before the lookup, so time spent resolving is taken from the same limit as the
  // connection attempts.
  int64_t deadline = opts.timeout.count() > 0 ? NowNanos() + opts.timeout.count() : kNone;

  Resolved targets;
  IP literal = ParseIP(hp->host);
  uint16_t port = 0;
  // Both parts must be numeric for the shortcut. A literal with a service name such as "http" goes
  // through the resolver, which can look the name up.
  if (!literal.empty() && ParsePortDigits(hp->port, &port)) {
    sockaddr_storage ss{};
    IP v4 = literal.To4();
    // The literal's family must suit the network: an IPv4 literal on "tcp6", or an IPv6 one on
    // "tcp4", ends in the error below.
    if (!v4.empty() && family != AF_INET6) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      std::memcpy(&in->sin_addr, v4.bytes().data(), 4);
      targets.lens.push_back(sizeof(sockaddr_in));
    } else if (v4.empty() && family != AF_INET) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      std::memcpy(&in6->sin6_addr, literal.bytes().data(), 16);
      targets.lens.push_back(sizeof(sockaddr_in6));
    } else {
      return base::Error("dial " + std::string(network) + " " + std::string(address) + ": no suitable address found");
    }
    targets.addrs.push_back(ss);
  } else {
    auto r = Resolve(hp->host, hp->port, family, deadline, opts.interrupt);
    if (!r.ok()) return r.error();
    targets = std::move(*r);
  }

  base::Error first;
  for (size_t i = 0; i < targets.addrs.size(); i++) {
    // Each address gets its share of the time left, at least 2 s of it, so
    // one black-holed address does not use up the whole limit.
    int64_t attempt_deadline = deadline;
    if (deadline != kNone) {
      int64_t now = NowNanos();
      int64_t left = deadline - now;
      // With 10 s left and 4 addresses, the first gets 2.5 s. With 3 s left and 3 addresses, the
      // share of 1 s is raised to 2 s, and with 1 s left it is that 1 s.
      int64_t share = left / static_cast<int64_t>(targets.addrs.size() - i);
      constexpr int64_t kSaneMinimum = 2'000'000'000;
      if (share < kSaneMinimum) share = std::min(left, kSaneMinimum);
      attempt_deadline = now + share;
    }
    auto fd = ConnectOne(targets.addrs[i], targets.lens[i], opts, attempt_deadline);
    if (fd.ok()) return std::make_unique<TcpConn>(*fd);
    // The first failure is the one reported, since later addresses are fallbacks.
    if (!first) first = fd.error();
    // A cancellation ends the whole dial, whereas a timeout of one attempt still lets the next
    // address try.
    if (fd.error().code() == kErrCanceled) break;
  }
  // The list holds at least one address, as Resolve fails on an empty one, so getting here means
  // that `first` is set.
  return first;
}

// ---- TcpConn ----------------------------------------------------------------

TcpConn::TcpConn(int fd) : fd_(fd), read_deadline_(kNone), write_deadline_(kNone) {
  // Needed for descriptors that come from elsewhere: on a blocking socket, read and send would
  // sleep past the deadline and the interrupt.
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = SockaddrText(reinterpret_cast<sockaddr*>(&ss));
  // getsockname has overwritten the length, so it is reset to the full buffer size.
  len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

TcpConn::~TcpConn() {
  std::lock_guard<std::mutex> lock(mu_);
  // fd_ is -1 after a completed close or a Release, which prevents closing a number that now
  // belongs to someone else.
  if (fd_ >= 0) ::close(fd_);
}

int TcpConn::fd() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_ ? -1 : fd_;
}

// Reads just the address texts, which are fixed at construction, so it can be called with or
// without the mutex held.
base::Error TcpConn::OpError(const char* op, const std::string& cause, int code) const {
  return base::Error(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + cause, code);
}

// A successful Enter must be matched by one Leave; a failed one is not counted and must not be.
// The interrupt is copied under the lock, so SetInterrupt takes effect from the next operation.
int TcpConn::Enter(const char* op, base::Error* err, std::function<bool()>* interrupt) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) {
    *err = OpError(op, "use of closed network connection", kErrClosed);
    return -1;
  }
  inflight_++;
  *interrupt = interrupt_;
  return fd_;
}

void TcpConn::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  // Completes a Close that found operations running. Until then the descriptor stays open, so its
  // number cannot be handed out again.
  if (--inflight_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Returns after the first successful read, which may fill just part of the buffer. An empty buffer
// gives 0 bytes without touching the socket.
base::Result<size_t> TcpConn::Read(std::span<uint8_t> buf) {
  base::Error err;
  std::function<bool()> interrupt;
  int fd = Enter("read", &err, &interrupt);
  if (fd < 0) return {0, err};
  size_t n = 0;
  while (!buf.empty()) {
    // Reading comes before waiting, so data that has already arrived is delivered even when the
    // deadline has passed.
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r > 0) {
      n = static_cast<size_t>(r);
      break;
    }
    if (r == 0) {
      err = EOFError();
      break;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      e = WaitReady(fd, POLLIN, &read_deadline_, 0, interrupt);
      // Readiness is a hint, so the read is tried again and may have to wait once more.
      if (e == 0) continue;
    }
    err = OpError("read", Cause("read", e), e);
    break;
  }
  {
    // A Close from another thread shows as an end of stream or a reset: say
    // what really happened.
    std::lock_guard<std::mutex> lock(mu_);
    // Must run before Leave: while this operation is counted, the descriptor is still its own.
    // Bytes already read are kept, since err is set only when n is 0.
    if (closed_ && err) err = OpError("read", "use of closed network connection", kErrClosed);
  }
  Leave();
  return {n, err};
}

// Loops until all data is sent. On failure the count says how much went out before the error, so
// the two can come together.
base::Result<size_t> TcpConn::Write(std::span<const uint8_t> data) {
  base::Error err;
  std::function<bool()> interrupt;
  int fd = Enter("write", &err, &interrupt);
  if (fd < 0) return {0, err};
  size_t n = 0;
  while (n < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process.
    ssize_t r = ::send(fd, data.data() + n, data.size() - n, MSG_NOSIGNAL);
    if (r >= 0) {
      n += static_cast<size_t>(r);
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // The deadline is a point in time, so partial progress does not extend it.
      e = WaitReady(fd, POLLOUT, &write_deadline_, 0, interrupt);
      if (e == 0) continue;
    }
    err = OpError("write", Cause("write", e), e);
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
  // Cleared even when close reports an error, so the destructor does not close the number again.
  fd_ = -1;
  if (r != 0) return OpError("close", Cause("close", e), e);
  return base::Error();
}

// Hands the descriptor to the caller, still non-blocking, and marks the connection closed so that
// later operations fail. Gives -1 while a read or write is in flight, as that would go on using
// the descriptor.
int TcpConn::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || inflight_ > 0 || fd_ < 0) return -1;
  closed_ = true;
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void TcpConn::SetInterrupt(std::function<bool()> interrupt) {
  std::lock_guard<std::mutex> lock(mu_);
  interrupt_ = std::move(interrupt);
}

base::Error TcpConn::SetDeadline(Time t) {
  // Relaxed order is enough because the deadline guards no other data. The two directions are
  // stored separately, not as one step.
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
