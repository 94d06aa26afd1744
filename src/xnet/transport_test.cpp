// The platform transport end to end, on loopback with the test peers (the
// platform layer's own tests may not use them).
#include "platform/http/transport.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "tests/fakes/https/https.h"
#include "tests/fakes/proxy/loopback.h"
#include "tests/fixtures/eventually.h"

namespace zq::platform::http {
namespace {

using namespace std::chrono_literals;
namespace fakes = zq::tests::fakes;

// A blocking dialer for tests that records every address it was asked for.
struct Dials {
  std::mutex mu;
  std::vector<std::string> addresses;
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return addresses;
  }
};

DialFunc RecordingDial(Dials& dials) {
  return [&dials](const std::string& address, const std::function<bool()>&) -> base::Result<int> {
    {
      std::lock_guard<std::mutex> lock(dials.mu);
      dials.addresses.push_back(address);
    }
    size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), address.substr(colon + 1).c_str(), &hints, &res) != 0) {
      return base::Error("test dial: lookup failed");
    }
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (rc != 0) {
      close(fd);
      return base::Error("test dial: connection refused to " + address);
    }
    return fd;
  };
}

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(CurlTransport, DialsEveryConnectionItselfAndReusesIt) {
  fakes::https::HttpsServer s;
  std::string version, encoding;
  s.server().Get("/x", [&](const httplib::Request& r, httplib::Response& w) {
    version = r.version;
    encoding = r.get_header_value("Accept-Encoding");
    w.set_content("ok", "text/plain");
  });
  s.Start();
  Dials dials;
  TransportOptions o;
  o.dial = RecordingDial(dials);
  Client c(std::make_shared<CurlTransport>(std::move(o)));
  // A name: curl must hand it to the dialer rather than look it up.
  std::string url = "http://localhost:" + std::to_string(s.port()) + "/x";
  for (int i = 0; i < 2; i++) {
    auto r = c.Do(Get(url));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(dials.Get(), std::vector<std::string>{"localhost:" + std::to_string(s.port())});
  EXPECT_EQ(version, "HTTP/1.1");
  EXPECT_EQ(encoding, "gzip");
}

TEST(CurlTransport, DecodesGzipOnlyWhenItAskedForIt) {
  fakes::https::HttpsServer s;
  // The server compresses text for clients that accept gzip.
  s.server().Get("/z", [&](const httplib::Request&, httplib::Response& w) { w.set_content("hello gzip", "text/plain"); });
  s.Start();
  Dials dials;
  TransportOptions o;
  o.dial = RecordingDial(dials);
  Client c(std::make_shared<CurlTransport>(std::move(o)));
  auto r = c.Do(Get(s.Url("/z")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "hello gzip");
  // A caller that names its own encoding gets the body as sent.
  Request raw = Get(s.Url("/z"));
  raw.headers.push_back({"Accept-Encoding", "gzip"});
  r = c.Do(raw);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*base::GzipDecompress(r->body), "hello gzip");
}

TEST(CurlTransport, VerifiesAgainstTheRootsItIsGiven) {
  fakes::https::TestCA ca;
  fakes::https::TestCA other("another CA");
  fakes::https::HttpsServer s(ca);
  s.server().Get("/v", [](const httplib::Request&, httplib::Response& w) { w.set_content("secure", "text/plain"); });
  s.Start();
  auto ours = RootSet::FromPEM(ca.ca_pem());
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ((*ours)->size(), 1u);
  auto theirs = RootSet::FromPEM(other.ca_pem());
  struct Case {
    const char* what;
    std::optional<TLSConfig> tls;
    bool ok;
  } cases[] = {
      {"system roots", std::nullopt, false},
      {"the test CA", TLSConfig{false, *ours}, true},
      {"another CA", TLSConfig{false, *theirs}, false},
      {"no verification", TLSConfig{true, nullptr}, true},
      {"no verification with another CA", TLSConfig{true, *theirs}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dials dials;
    TransportOptions o;
    o.dial = RecordingDial(dials);
    o.tls = c.tls;
    Client client(std::make_shared<CurlTransport>(std::move(o)));
    auto r = client.Do(Get(s.Url("/v")));
    EXPECT_EQ(r.ok(), c.ok) << r.error().text();
    if (r.ok()) {
      EXPECT_EQ(r->body, "secure");
    }
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), CURLE_PEER_FAILED_VERIFICATION) << r.error().text();
    }
  }
  EXPECT_FALSE(RootSet::FromPEM("not a certificate").ok());
}

