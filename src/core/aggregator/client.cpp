#include "core/aggregator/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/text.h"

namespace zq::core::aggregator {

namespace {

std::string ErrnoText(int e) { return std::system_category().message(e); }

constexpr std::string_view kClosedConn = "use of closed network connection";

// "host:port" or "[host]:port" split as the address syntax everywhere in the
// agent: brackets are required around a host holding colons.
base::Error SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) { return base::Errorf("address %s: %s", addr, why); };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return fail("missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  if (h.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  host = std::string(h);
  port = std::string(addr.substr(colon + 1));
  return {};
}

// The numeric "host:port" of a socket address, IPv6 hosts in brackets.
std::string SockaddrText(const sockaddr_storage& sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV | NI_DGRAM) != 0) {
    return "?";
  }
  if (sa.ss_family == AF_INET6) return base::Sprintf("[%s]:%s", host, serv);
  return base::Sprintf("%s:%s", host, serv);
}

class UdpClient final : public Client {
 public:
  // `connected`: the socket is connected to `dst`, so a write needs no route
  // lookup of its own.
  UdpClient(int fd, const sockaddr_storage& dst, socklen_t dst_len, bool connected)
      : fd_(fd), dst_(dst), dst_len_(dst_len), connected_(connected), addr_(SockaddrText(dst, dst_len)) {}
  ~UdpClient() override {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  std::string Addr() const override { return addr_; }

  base::Error Close() override {
    if (fd_ < 0) return base::Errorf("close udp %s: %s", addr_, kClosedConn);
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return base::Errorf("close udp %s: %s", addr_, ErrnoText(errno));
    return {};
  }

  bool IsPacketOriented() const override { return true; }
  void Reset() override {}

  base::Result<size_t> Write(std::string_view b) override {
    if (fd_ < 0) return base::Result<size_t>(0, base::Errorf("write udp %s: %s", addr_, kClosedConn));
    // A connected socket reports an ICMP error about an earlier datagram
    // (nobody listening yet, say) on the next write, which then sends
    // nothing. Unconnected sockets never report them, and neither does this
    // client: such a write is made once more.
    bool retried = !connected_;
    for (;;) {
      ssize_t n = connected_ ? ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL)
                             : ::sendto(fd_, b.data(), b.size(), MSG_NOSIGNAL,
                                        reinterpret_cast<const sockaddr*>(&dst_), dst_len_);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (!retried) {
        retried = true;
        continue;
      }
      return base::Result<size_t>(0, base::Errorf("write udp %s: %s", addr_, ErrnoText(errno)));
    }
  }

 private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t dst_len_;
  bool connected_;
  std::string addr_;
};

class UnixStreamClient final : public Client {
 public:
  explicit UnixStreamClient(std::string path) : dst_(std::move(path)) {}
  ~UnixStreamClient() override { DropConn(); }
  UnixStreamClient(const UnixStreamClient&) = delete;
  UnixStreamClient& operator=(const UnixStreamClient&) = delete;

  std::string Addr() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ ? std::string("<nil>") : dst_;
  }

  base::Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    DropConn();
    closed_ = true;
    dst_.clear();
    return {};
  }

  bool IsPacketOriented() const override { return false; }

  void Reset() override {
    std::lock_guard<std::mutex> lock(mu_);
    // Closed at once: the next Write dials anew and nothing else holds it.
    DropConn();
  }

  base::Result<size_t> Write(std::string_view b) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) {
      if (closed_) return base::Result<size_t>(0, base::Error("UnixClient.Write: closed"));
      fd_ = Dial(dst_);
      if (fd_ < 0) return base::Result<size_t>(0, base::Error("UnixClient.Write: cannot connect"));
    }
    size_t written = 0;
    base::Error err;
    while (written < b.size()) {
      ssize_t n = ::send(fd_, b.data() + written, b.size() - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = base::Errorf("write unix %s: %s", dst_, ErrnoText(errno));
      break;
    }
    if (err || (written == 0 && !b.empty())) {
      DropConn();
      if (!err) {
        err = base::Errorf("UnixClient.Write: Write returned with nr=%d for write len=%d", written, b.size());
      }
      return base::Result<size_t>(written, err);
    }
    return written;
  }

 private:
  static int Dial(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path) return -1;
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void DropConn() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  mutable std::mutex mu_;
  std::string dst_;
  bool closed_ = false;
  int fd_ = -1;
};

struct DummyBuffer {
  std::mutex mu;
  std::string data;
};

DummyBuffer& Dummy() {
  static DummyBuffer* d = new DummyBuffer;  // never destroyed: used until exit
  return *d;
}

class DummyClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  base::Error Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  base::Result<size_t> Write(std::string_view b) override {
    DummyBuffer& d = Dummy();
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.data.size() + b.size() + 1 > kDummyCaptureLimit) d.data.clear();
    d.data.append(b);
    if (!b.empty() && b.back() != '\n') d.data += '\n';
    return b.size();
  }
};

}  // namespace

base::Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address) {
  int family = AF_UNSPEC;
  if (network == "udp4") family = AF_INET;
  if (network == "udp6") family = AF_INET6;

  std::string host, port;
  if (base::Error err = SplitHostPort(address, host, port)) return err;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    return base::Errorf("lookup %s: %s", address, why);
  }
  // IPv4 first, as a name with both kinds of address is most likely served on
  // both and the aggregator listens on IPv4 by default.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  if (!pick) {
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) {
        pick = ai;
        break;
      }
    }
  }
  if (!pick) {
    ::freeaddrinfo(res);
    return base::Errorf("lookup %s: no suitable address found", address);
  }
  sockaddr_storage dst{};
  socklen_t dst_len = static_cast<socklen_t>(pick->ai_addrlen);
  std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
  ::freeaddrinfo(res);

  int fd = ::socket(dst.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("listen %s: %s", network, ErrnoText(errno));
  sockaddr_storage local{};
  socklen_t local_len;
  if (dst.ss_family == AF_INET6) {
    auto* l6 = reinterpret_cast<sockaddr_in6*>(&local);
    l6->sin6_family = AF_INET6;
    l6->sin6_addr = in6addr_any;
    local_len = sizeof(sockaddr_in6);
  } else {
    auto* l4 = reinterpret_cast<sockaddr_in*>(&local);
    l4->sin_family = AF_INET;
    l4->sin_addr.s_addr = htonl(INADDR_ANY);
    local_len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), local_len) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("listen %s :0: %s", network, ErrnoText(e));
  }
  // Connected when the kernel allows (the address stays fixed); otherwise
  // every write names it.
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&dst), dst_len) == 0;
  return std::unique_ptr<Client>(new UdpClient(fd, dst, dst_len, connected));
}

std::unique_ptr<Client> UnixClient(std::string_view path) {
  return std::make_unique<UnixStreamClient>(std::string(path));
}

base::Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  if (address == kDummyAddress) {
    {
      DummyBuffer& d = Dummy();
      std::lock_guard<std::mutex> lock(d.mu);
      d.data.clear();
    }
    return std::unique_ptr<Client>(new DummyClient);
  }
  if (network == "auto") network = !address.empty() && address.front() == '/' ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPClient(network, address);
  if (network == "unix") return UnixClient(address);
  base::Fail("unsupported network type: " + std::string(network));
}

std::string DummyCapture() {
  DummyBuffer& d = Dummy();
  std::lock_guard<std::mutex> lock(d.mu);
  return d.data;
}

}  // namespace zq::core::aggregator
