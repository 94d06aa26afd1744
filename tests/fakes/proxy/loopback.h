// Test peers on loopback: a scripted TCP server for byte-exact exchanges,
// child processes of real proxies (microsocks, tinyproxy) and a temporary
// directory.
//
//   ScriptedServer s([](PeerConn& c) {        // runs once per connection
//     auto greeting = c.Read(3);
//     c.Write({0x05, 0x00});
//   });
//   dial("127.0.0.1:" + std::to_string(s.port()));
//
// Each object stops what it started when destroyed: the server joins its
// thread, a child process is killed by its pid and reaped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zq::tests::fakes::proxy {

using Bytes = std::vector<uint8_t>;

// The server side of one accepted connection (blocking socket).
class PeerConn {
 public:
  explicit PeerConn(int fd) : fd_(fd) {}
  // Exactly n bytes, fewer when the client closed first.
  Bytes Read(size_t n);
  // Everything until the client closes (or `limit` bytes).
  Bytes ReadToEnd(size_t limit = 1 << 20);
  void Write(const Bytes& b);
  void Write(std::initializer_list<uint8_t> b) { Write(Bytes(b)); }
  void WriteText(const std::string& s) { Write(Bytes(s.begin(), s.end())); }
  // Blocks until the client closes its side.
  void AwaitClose();
  // Ends the server's direction: the client reads the end of the stream.
  void CloseWrite();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A TCP server on 127.0.0.1 and a free port, calling `handler` on its own
// thread for each connection, one at a time, then closing it.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(PeerConn&)> handler);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  void Loop();

  std::function<void(PeerConn&)> handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A loopback listener that never accepts and keeps its queue full: a
// connection attempt to it stays pending (its SYNs are dropped), as to a
// host that does not answer.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Waits up to `ms` until something accepts connections on 127.0.0.1:port.
bool AwaitListening(int port, int ms = 5000);

// A temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A child process, killed (by its own pid) and reaped on destruction.
class Child {
 public:
  explicit Child(std::vector<std::string> argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

// Debian's microsocks on a free loopback port, optionally requiring a user
// and password.
class Microsocks {
 public:
  explicit Microsocks(const std::string& user = "", const std::string& password = "");
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  Child child_;
  bool ok_;
};

// Debian's tinyproxy (an HTTP proxy with CONNECT) on a free loopback port,
// optionally requiring basic proxy authorization; it logs every request to
// a file in its temporary directory.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& user = "", const std::string& password = "");
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The log so far: a "Request" line per request ("CONNECT 127.0.0.1:8443
  // HTTP/1.1" for a tunnel, "GET http://..." for a forwarded one).
  std::string Log() const;

 private:
  TempDir dir_;
  int port_;
  std::string log_path_;
  std::unique_ptr<Child> child_;
  bool ok_ = false;
};

}  // namespace zq::tests::fakes::proxy