TEST(CurlTransport, ReportsTheDialersOwnError) {
  TransportOptions o;
  o.dial = [](const std::string& address, const std::function<bool()>&) -> base::Result<int> {
    return base::Error("dial tcp " + address + ": connect: connection refused");
  };
  o.proxy = [](const Request& r) {
    return r.url.find("via-proxy") != std::string::npos ? ProxyChoice{"http://127.0.0.1:3128", "", "", ""} : ProxyChoice{};
  };
  Client c(std::make_shared<CurlTransport>(std::move(o)));
  auto r = c.Do(Get("https://db1.example:8443/x"));
  EXPECT_EQ(r.error().text(), "GET \"https://db1.example:8443/x\": dial tcp db1.example:8443: connect: connection refused");
  r = c.Do(Get("https://db1.example:8443/via-proxy"));
  EXPECT_EQ(r.error().text(),
            "GET \"https://db1.example:8443/via-proxy\": proxyconnect tcp: dial tcp 127.0.0.1:3128: connect: connection refused");
}

TEST(CurlTransport, GoesThroughTheChosenHttpProxy) {
  fakes::https::TestCA ca;
  fakes::https::HttpsServer tls(ca);
  fakes::https::HttpsServer plain;
  for (auto* s : {&tls, &plain}) {
    s->server().Get("/p", [](const httplib::Request&, httplib::Response& w) { w.set_content("proxied", "text/plain"); });
    s->Start();
  }
  fakes::proxy::Tinyproxy tp("bob", "s3cret");
  ASSERT_TRUE(tp.ok());
  auto roots = RootSet::FromPEM(ca.ca_pem());
  for (const char* password : {"s3cret", "wrong"}) {
    Dials dials;
    TransportOptions o;
    o.dial = RecordingDial(dials);
    o.tls = TLSConfig{false, *roots};
    o.proxy = [&](const Request&) { return ProxyChoice{"http://" + tp.address(), "bob", password, ""}; };
    Client c(std::make_shared<CurlTransport>(std::move(o)));
    auto r1 = c.Do(Get(tls.Url("/p")));
    auto r2 = c.Do(Get(plain.Url("/p")));
    if (std::string(password) == "s3cret") {
      ASSERT_TRUE(r1.ok()) << r1.error().text();
      ASSERT_TRUE(r2.ok()) << r2.error().text();
      EXPECT_EQ(r1->body, "proxied");
      EXPECT_EQ(r2->status, 200);
      EXPECT_EQ(r2->body, "proxied");
      for (const auto& a : dials.Get()) EXPECT_EQ(a, tp.address());
    } else {
      // The tunnel is refused; a forwarded request gets the proxy's answer.
      EXPECT_FALSE(r1.ok());
      ASSERT_TRUE(r2.ok());
      EXPECT_NE(r2->status, 200);
      EXPECT_NE(r2->body, "proxied");
    }
  }
  std::string log = tp.Log();
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(tls.port())), std::string::npos) << log;
  EXPECT_NE(log.find("GET http://127.0.0.1:" + std::to_string(plain.port()) + "/p"), std::string::npos) << log;
}

// A transport that records every CancelRequest.
class CountingTransport : public CurlTransport {
 public:
  using CurlTransport::CurlTransport;
  void CancelRequest(const Request& r) const override {
    cancels++;
    CurlTransport::CancelRequest(r);
  }
  mutable std::atomic<int> cancels{0};
};

