#include "xnet/netsetup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/http/default_client.h"
#include "platform/http/default_transport.h"
#include "tests/fakes/https/https.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fakes/proxy/loopback.h"
#include "xnet/ca_roots.h"
#include "xnet/dial.h"
#include "xnet/proxy/proxy.h"

namespace zq::xnet {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
namespace http = platform::http;
namespace fakes = zq::tests::fakes;

const char* const kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                                  "no_proxy",   "SOCKS_SERVER", "ALL_PROXY", "all_proxy"};

// Sets the proxy variables for one test; the others are unset. Restores the
// environment afterwards.
class Env {
 public:
  explicit Env(const std::map<std::string, std::string>& vars = {}) {
    for (const char* name : kProxyVars) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~Env() {
    for (const char* name : kProxyVars) unsetenv(name);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

http::Request Get(const std::string& url) {
  http::Request r;
  r.url = url;
  return r;
}

TEST(NetSetup, RefusesUnusableProxySettingsAndInstallsNothing) {
  Env env;
  struct Case {
    const char* uri;
    const char* err;
  } cases[] = {
      {"10.0.0.5:3128", "parse \"10.0.0.5:3128\": first path segment in URL cannot contain colon"},
      {"proxyhost:3128", "unknown scheme proxyhost"},
      {"ftp://host", "unknown scheme ftp"},
      {"Auto", "unknown scheme "},  // "auto" is compared exactly; "Auto" is a relative path
      {"socks5://10.0.0.5:0", "proxy: invalid port in 10.0.0.5:0"},
      {"socks5:///path", "proxy: invalid URL"},
      {"socks://a]b", "proxy: invalid Host a]b"},
      {"http://bob:s3cret@h:x", "parse \"http://bob:xxxxx@h:x\": invalid port \":x\" after host"},
  };
  for (const auto& c : cases) {
    auto before = http::DefaultTransport();
    EXPECT_EQ(NetSetup(c.uri, false, false).text(), c.err) << c.uri;
    EXPECT_EQ(http::DefaultTransport(), before) << c.uri;
  }
  for (const char* ok : {"", "auto", "HTTP://10.0.0.5:3128", "https://10.0.0.5", "socks5://10.0.0.5", "socks://u:p@h"}) {
    EXPECT_FALSE(NetSetup(ok, false, false)) << ok;
  }
  Env unusable({{"SOCKS_SERVER", "http://10.0.0.5:3128"}, {"ALL_PROXY", "10.0.0.5:0"}, {"HTTPS_PROXY", "::"}});
  EXPECT_FALSE(NetSetup("auto", false, false));
}

TEST(NetSetup, InstallsTheTransportTheDirectDialerAndTheClientLimit) {
  Env env;
  ASSERT_FALSE(NetSetup("", false, false));
  auto t = std::dynamic_pointer_cast<const logTransport>(http::DefaultTransport());
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->tls());  // the operating system's roots, verified
  auto* d = dynamic_cast<timeoutCapableDialer*>(proxy::DirectDialer().get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->dialTimeout(), 30s);
  EXPECT_EQ(http::DefaultClientTimeout(), 60s);
}

// An HTTPS service with a test CA, a plain one and the proxies, all on
// loopback.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* s : {&tls, &plain}) {
      s->server().Get("/hello", [](const httplib::Request&, httplib::Response& w) { w.set_content("hi", "text/plain"); });
      s->Start();
    }
  }

  base::Result<http::Response> Fetch(const std::string& url) { return http::DefaultDo(Get(url)); }

  fakes::https::TestCA ca;
  fakes::https::HttpsServer tls{ca};
  fakes::https::HttpsServer plain;
};

