#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "tests/fakes/proxy/loopback.h"
#include "xnet/inet/tcp.h"
#include "xnet/proxy/proxy.h"

namespace zq::xnet::proxy {
namespace {

using namespace std::chrono_literals;
namespace fakes = zq::tests::fakes::proxy;
using fakes::Bytes;
using fakes::PeerConn;
using fakes::ScriptedServer;

// Reads a client's connect request (after the greeting) and returns it.
Bytes ReadConnectRequest(PeerConn& c) {
  Bytes req = c.Read(4);
  if (req.size() < 4) return req;
  size_t addr = req[3] == 1 ? 4 : req[3] == 4 ? 16 : 0;
  if (req[3] == 3) {
    Bytes len = c.Read(1);
    req.insert(req.end(), len.begin(), len.end());
    addr = len.empty() ? 0 : len[0];
  }
  Bytes rest = c.Read(addr + 2);
  req.insert(req.end(), rest.begin(), rest.end());
  return req;
}

const Bytes kSuccess = {5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90};

// What one handshake sent, as the proxy saw it.
struct Seen {
  std::mutex mu;
  Bytes greeting, auth, request;
};

std::shared_ptr<socks5> Dialer(const ScriptedServer& s, std::string user = "", std::string password = "") {
  return std::make_shared<socks5>(std::move(user), std::move(password), "tcp", s.address(), DirectDialer());
}

TEST(Socks5, SendsTheGreetingAuthenticationAndConnectRequestByteForByte) {
  struct Case {
    std::string user, password, dest;
    Bytes greeting, auth, request;
  } cases[] = {
      {"", "", "db1:3306", {5, 1, 0}, {}, {5, 1, 0, 3, 3, 'd', 'b', '1', 0x0c, 0xea}},
      {"u", "p", "db1:3306", {5, 2, 0, 2}, {1, 1, 'u', 1, 'p'}, {5, 1, 0, 3, 3, 'd', 'b', '1', 0x0c, 0xea}},
      {std::string(256, 'u'), "p", "10.1.2.3:80", {5, 1, 0}, {}, {5, 1, 0, 1, 10, 1, 2, 3, 0, 80}},
      {"u", std::string(256, 'p'), "10.1.2.3:80", {5, 1, 0}, {}, {5, 1, 0, 1, 10, 1, 2, 3, 0, 80}},
      {"", "", "[::ffff:10.1.2.3]:80", {5, 1, 0}, {}, {5, 1, 0, 1, 10, 1, 2, 3, 0, 80}},
      {"", "", "[::1]:443", {5, 1, 0}, {}, {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest + " user of " + std::to_string(c.user.size()) + " bytes");
    Seen seen;
    ScriptedServer s([&](PeerConn& pc) {
      std::lock_guard<std::mutex> lock(seen.mu);
      seen.greeting = pc.Read(2);
      Bytes methods = pc.Read(seen.greeting.size() == 2 ? seen.greeting[1] : 0);
      seen.greeting.insert(seen.greeting.end(), methods.begin(), methods.end());
      bool auth = seen.greeting.size() == 4;
      pc.Write({5, static_cast<uint8_t>(auth ? 2 : 0)});
      if (auth) {
        seen.auth = pc.Read(2);
        Bytes rest = pc.Read(seen.auth[1] + 1);
        seen.auth.insert(seen.auth.end(), rest.begin(), rest.end());
        Bytes pw = pc.Read(rest.back());
        seen.auth.insert(seen.auth.end(), pw.begin(), pw.end());
        pc.Write({1, 0});
      }
      seen.request = ReadConnectRequest(pc);
      pc.Write(kSuccess);
      pc.WriteText("tunnel");
      pc.AwaitClose();
    });
    auto conn = Dialer(s, c.user, c.password)->Dial("tcp", c.dest);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    // What follows the reply belongs to the tunnel.
    uint8_t buf[6];
    ASSERT_FALSE(inet::ReadFull(**conn, buf));
    EXPECT_EQ(std::string(buf, buf + 6), "tunnel");
    (*conn)->Close();
    std::lock_guard<std::mutex> lock(seen.mu);
    EXPECT_EQ(seen.greeting, c.greeting);
    EXPECT_EQ(seen.auth, c.auth);
    EXPECT_EQ(seen.request, c.request);
  }
}

// A proxy that accepts without authentication and then answers the connect
// request with `reply`.
ScriptedServer ReplyingWith(Bytes reply) {
  return ScriptedServer([reply](PeerConn& c) {
    c.Read(3);
    c.Write({5, 0});
    ReadConnectRequest(c);
    c.Write(reply);
    c.AwaitClose();
  });
}

TEST(Socks5, TurnsReplyCodesIntoTheirTexts) {
  for (uint8_t code : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12}) {
    ScriptedServer s = ReplyingWith({5, code, 0, 1, 0, 0, 0, 0, 0, 0});
    auto conn = Dialer(s)->Dial("tcp", "db1:3306");
    EXPECT_EQ(conn.error().text(),
              "proxy: SOCKS5 proxy at " + s.address() + " failed to connect: " + std::string(ReplyText(code)));
  }
}

TEST(Socks5, DiscardsTheBoundAddressOfEachType) {
  struct Case {
    Bytes reply;
  } cases[] = {
      {{5, 0, 0, 1, 1, 2, 3, 4, 0, 80}},
      {{5, 0, 0, 3, 7, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 0, 80}},
      {{5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
  };
  for (const auto& c : cases) {
    Bytes reply = c.reply;
    reply.push_back('!');
    ScriptedServer s = ReplyingWith(reply);
    auto conn = Dialer(s)->Dial("tcp", "db1:3306");
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    uint8_t next = 0;
    ASSERT_FALSE(inet::ReadFull(**conn, std::span<uint8_t>(&next, 1)));
    EXPECT_EQ(next, '!');
  }
}

TEST(Socks5, NamesEveryFailureOfTheHandshake) {
  using Script = std::function<void(PeerConn&)>;
  struct Case {
    const char* what;
    Script script;
    std::string user;
    std::string dest;
    std::string err;  // after "proxy: ", with A for the proxy address
  } cases[] = {
      {"closed at once", [](PeerConn& c) { c.Read(3); }, "", "db1:1",
       "failed to read greeting from SOCKS5 proxy at A: EOF"},
      {"one byte of greeting", [](PeerConn& c) { c.Read(3); c.Write({5}); }, "", "db1:1",
       "failed to read greeting from SOCKS5 proxy at A: unexpected EOF"},
      {"version 4", [](PeerConn& c) { c.Read(3); c.Write({4, 0}); }, "", "db1:1",
       "SOCKS5 proxy at A has unexpected version 4"},
      {"no acceptable method", [](PeerConn& c) { c.Read(3); c.Write({5, 0xff}); }, "", "db1:1",
       "SOCKS5 proxy at A requires authentication"},
      {"auth rejected", [](PeerConn& c) { c.Read(4); c.Write({5, 2}); c.Read(5); c.Write({1, 1}); }, "u", "db1:1",
       "SOCKS5 proxy at A rejected username/password"},
      {"auth reply cut", [](PeerConn& c) { c.Read(4); c.Write({5, 2}); c.Read(5); }, "u", "db1:1",
       "failed to read authentication reply from SOCKS5 proxy at A: EOF"},
      {"connect reply cut", [](PeerConn& c) { c.Read(3); c.Write({5, 0}); ReadConnectRequest(c); c.Write({5, 0}); },
       "", "db1:1", "failed to read connect reply from SOCKS5 proxy at A: unexpected EOF"},
      {"unknown address type",
       [](PeerConn& c) { c.Read(3); c.Write({5, 0}); ReadConnectRequest(c); c.Write({5, 0, 0, 5}); c.AwaitClose(); },
       "", "db1:1", "got unknown address type 5 from SOCKS5 proxy at A"},
      {"domain length missing",
       [](PeerConn& c) { c.Read(3); c.Write({5, 0}); ReadConnectRequest(c); c.Write({5, 0, 0, 3}); }, "", "db1:1",
       "failed to read domain length from SOCKS5 proxy at A: EOF"},
      {"address cut", [](PeerConn& c) { c.Read(3); c.Write({5, 0}); ReadConnectRequest(c); c.Write({5, 0, 0, 1, 1}); },
       "", "db1:1", "failed to read address from SOCKS5 proxy at A: unexpected EOF"},
      {"port cut",
       [](PeerConn& c) { c.Read(3); c.Write({5, 0}); ReadConnectRequest(c); c.Write({5, 0, 0, 1, 1, 2, 3, 4}); }, "",
       "db1:1", "failed to read port from SOCKS5 proxy at A: EOF"},
      {"name too long", [](PeerConn& c) { c.Read(3); c.Write({5, 0}); c.AwaitClose(); }, "",
       std::string(256, 'h') + ":1", "destination hostname too long: " + std::string(256, 'h')},
      {"port text", [](PeerConn& c) { c.AwaitClose(); }, "", "db1:x1", "failed to parse port number: x1"},
      {"port zero", [](PeerConn& c) { c.AwaitClose(); }, "", "db1:0", "port number out of range: 0"},
      {"port too big", [](PeerConn& c) { c.AwaitClose(); }, "", "db1:65536", "port number out of range: 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> saw_close{false};
    {
      ScriptedServer s([&](PeerConn& pc) {
        c.script(pc);
        pc.CloseWrite();
        pc.AwaitClose();  // the dialer must close its side on failure
        saw_close = true;
      });
      auto conn = Dialer(s, c.user, "p")->Dial("tcp", c.dest);
      std::string want = "proxy: " + c.err;
      size_t a = want.find(" A");
      if (a != std::string::npos) want.replace(a + 1, 1, s.address());
      EXPECT_EQ(conn.error().text(), want);
    }
    EXPECT_TRUE(saw_close);
  }
}

TEST(Socks5, PassesTheForwardDialErrorThroughAndRefusesOtherNetworks) {
  int port = fakes::FreePort();
  auto d = std::make_shared<socks5>("", "", "tcp", "127.0.0.1:" + std::to_string(port), DirectDialer());
  auto conn = d->Dial("tcp", "db1:3306");
  EXPECT_EQ(conn.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_EQ(d->Dial("udp", "db1:3306").error().text(), "proxy: no support for SOCKS5 proxy connections of type udp");
}

TEST(Socks5, GivesUpAStalledHandshakeWhenTheExchangeEnds) {
  ScriptedServer s([](PeerConn& c) { c.AwaitClose(); });  // accepts, then says nothing
  auto start = std::chrono::steady_clock::now();
  auto conn = Dialer(s)->DialInterruptible("tcp", "db1:3306",
                                           [&] { return std::chrono::steady_clock::now() - start > 300ms; });
  EXPECT_EQ(conn.error().code(), inet::kErrCanceled);
  EXPECT_NE(conn.error().text().find("proxy: failed to read greeting from SOCKS5 proxy at " + s.address() + ": read tcp"),
            std::string::npos)
      << conn.error().text();
  EXPECT_NE(conn.error().text().find("operation was canceled"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Socks5, TunnelsThroughMicrosocks) {
  ScriptedServer echo([](PeerConn& c) {
    Bytes b = c.Read(4);
    c.Write(b);
  });
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "with a password" : "without");
    fakes::Microsocks ms(auth ? "bob" : "", auth ? "s3cret" : "");
    ASSERT_TRUE(ms.ok());
    auto d = std::make_shared<socks5>(auth ? "bob" : "", auth ? "s3cret" : "", "tcp", ms.address(), DirectDialer());
    auto conn = d->Dial("tcp", echo.address());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    const uint8_t ping[4] = {'p', 'i', 'n', 'g'};
    ASSERT_FALSE(inet::WriteAll(**conn, ping));
    uint8_t back[4];
    ASSERT_FALSE(inet::ReadFull(**conn, back));
    EXPECT_EQ(std::string(back, back + 4), "ping");
    if (auth) {
      auto bad = std::make_shared<socks5>("bob", "wrong", "tcp", ms.address(), DirectDialer());
      EXPECT_EQ(bad->Dial("tcp", echo.address()).error().text(),
                "proxy: SOCKS5 proxy at " + ms.address() + " rejected username/password");
    }
  }
}

}  // namespace
}  // namespace zq::xnet::proxy
