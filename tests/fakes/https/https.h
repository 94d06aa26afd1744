// An HTTPS service on loopback for tests, with a certificate authority made
// by the test.
//
//   TestCA ca;                                   // CA and a server cert for 127.0.0.1
//   HttpsServer s(ca);
//   s.server().Get("/ping", [](auto&, auto& w) { w.set_content("pong", "text/plain"); });
//   s.Start();
//   get(s.Url("/ping"));                         // verifies only with ca.ca_pem() trusted
//
// The keys and certificates live in a temporary directory removed with the
// TestCA. The server joins its thread when destroyed.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "tests/fakes/proxy/loopback.h"

namespace zq::tests::fakes::https {

class TestCA {
 public:
  // A fresh CA named `name` and a server certificate it signed for
  // 127.0.0.1, ::1 and localhost.
  explicit TestCA(const std::string& name = "zq test CA");

  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& ca_path() const { return ca_path_; }
  const std::string& cert_path() const { return cert_path_; }
  const std::string& key_path() const { return key_path_; }

 private:
  proxy::TempDir dir_;
  std::string ca_pem_;
  std::string ca_path_, cert_path_, key_path_;
};

// An httplib HTTPS server (or a plain HTTP one without a CA) on 127.0.0.1
// and a free port.
class HttpsServer {
 public:
  explicit HttpsServer(const TestCA& ca);
  HttpsServer();  // plain HTTP
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds and starts serving; call after registering the handlers.
  void Start();
  int port() const { return port_; }
  std::string Url(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace zq::tests::fakes::https