TEST_F(Loopback, GoesDirectWithAnEmptyProxyOptionWhateverTheEnvironment) {
  fakes::proxy::Tinyproxy tp;
  ASSERT_TRUE(tp.ok());
  Env env({{"HTTPS_PROXY", tp.address()}, {"HTTP_PROXY", tp.address()}, {"SOCKS_SERVER", "127.0.0.1:9"}});
  ASSERT_FALSE(NetSetup("", false, true));
  auto r = Fetch(tls.Url("/hello"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "hi");
  EXPECT_THAT(tp.Log(), Not(HasSubstr("Request")));
}

TEST_F(Loopback, AutoTakesHttpsProxyWhenNoSocksVariableIsUsable) {
  fakes::proxy::Tinyproxy tp;
  ASSERT_TRUE(tp.ok());
  Env env({{"ALL_PROXY", "http://127.0.0.1:9"}, {"HTTPS_PROXY", tp.address()}});
  ASSERT_FALSE(NetSetup("auto", false, true));
  // 0.0.0.0 reaches this host without being a loopback address, which the
  // environment rules would send direct.
  std::string url = "https://0.0.0.0:" + std::to_string(tls.port()) + "/hello";
  auto r = Fetch(url);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "hi");
  EXPECT_THAT(tp.Log(), HasSubstr("CONNECT 0.0.0.0:" + std::to_string(tls.port())));
  // Loopback destinations go direct.
  r = Fetch(tls.Url("/hello"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_THAT(tp.Log(), Not(HasSubstr("CONNECT 127.0.0.1")));
}

TEST_F(Loopback, AutoSendsEveryConnectionThroughTheSocksServer) {
  fakes::proxy::Microsocks ms("bob", "s3cret");
  ASSERT_TRUE(ms.ok());
  // HTTPS_PROXY names a dead port: it must not be looked at.
  std::string dead = "127.0.0.1:" + std::to_string(fakes::proxy::FreePort());
  {
    Env env({{"SOCKS_SERVER", "socks5://bob:s3cret@" + ms.address()}, {"HTTPS_PROXY", dead}});
    ASSERT_FALSE(NetSetup("auto", false, true));
    for (const std::string& url : {tls.Url("/hello"), plain.Url("/hello")}) {
      auto r = Fetch(url);
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->body, "hi");
    }
  }
  {
    // The proxy's refusal shows that the connection went to it.
    Env env({{"SOCKS_SERVER", "socks5://bob:wrong@" + ms.address()}, {"HTTPS_PROXY", dead}});
    ASSERT_FALSE(NetSetup("auto", false, true));
    auto r = Fetch(tls.Url("/hello"));
    EXPECT_THAT(r.error().text(),
                EndsWith(": proxy: SOCKS5 proxy at " + ms.address() + " rejected username/password"));
  }
  {
    // Listed destinations bypass the proxy.
    Env env({{"SOCKS_SERVER", "socks5://bob:wrong@" + ms.address()}, {"NO_PROXY", "127.0.0.1"}});
    ASSERT_FALSE(NetSetup("auto", false, true));
    auto r = Fetch(tls.Url("/hello"));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
}

TEST_F(Loopback, TakesTheSocksOrHttpProxyTheOptionNames) {
  fakes::proxy::Microsocks ms;
  ASSERT_TRUE(ms.ok());
  Env env;
  ASSERT_FALSE(NetSetup("socks5://" + ms.address(), false, true));
  auto r = Fetch(tls.Url("/hello"));
  ASSERT_TRUE(r.ok()) << r.error().text();

  fakes::proxy::Tinyproxy tp("bob", "s3cret");
  ASSERT_TRUE(tp.ok());
  ASSERT_FALSE(NetSetup("HTTP://bob:s3cret@" + tp.address(), false, true));
  for (const std::string& url : {tls.Url("/hello"), plain.Url("/hello")}) {
    r = Fetch(url);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "hi");
  }
  EXPECT_THAT(tp.Log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(tls.port())));
  EXPECT_THAT(tp.Log(), HasSubstr("GET http://127.0.0.1:" + std::to_string(plain.port()) + "/hello"));
}

TEST_F(Loopback, CurlsOwnExclusionVariablesDecideNothing) {
  // Where our rule says proxy and curl's reading of NO_PROXY / no_proxy
  // says direct, the request must still go through the proxy, whole.
  fakes::proxy::Tinyproxy tp;
  ASSERT_TRUE(tp.ok());
  struct Case {
    std::string option;
    std::map<std::string, std::string> env;
    std::string host;
  } cases[] = {
      {"http://" + tp.address(), {{"NO_PROXY", "127.0.0.1"}, {"no_proxy", "127.0.0.1"}}, "127.0.0.1"},
      {"http://" + tp.address(), {{"NO_PROXY", "*"}}, "127.0.0.1"},
      // Our rule reads NO_PROXY first; curl would read no_proxy.
      {"auto",
       {{"HTTPS_PROXY", tp.address()}, {"HTTP_PROXY", tp.address()}, {"NO_PROXY", "example.invalid"},
        {"no_proxy", "0.0.0.0"}},
       "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " " + c.host);
    Env env(c.env);
    ASSERT_FALSE(NetSetup(c.option, false, true));
    std::string https = "https://" + c.host + ":" + std::to_string(tls.port()) + "/hello";
    std::string http = "http://" + c.host + ":" + std::to_string(plain.port()) + "/hello";
    for (const std::string& url : {https, http}) {
      auto r = Fetch(url);
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->body, "hi");
    }
    EXPECT_THAT(tp.Log(), HasSubstr("CONNECT " + c.host + ":" + std::to_string(tls.port())));
    EXPECT_THAT(tp.Log(), HasSubstr("GET " + http));
  }
}