struct Stalled {
  base::FakeClock clock;
  Dials dials;
  std::shared_ptr<CountingTransport> transport;
  std::unique_ptr<Client> client;

  Stalled() {
    TransportOptions o;
    o.dial = RecordingDial(dials);
    o.clock = &clock;
    o.tls_handshake_timeout = 15s;
    o.response_header_timeout = 30s;
    transport = std::make_shared<CountingTransport>(std::move(o));
    client = std::make_unique<Client>(transport);
  }
};

using tests::Eventually;

TEST(CurlTransport, KeepsTheHandshakeHeaderAndRequestLimits) {
  std::atomic<int> requests_read{0};
  fakes::proxy::ScriptedServer silent([&](fakes::proxy::PeerConn& c) {
    // Reads what comes (a TLS hello or a request) and never answers.
    uint8_t buf[4096];
    if (::read(c.fd(), buf, sizeof buf) > 0) requests_read++;
    c.AwaitClose();
  });
  struct Case {
    const char* url_scheme;
    base::Duration advance;  // fake time moved once the server has read
    base::Duration timeout;  // the request's own limit
    std::string err;
    int cancels;
  } cases[] = {
      {"https", 15s, 0s, "TLS handshake timeout", 0},
      {"http", 30s, 0s, "timeout awaiting response headers", 0},
      {"http", 10s, 10s, "request canceled (time limit 10s exceeded)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Stalled st;
    requests_read = 0;
    Request req = Get(std::string(c.url_scheme) + "://" + silent.address() + "/slow");
    req.timeout = c.timeout;
    base::Result<Response> r = base::Error("not run");
    std::thread t([&] { r = st.client->Do(req); });
    ASSERT_TRUE(Eventually([&] { return requests_read.load() > 0; }));
    // The server may read the request before the client has started the
    // phase whose limit is tested; moving the fake time first would push
    // that limit out of reach. Let the client get there.
    std::this_thread::sleep_for(500ms);
    st.clock.Advance(c.advance - 1ms);
    std::this_thread::sleep_for(1200ms);  // progress checks run; nothing is due yet
    EXPECT_EQ(r.error().text(), "not run");
    st.clock.Advance(1ms);
    t.join();
    EXPECT_EQ(r.error().text(), "GET \"" + req.url + "\": " + c.err);
    EXPECT_EQ(st.transport->cancels.load(), c.cancels);
  }
}

TEST(CurlTransport, CancelRequestEndsAnExchangeInAnyPhase) {
  fakes::proxy::ScriptedServer silent([](fakes::proxy::PeerConn& c) { c.AwaitClose(); });
  // In the dial: the dialer waits on its interrupt check.
  std::atomic<bool> dialing{false};
  TransportOptions o;
  o.dial = [&](const std::string&, const std::function<bool()>& interrupted) -> base::Result<int> {
    dialing = true;
    while (!interrupted()) std::this_thread::sleep_for(5ms);
    return base::Error("dial tcp: operation was canceled");
  };
  auto t1 = std::make_shared<CurlTransport>(std::move(o));
  Client c1(t1);
  Request req = Get("http://" + silent.address() + "/x");
  base::Result<Response> r = base::Error("not run");
  std::thread t([&] { r = c1.Do(req); });
  ASSERT_TRUE(Eventually([&] { return dialing.load(); }));
  t1->CancelRequest(req);
  t.join();
  EXPECT_EQ(r.error().text(), "GET \"" + req.url + "\": request canceled");

  // Waiting for the answer.
  Stalled st;
  Request req2 = Get("http://" + silent.address() + "/y");
  std::thread t2([&] { r = st.client->Do(req2); });
  ASSERT_TRUE(Eventually([&] { return silent.accepted() >= 1; }));
  auto start = std::chrono::steady_clock::now();
  st.transport->CancelRequest(req2);
  t2.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(r.error().text(), "GET \"" + req2.url + "\": request canceled");
  // Cancelling a request that is not in flight does nothing.
  st.transport->CancelRequest(req2);
}

}  // namespace
}  // namespace zq::platform::http
