#include "tests/fakes/proxy/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace zq::tests::fakes::proxy {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

Bytes PeerConn::Read(size_t n) {
  Bytes out(n);
  size_t got = 0;
  // A stream may deliver less than asked: Read(5) can take 2 bytes, then 3. The end of the stream
  // or an error stops the loop, and the resize below keeps just what came.
  while (got < n) {
    ssize_t r = ::read(fd_, out.data() + got, n - got);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Bytes PeerConn::ReadToEnd(size_t limit) {
  Bytes out;
  uint8_t buf[4096];
  // The limit is tested between reads of up to 4096 bytes, so the result can be longer: with 5000,
  // two full reads return 8192.
  while (out.size() < limit) {
    ssize_t r = ::read(fd_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

void PeerConn::Write(const Bytes& b) {
  size_t sent = 0;
  while (sent < b.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail instead of raising SIGPIPE, which
    // would end the test process. The unsent rest is then dropped without telling the handler.
    ssize_t r = ::send(fd_, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    sent += static_cast<size_t>(r);
  }
}

void PeerConn::AwaitClose() { ReadToEnd(); }

void PeerConn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

ScriptedServer::ScriptedServer(std::function<void(PeerConn&)> handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("scripted server: cannot listen on loopback");
  }
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

ScriptedServer::~ScriptedServer() {
  // The byte is left unread, so wake_[0] stays readable and Loop returns at the first poll that
  // finds no connection waiting. The join precedes the closes because the thread still polls these
  // descriptors.
  char c = 'x';
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void ScriptedServer::Loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Connections already made are served before stopping.
    if (p[0].revents == 0 && p[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_++;
    PeerConn c(fd);
    handler_(c);
    ::close(fd);
  }
}

BlackHole::BlackHole() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 0) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("black hole: cannot listen on loopback");
  }
  port_ = ntohs(a.sin_port);
  // With a queue of length 0 one waiting connection fills it.
  filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes this connection without an accept; the address already holds the real
  // port, written by getsockname.
  if (::connect(filler_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("black hole: cannot fill the queue");
  }
}

BlackHole::~BlackHole() {
  ::close(filler_fd_);
  ::close(listen_fd_);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Each probe is a real connection that the listener sees. With 20 ms pauses, 5000 ms allows about
// 250 tries; 0 ms allows none.
bool AwaitListening(int port, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    ::usleep(20'000);
  }
  return false;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zq-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

Child::Child(std::vector<std::string> argv) {
  // Built before the fork: in the child of a threaded process, allocating could hang on a lock
  // another thread held. The pointers refer to argv's own strings.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Quiet children: their output is not the test's.
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
}

Child::~Child() {
  // A failed fork leaves -1 here, and kill(-1) would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// Members initialise in declaration order, which this relies on: the port is chosen, then put on
// the command line, then probed.
Microsocks::Microsocks(const std::string& user, const std::string& password)
    : port_(FreePort()),
      child_([&] {
        std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
        if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
        return argv;
      }()),
      ok_(AwaitListening(port_)) {}

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password) : port_(FreePort()) {
  log_path_ = dir_.path() + "/tinyproxy.log";
  std::ostringstream conf;
  conf << "Port " << port_ << "\n"
       << "Listen 127.0.0.1\n"
       << "Timeout 60\n"
       << "MaxClients 20\n"
       << "LogLevel Connect\n"
       << "LogFile \"" << log_path_ << "\"\n"
       << "Allow 127.0.0.1\n";
  if (!user.empty()) conf << "BasicAuth " << user << " " << password << "\n";
  std::string conf_path = dir_.Write("tinyproxy.conf", conf.str());
  // Started only once its configuration is on disk. "-d" keeps tinyproxy in the foreground, so the
  // pid held by Child is the server's own.
  child_ = std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf_path});
  ok_ = AwaitListening(port_);
}

std::string Tinyproxy::Log() const {
  std::ifstream in(log_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zq::tests::fakes::proxy
