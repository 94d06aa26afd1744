/*
 * Plays the server side of a MySQL login and records what each client sent, without checking any
 * password. One thread polls the TCP and Unix listeners and handles clients one after another:
 * greeting, optional TLS upgrade, login response, optional switch of the authentication method,
 * then OK to the commands that follow. Wire does the packet framing over plain or TLS bytes. A
 * record is added when its client is finished, and mu_ guards the list that Records() and
 * WaitForRecords() read from other threads.
 */
#include "tests/fakes/mysqlhandshake/mysqlhandshake.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zq::tests::fakes {
namespace {

constexpr uint32_t kLongPassword = 1;  // also "a MySQL server" to MariaDB's client
constexpr uint32_t kConnectWithDb = 8;
constexpr uint32_t kProtocol41 = 0x200;
constexpr uint32_t kSsl = 0x800;
constexpr uint32_t kTransactions = 0x2000;
constexpr uint32_t kSecureConnection = 0x8000;
constexpr uint32_t kPluginAuth = 0x80000;

// One client's byte stream, plain or TLS, in MySQL packets.
class Wire {
 public:
  // The descriptor is only borrowed: Serve() closes it after Handle() has returned and the Wire is
  // gone.
  explicit Wire(int fd) : fd_(fd) {}
  ~Wire() {
    if (ssl_) SSL_free(ssl_);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Once ssl_ is set, reads and writes go through TLS, while seq_ carries on from the plain
  // packets.
  bool StartTls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }

  // The next packet's payload; false when the client hung up.
  bool Read(std::string* payload) {
    unsigned char head[4];
    if (!ReadAll(head, 4)) return false;
    // The header is a three-byte length, lowest byte first, and a sequence number: 05 00 00 01
    // announces five bytes as packet 1.
    size_t len = head[0] | (head[1] << 8) | (head[2] << 16);
    seq_ = head[3];
    payload->resize(len);
    return len == 0 || ReadAll(reinterpret_cast<unsigned char*>(payload->data()), len);
  }

  // Sends the payload as the packet after the last one read.
  bool Write(const std::string& payload) {
    std::string p(4, '\0');
    p[0] = static_cast<char>(payload.size() & 0xff);
    p[1] = static_cast<char>((payload.size() >> 8) & 0xff);
    p[2] = static_cast<char>((payload.size() >> 16) & 0xff);
    // The number wraps in eight bits, so after StartSequence() 255 becomes 0 for the greeting.
    p[3] = static_cast<char>(++seq_);
    p += payload;
    if (ssl_) return SSL_write(ssl_, p.data(), static_cast<int>(p.size())) == static_cast<int>(p.size());
    return ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(p.size());
  }

  void StartSequence() { seq_ = 255; }  // the greeting goes as packet 0

