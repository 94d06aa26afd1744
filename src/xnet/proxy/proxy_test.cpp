#include "xnet/proxy/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace zq::xnet::proxy {
namespace {

// Sets proxy variables for one test and restores the environment after.
class Env {
 public:
  explicit Env(std::map<std::string, std::string> vars) {
    for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~Env() {
    for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) unsetenv(name);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(FromURL, MakesSocks5DialersAndNamesBadURIs) {
  struct Case {
    const char* uri;
    const char* addr;  // the dialer's proxy address, or "" when it fails
    const char* err;
    const char* user = "";
    const char* password = "";
  } cases[] = {
      {"socks5://10.0.0.5", "10.0.0.5:1080", ""},
      {"socks://10.0.0.5:1081", "10.0.0.5:1081", ""},
      {"socks5://[::1]", "[::1]:1080", ""},
      {"SOCKS5://u:p%40ss@10.0.0.5:1080", "10.0.0.5:1080", "", "u", "p@ss"},
      {"socks5://u@10.0.0.5", "10.0.0.5:1080", "", "u", ""},
      {"socks5://10.0.0.5:0", "", "proxy: invalid port in 10.0.0.5:0"},
      {"socks5://10.0.0.5:65536", "", "proxy: invalid port in 10.0.0.5:65536"},
      {"socks5://10.0.0.5:", "", "proxy: invalid port in 10.0.0.5:"},
      {"socks5:///path", "", "proxy: invalid URL"},
      {"socks5:10.0.0.5", "", "proxy: invalid URL"},
      {"socks5://a]b", "", "proxy: invalid Host a]b"},
      // The host checks come before the scheme's.
      {"http://10.0.0.5:0", "", "proxy: invalid port in 10.0.0.5:0"},
      {"http://10.0.0.5:3128", "", "proxy: unknown scheme: http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto u = inet::ParseURL(c.uri);
    ASSERT_TRUE(u.ok()) << u.error().text();
    auto d = FromURL(&*u, DirectDialer());
    EXPECT_EQ(d.error().text(), c.err);
    if (!d.ok()) continue;
    auto* s = dynamic_cast<socks5*>(d->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), c.addr);
    EXPECT_EQ(u->host, c.addr);  // the default port is written back
    EXPECT_EQ(s->user(), c.user);
    EXPECT_EQ(s->password(), c.password);
    EXPECT_EQ(s->forward(), DirectDialer());
  }
  EXPECT_EQ(FromURL(nullptr, DirectDialer()).error().text(), "proxy: invalid URL");
}

TEST(FromEnvironment, TakesTheFirstUsableSocksVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* addr;  // "" = DirectDialer itself
  } cases[] = {
      {{}, ""},
      {{{"SOCKS_SERVER", "10.0.0.5"}}, "10.0.0.5:1080"},
      {{{"SOCKS_SERVER", "socks5://10.0.0.5:1081"}, {"ALL_PROXY", "10.0.0.6"}}, "10.0.0.5:1081"},
      {{{"SOCKS_SERVER", "http://10.0.0.5:3128"}, {"ALL_PROXY", "10.0.0.6"}}, "10.0.0.6:1080"},
      {{{"SOCKS_SERVER", "10.0.0.5:0"}, {"all_proxy", "socks://10.0.0.7:9"}}, "10.0.0.7:9"},
      {{{"ALL_PROXY", "http://10.0.0.5:3128"}}, ""},
      {{{"SOCKS_SERVER", "10.0.0.5:x"}}, ""},
  };
  for (const auto& c : cases) {
    Env env(c.env);
    DialerPtr d = FromEnvironment();
    if (std::string(c.addr).empty()) {
      EXPECT_EQ(d, DirectDialer());
      continue;
    }
    auto* s = dynamic_cast<socks5*>(d.get());
    ASSERT_NE(s, nullptr) << c.addr;
    EXPECT_EQ(s->addr(), c.addr);
  }
}

TEST(FromEnvironment, WrapsTheProxyWhenExclusionsAreListed) {
  Env env({{"SOCKS_SERVER", "10.0.0.5"}, {"no_proxy", "db1"}});
  DialerPtr d = FromEnvironment();
  auto* ph = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(ph, nullptr);
  EXPECT_NE(dynamic_cast<socks5*>(ph->def().get()), nullptr);
  EXPECT_EQ(ph->bypass(), DirectDialer());
  EXPECT_EQ(ph->bypassHosts(), std::vector<std::string>{"db1"});
  // NO_PROXY wins over no_proxy.
  Env env2({{"SOCKS_SERVER", "10.0.0.5"}, {"NO_PROXY", "db2"}, {"no_proxy", "db1"}});
  d = FromEnvironment();
  ph = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(ph, nullptr);
  EXPECT_EQ(ph->bypassHosts(), std::vector<std::string>{"db2"});
}

TEST(PerHost, ReadsExclusionListsAndChoosesPerDestination) {
  auto def = std::make_shared<socks5>("", "", "tcp", "10.0.0.5:1080", DirectDialer());
  DialerPtr bypass = DirectDialer();
  PerHost ph(def, bypass);
  ph.AddFromString("10.0.0.0/8, *.corp.lan, ::1, db1., ,10.0.0.0/33,192.168.1.7, .lan2., Mixed.Case");
  ASSERT_EQ(ph.bypassNetworks().size(), 1u);
  EXPECT_EQ(ph.bypassNetworks()[0].String(), "10.0.0.0/8");
  ASSERT_EQ(ph.bypassIPs().size(), 2u);
  EXPECT_EQ(ph.bypassIPs()[0].String(), "::1");
  EXPECT_EQ(ph.bypassZones(), (std::vector<std::string>{".corp.lan"}));
  EXPECT_EQ(ph.bypassHosts(), (std::vector<std::string>{"db1", ".lan2", "Mixed.Case"}));

  struct Case {
    const char* host;
    bool bypassed;
  } cases[] = {
      {"corp.lan", true},    {"a.corp.lan", true},   {"xcorp.lan", false},  {"DB1", false},
      {"db1", true},         {"db1.", false},        {"10.1.2.3", true},    {"::1", true},
      {"::ffff:10.1.2.3", true}, {"11.0.0.1", false}, {"192.168.1.7", true}, {"::ffff:192.168.1.7", true},
      {"a.lan2", false},     {".lan2", true},        {"mixed.case", false}, {"service.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ph.dialerForRequest(c.host) == bypass, c.bypassed) << c.host;
  }
  auto r = ph.Dial("tcp", "no-port");
  EXPECT_EQ(r.error().text(), "address no-port: missing port in address");
}

TEST(ReplyText, NamesEveryCode) {
  const char* want[] = {"",
                        "general failure",
                        "connection forbidden",
                        "network unreachable",
                        "host unreachable",
                        "connection refused",
                        "TTL expired",
                        "command not supported",
                        "address type not supported",
                        "unknown error"};
  for (uint8_t code = 0; code < 10; code++) EXPECT_EQ(ReplyText(code), want[code]);
  EXPECT_EQ(ReplyText(12), "unknown error");
  EXPECT_EQ(ReplyText(255), "unknown error");
}

}  // namespace
}  // namespace zq::xnet::proxy
