// A MySQL server that speaks only the connection handshake, for tests of
// what a client sends while it logs in: a greeting naming a password
// method, TLS when a certificate is given, an optional request to switch
// to another method (the clear-text one by default), then OK to everything.
// It records what each client sent.
//
//   tests::fakes::MysqlHandshake fake({.unix_socket = dir.Join("fake.sock")});
//   ... connect to 127.0.0.1:fake.port() as "u" with password "secret" ...
//   ASSERT_TRUE(fake.WaitForRecords(1));
//   EXPECT_EQ(fake.Records()[0].switch_answer, std::string("secret\0", 7));
//
// Clients are served one at a time on the fake's own thread, joined when the
// object goes. Records() and WaitForRecords are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zq::tests::fakes {

struct HandshakeRecord {
  bool tls = false;            // the client switched to TLS before its response
  std::string user;
  std::string plugin;          // the method the client's response names
  std::string auth;            // the response's authentication bytes
  // The answer to the switch request; none when the client hung up instead.
  std::optional<std::string> switch_answer;
};

struct MysqlHandshakeOptions {
  std::string greeting_plugin = "mysql_native_password";
  // The method the fake asks to switch to after the response; "" for none.
  std::string switch_to = "mysql_clear_password";
  // PEM files; TLS is offered when both are set.
  std::string cert_file{};
  std::string key_file{};
  // Also listen on this unix socket when set.
  std::string unix_socket{};
  // The first client is hung up on, unanswered, when it sends a command
  // after this many (-1: never).
  int first_client_commands = -1;
};

class MysqlHandshake {
 public:
  explicit MysqlHandshake(MysqlHandshakeOptions opts = {});
  ~MysqlHandshake();
  MysqlHandshake(const MysqlHandshake&) = delete;
  MysqlHandshake& operator=(const MysqlHandshake&) = delete;

  int port() const { return port_; }
  std::vector<HandshakeRecord> Records() const;
  // Waits in real time until n clients have come and gone.
  bool WaitForRecords(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void Serve();
  void Handle(int fd, int commands);

  MysqlHandshakeOptions opts_;
  int tcp_fd_ = -1, unix_fd_ = -1, stop_[2] = {-1, -1};
  int port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<HandshakeRecord> records_;
  int clients_ = 0;  // the serving thread's own
  std::thread thread_;
};

}  // namespace zq::tests::fakes