 private:
  // A stream may deliver a packet in pieces, so this loops until n bytes are in. A hang-up, an
  // error and a receive timeout all give false.
  bool ReadAll(unsigned char* buf, size_t n) {
    while (n > 0) {
      ssize_t got = ssl_ ? SSL_read(ssl_, buf, static_cast<int>(n)) : ::recv(fd_, buf, n, 0);
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_;
  SSL* ssl_ = nullptr;
  uint8_t seq_ = 0;
};

void Put4(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
void Put2(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
// Lowest byte first, the reverse of Put4. The caller must make sure that four bytes exist from
// `at` on.
uint32_t Get4(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Reads a NUL-ended text at `at`, moving past it.
std::string Cstr(const std::string& s, size_t* at) {
  size_t end = s.find('\0', *at);
  // A text without its NUL runs to the end, and `at` is held at the size, so that a further read
  // gives an empty text instead of throwing.
  if (end == std::string::npos) end = s.size();
  std::string out = s.substr(*at, end - *at);
  *at = std::min(s.size(), end + 1);
  return out;
}

std::string OkPacket() {
  // The explicit length is needed because the bytes are NULs, at which a plain C string would end.
  // They are the OK marker, zero affected rows and a zero insert id.
  std::string ok("\x00\x00\x00", 3);
  Put2(ok, 2);  // autocommit
  Put2(ok, 0);
  return ok;
}

int ListenTcp(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is zero, so the system picks a free one, and getsockname reads back which.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("fake MySQL: cannot listen on loopback");
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int ListenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    throw std::runtime_error("fake MySQL: cannot listen on " + path);
  }
  return fd;
}

}  // namespace

MysqlHandshake::MysqlHandshake(MysqlHandshakeOptions opts) : opts_(std::move(opts)) {
  tcp_fd_ = ListenTcp(&port_);
  if (!opts_.unix_socket.empty()) unix_fd_ = ListenUnix(opts_.unix_socket);
  if (!opts_.cert_file.empty() && !opts_.key_file.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, opts_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, opts_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("fake MySQL: cannot load the certificate");
    }
    ssl_ctx_ = ctx;
  }
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // The thread starts last because Serve() uses the listeners, the TLS context and the stop pipe
  // without a lock.
  thread_ = std::thread([this] { Serve(); });
}

MysqlHandshake::~MysqlHandshake() {
  char c = 0;
  (void)!::write(stop_[1], &c, 1);
  thread_.join();
  for (int fd : {tcp_fd_, unix_fd_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (!opts_.unix_socket.empty()) ::unlink(opts_.unix_socket.c_str());
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::vector<HandshakeRecord> MysqlHandshake::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

bool MysqlHandshake::WaitForRecords(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested under the lock before waiting, so records that arrived earlier count
  // too. False means that the timeout passed with fewer than n.
  return cv_.wait_for(lock, timeout, [&] { return records_.size() >= n; });
}

void MysqlHandshake::Serve() {
  for (;;) {
    pollfd p[3] = {{stop_[0], POLLIN, 0}, {tcp_fd_, POLLIN, 0}, {unix_fd_, POLLIN, 0}};
    // Without a Unix socket the third entry is left out of the poll, and the loop below skips it
    // by its negative descriptor.
    if (::poll(p, unix_fd_ >= 0 ? 3 : 2, -1) < 0) continue;
    if (p[0].revents) return;
    for (int i = 1; i < 3; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & POLLIN)) continue;
      int fd = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // With one thread for all clients, a silent one would block the others and the destructor,
      // so a receive gives up after five seconds.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Only the first client gets the command limit. The -1 for later ones never equals the count
      // in Handle(), which starts at 0, so they have none.
      Handle(fd, clients_++ == 0 ? opts_.first_client_commands : -1);
      ::close(fd);
    }
  }
}

void MysqlHandshake::Handle(int fd, int commands) {
  Wire w(fd);
  HandshakeRecord rec;
  // Each way out of this function calls this once, so a client that drops out early still leaves a
  // record with whatever was learned by then.
  auto done = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(rec);
    cv_.notify_all();
  };
  uint32_t caps = kLongPassword | kConnectWithDb | kProtocol41 | kTransactions | kSecureConnection | kPluginAuth;
  if (ssl_ctx_) caps |= kSsl;
  std::string g;
  g += '\x0a';
  g += std::string("5.7.99-fake") + '\0';
  Put4(g, 7);
  g += "abcdefgh";  // the first 8 bytes of the scramble
  g += '\0';
  // The capabilities travel in two halves: the low 16 bits here, the high 16 after the character
  // set and status.
  Put2(g, caps & 0xffff);
  g += '\x21';
  Put2(g, 2);
  Put2(g, caps >> 16);
  // 0x15 is 21: the 20 scramble bytes, sent as 8 and 12, and the closing NUL.
  g += '\x15';
  g += std::string(10, '\0');
  g += std::string("ijklmnopqrst") + '\0';  // the other 12
  g += opts_.greeting_plugin + '\0';
  w.StartSequence();
  if (!w.Write(g)) return done();

  std::string resp;
  if (!w.Read(&resp) || resp.size() < 32) return done();
  // A client asking for TLS first sends only the 32 fixed bytes of the response with the SSL flag
  // set. The full response, user name included, follows inside TLS and replaces this one.
  if (resp.size() == 32 && (Get4(resp, 0) & kSsl)) {
    if (!ssl_ctx_ || !w.StartTls(static_cast<SSL_CTX*>(ssl_ctx_))) return done();
    rec.tls = true;
    if (!w.Read(&resp) || resp.size() < 32) return done();
  }
  uint32_t client_caps = Get4(resp, 0);
  size_t at = 32;
  rec.user = Cstr(resp, &at);
  if (at < resp.size()) {
    // One length byte precedes the authentication data. substr and the min below stay within the
    // packet if that length claims more than was sent.
    size_t n = static_cast<unsigned char>(resp[at++]);
    rec.auth = resp.substr(at, n);
    at = std::min(resp.size(), at + n);
  }
  // The database name is not recorded, but it must be skipped to reach the plugin name behind it.
  if (client_caps & kConnectWithDb) Cstr(resp, &at);
  if (client_caps & kPluginAuth) rec.plugin = Cstr(resp, &at);

  if (!opts_.switch_to.empty()) {
    // With the scramble, as servers send it (the old method reads its first 8 bytes).
    std::string sw = "\xfe" + opts_.switch_to + '\0' + "abcdefghijklmnopqrst" + '\0';
    if (!w.Write(sw)) return done();
    std::string answer;
    if (!w.Read(&answer)) return done();
    rec.switch_answer = answer;
  }
  if (!w.Write(OkPacket())) return done();
  // Every command after the login gets OK, until COM_QUIT or a hang-up.
  std::string cmd;
  for (int n = 0; w.Read(&cmd) && !(cmd.size() == 1 && cmd[0] == '\x01'); ++n) {
    // With a limit of 2 the first two commands get OK, and the third is read and then left
    // unanswered as the connection closes. With 0 this happens to the first command after the
    // login.
    if (n == commands || !w.Write(OkPacket())) break;
  }
  done();
}

}  // namespace zq::tests::fakes