TEST_F(Loopback, VerifiesCertificatesUnlessToldNotTo) {
  Env env;
  struct Case {
    bool override_os, skip;
    bool ok;
  } cases[] = {
      {false, false, false},  // the test CA is not among the system's roots
      {true, false, false},   // nor among the built-in ones
      {false, true, true},
      {true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.override_os ? "override " : "") + (c.skip ? "skip" : ""));
    ASSERT_FALSE(NetSetup("", c.override_os, c.skip));
    auto t = std::dynamic_pointer_cast<const logTransport>(http::DefaultTransport());
    ASSERT_NE(t, nullptr);
    if (c.override_os) {
      ASSERT_TRUE(t->tls() && t->tls()->roots);
      EXPECT_EQ(t->tls()->roots->size(), EmbeddedCaCount());
      EXPECT_EQ(t->tls()->insecure_skip_verify, c.skip);
    }
    auto r = Fetch(tls.Url("/hello"));
    EXPECT_EQ(r.ok(), c.ok) << r.error().text();
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), CURLE_PEER_FAILED_VERIFICATION);
    }
  }
}

TEST(EmbeddedCaBundle, HoldsOnlyCertificateBlocks) {
  std::string_view b = EmbeddedCaBundle();
  EXPECT_GT(EmbeddedCaCount(), 100u);
  EXPECT_TRUE(b.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(b.ends_with("-----END CERTIFICATE-----\n"));
  size_t n = 0;
  for (size_t at = b.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = b.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    n++;
  }
  EXPECT_EQ(n, EmbeddedCaCount());
  auto roots = http::RootSet::FromPEM(b);
  ASSERT_TRUE(roots.ok());
  EXPECT_EQ((*roots)->size(), EmbeddedCaCount());
}

TEST(NetSetup, LogsBothLinesWhenAnExchangeIsAbandoned) {
  fakes::proxy::ScriptedServer silent([](fakes::proxy::PeerConn& c) { c.AwaitClose(); });
  Env env;
  ASSERT_FALSE(NetSetup("", false, false));
  tests::LogCapture logs(log::kInfo);
  http::Request req = Get("http://" + silent.address() + "/slow/%7Ep?x=1");
  req.timeout = 1s;  // the client limit, shortened
  auto r = http::DefaultDo(req);
  EXPECT_EQ(r.error().text(), "GET \"" + req.url + "\": request canceled (time limit 1s exceeded)");
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex("\\[WARN\\] pid\\[[0-9]+\\] Cancelling request with uri \"/slow/%7Ep\\?x=1\""));
  EXPECT_THAT(lines[1], MatchesRegex("\\[WARN\\] pid\\[[0-9]+\\] Request with uri \"/slow/%7Ep\\?x=1\" successfully "
                                     "cancelled after [0-9.]+(ns|µs|ms|s)"));
}

TEST(NetSetup, CancelRequestFromAnotherThreadEndsTheExchange) {
  fakes::proxy::ScriptedServer silent([](fakes::proxy::PeerConn& c) { c.AwaitClose(); });
  Env env;
  ASSERT_FALSE(NetSetup("", false, false));
  tests::LogCapture logs(log::kInfo);
  auto t = std::dynamic_pointer_cast<const logTransport>(http::DefaultTransport());
  http::Request req = Get("http://" + silent.address() + "/");
  base::Result<http::Response> r = base::Error("not run");
  std::thread exchange([&] { r = http::DefaultDo(req); });
  for (int i = 0; i < 500 && silent.accepted() == 0; i++) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  t->CancelRequest(req);
  exchange.join();
  EXPECT_EQ(r.error().text(), "GET \"" + req.url + "\": request canceled");
  EXPECT_THAT(logs.Lines(), Contains(EndsWith("Cancelling request with uri \"/\"")));
}

}  // namespace
}  // namespace zq::xnet
