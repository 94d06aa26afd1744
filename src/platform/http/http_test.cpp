#include "platform/http/http.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zq::platform::http {
namespace {

using namespace std::chrono_literals;

Request Req(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// An httplib server on a free loopback port, serving until destroyed.
class LoopbackServer {
 public:
  httplib::Server server;
  int port = 0;

  void Start() {
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() before the accept loop runs would not end it: wait until it runs.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  ~LoopbackServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

TEST(Client, SendsMethodHeadersAndBodyAndReadsResponse) {
  LoopbackServer s;
  std::string got_method, got_body, got_type, got_custom;
  bool had_type = true;
  auto handler = [&](const httplib::Request& r, httplib::Response& w) {
    got_method = r.method;
    got_body = r.body;
    had_type = r.has_header("Content-Type");
    got_type = r.get_header_value("Content-Type");
    got_custom = r.get_header_value("X-Custom");
    w.status = 201;
    w.set_header("X-Answer", "42");
    w.set_content("hello " + r.body, "text/plain");
  };
  s.server.Post("/p", handler);
  s.server.Put("/p", handler);
  s.server.Get("/p", handler);
  s.Start();

  Client c;
  Request req = Req("POST", s.Url("/p"));
  req.body = "abc";
  req.headers = {{"Content-Type", "application/json"}, {"X-Custom", "v1"}};
  auto r = c.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello abc");
  EXPECT_EQ(r->Header("x-answer").value_or(""), "42");
  EXPECT_EQ(got_method, "POST");
  EXPECT_EQ(got_body, "abc");
  EXPECT_EQ(got_type, "application/json");
  EXPECT_EQ(got_custom, "v1");

  // A PUT without body or type sends neither a body nor curl's form type.
  r = c.Do(Req("PUT", s.Url("/p")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(got_method, "PUT");
  EXPECT_EQ(got_body, "");
  EXPECT_FALSE(had_type);

  // The handle is reused: a GET after a POST is a plain GET.
  r = c.Do(Req("GET", s.Url("/p")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(got_method, "GET");
  EXPECT_EQ(got_custom, "");
}

TEST(Client, StatusOtherThan200IsAResponse) {
  LoopbackServer s;
  s.server.Get("/missing", [](const httplib::Request&, httplib::Response& w) {
    w.status = 404;
    w.set_content("nope", "text/plain");
  });
  s.Start();
  Client c;
  auto r = c.Do(Req("GET", s.Url("/missing")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nope");
}

TEST(Client, FailsOnBodyLargerThanLimit) {
  LoopbackServer s;
  s.server.Get("/big", [](const httplib::Request&, httplib::Response& w) {
    w.set_content(std::string(100000, 'x'), "text/plain");
  });
  s.Start();
  Client c;
  Request req = Req("GET", s.Url("/big"));
  req.max_body_bytes = 1000;
  auto r = c.Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kErrBodyTooLarge);
  req.max_body_bytes = 100000;
  r = c.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body.size(), 100000u);
}

TEST(Client, TimesOutOnSlowServer) {
  LoopbackServer s;
  s.server.Get("/slow", [](const httplib::Request&, httplib::Response& w) {
    std::this_thread::sleep_for(1s);
    w.set_content("late", "text/plain");
  });
  s.Start();
  Client c;
  auto start = std::chrono::steady_clock::now();
  Request req = Req("GET", s.Url("/slow"));
  req.timeout = 100ms;
  auto r = c.Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

// A loopback port that was free a moment ago: bound, read back and closed.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(Client, ConnectionFailureNamesRequestButNotUserInfo) {
  // A port that was free a moment ago and has nobody listening.
  int port = FreePort();
  Client c;
  std::string url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/x";
  Request req = Req("GET", url);
  req.timeout = 2s;
  auto r = c.Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), CURLE_COULDNT_CONNECT);
  EXPECT_NE(r.error().text().find("GET \"http://127.0.0.1:"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("secret"), std::string::npos) << r.error().text();
}

TEST(Client, RefusesHeadersThatWouldSplitTheRequest) {
  Client c;
  Request req = Req("GET", "http://127.0.0.1:1/");
  req.headers = {{"X-A", "v\r\nX-Injected: 1"}};
  auto r = c.Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kErrTransport);
  EXPECT_EQ(r.error().text().find("Injected"), std::string::npos);
}

TEST(Client, OnlyHttpAndHttpsAreFetched) {
  Client c;
  auto r = c.Do(Req("GET", "file:///etc/hostname"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), CURLE_UNSUPPORTED_PROTOCOL);
}

// The transport sees every handle before the request goes out.
class AgentTransport : public Transport {
 public:
  explicit AgentTransport(bool fail) : fail_(fail) {}
  base::Error Apply(CURL* easy, const Request&) const override {
    if (fail_) return base::Error("no route for this request");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "transport-agent/1");
    return {};
  }

 private:
  bool fail_;
};

TEST(Client, TransportConfiguresEveryRequest) {
  LoopbackServer s;
  std::string agent;
  s.server.Get("/ua", [&](const httplib::Request& r, httplib::Response& w) {
    agent = r.get_header_value("User-Agent");
    w.set_content("ok", "text/plain");
  });
  s.Start();

  Client c(std::make_shared<AgentTransport>(false));
  for (int i = 0; i < 2; ++i) {
    agent.clear();
    auto r = c.Do(Req("GET", s.Url("/ua")));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(agent, "transport-agent/1");
  }

  Client failing(std::make_shared<AgentTransport>(true));
  auto r = failing.Do(Req("GET", s.Url("/ua")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kErrTransport);
  EXPECT_NE(r.error().text().find("no route for this request"), std::string::npos);
}

}  // namespace
}  // namespace zq::platform::http
