#include "xnet/httpproxy.h"

#include <gtest/gtest.h>

#include <map>

namespace zq::xnet {
namespace {

std::string Decide(const ProxyPolicy& p, const std::string& url) {
  auto u = inet::ParseURL(url);
  EXPECT_TRUE(u.ok()) << url;
  auto proxy = p.ProxyFor(*u);
  return proxy ? proxy->String() : "direct";
}

TEST(FixedProxy, SendsAllButLinkLocalHostsThroughTheProxy) {
  ProxyPolicy p = ProxyPolicy::Fixed(*inet::ParseURL("http://10.0.0.5:3128"));
  struct Case {
    const char* url;
    bool direct;
  } cases[] = {
      {"https://169.254.7.7/x", true},
      {"http://169.254.169.254/latest/meta-data", true},
      {"https://169.254./", true},          // 8 characters, as written
      {"https://169.254/", false},          // 7 characters
      {"https://10.169.254.1/", false},
      {"https://metadata.internal/", false},  // a name is not looked up
      {"https://service.example/v2", false},
      {"https://127.0.0.1:8443/", false},    // no loopback exception here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decide(p, c.url), c.direct ? "direct" : "http://10.0.0.5:3128") << c.url;
  }
  EXPECT_EQ(Decide(ProxyPolicy::None(), "https://service.example/"), "direct");
}

TEST(EnvironmentProxy, FollowsTheConventionalRules) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;
    const char* proxy;
  } cases[] = {
      {{{"HTTPS_PROXY", "proxy:3128"}}, "https://service.example/", "http://proxy:3128"},
      {{{"HTTPS_PROXY", "https://proxy:3129"}}, "https://service.example/", "https://proxy:3129"},
      {{{"HTTPS_PROXY", "socks5://proxy:1080"}}, "https://service.example/", "socks5://proxy:1080"},
      {{{"HTTPS_PROXY", "proxy:3128"}}, "http://service.example/", "direct"},
      {{{"HTTP_PROXY", "proxy:3128"}}, "http://service.example/", "http://proxy:3128"},
      {{{"HTTP_PROXY", "proxy:3128"}}, "https://service.example/", "direct"},
      {{{"https_proxy", "lower:1"}}, "https://service.example/", "http://lower:1"},
      {{{"HTTPS_PROXY", "upper:1"}, {"https_proxy", "lower:1"}}, "https://service.example/", "http://upper:1"},
      {{{"http_proxy", "lower:1"}}, "http://service.example/", "http://lower:1"},
      {{}, "https://service.example/", "direct"},
      // Never for the local host.
      {{{"HTTPS_PROXY", "proxy:3128"}}, "https://localhost:8443/", "direct"},
      {{{"HTTPS_PROXY", "proxy:3128"}}, "https://127.0.0.1:8443/", "direct"},
      {{{"HTTPS_PROXY", "proxy:3128"}}, "https://127.9.9.9/", "direct"},
      {{{"HTTPS_PROXY", "proxy:3128"}}, "https://[::1]:8443/", "direct"},
      {{{"HTTPS_PROXY", "proxy:3128"}}, "https://0.0.0.0:8443/", "http://proxy:3128"},
  };
  for (const auto& c : cases) {
    EnvProxyConfig cfg = EnvProxyConfig::FromEnvironment([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(Decide(ProxyPolicy::Environment(cfg), c.url), c.proxy) << c.url;
  }
}

TEST(EnvironmentProxy, HonoursTheExclusionList) {
  EnvProxyConfig cfg;
  cfg.HTTPSProxy = "proxy:3128";
  cfg.HTTPProxy = "proxy:3128";
  cfg.NoProxy = " *.corp.lan, .svc, DB1, 10.0.0.0/8, 192.168.1.7, 172.16.0.1:8443, example.com:443, [2001:db8::1]:443 ";
  ProxyPolicy p = ProxyPolicy::Environment(cfg);
  struct Case {
    const char* url;
    bool direct;
  } cases[] = {
      {"https://a.corp.lan/", true},      {"https://corp.lan/", false},  // "*." and "." entries: below only
      {"https://x.svc/", true},           {"https://svc/", false},
      {"https://db1/", true},             {"https://DB1/", true},        {"https://a.db1/", true},
      {"https://xdb1/", false},           {"https://10.2.3.4/", true},   {"https://11.2.3.4/", false},
      {"https://192.168.1.7/", true},     {"https://192.168.1.8/", false},
      {"https://172.16.0.1:8443/", true}, {"https://172.16.0.1/", false},
      {"https://example.com/", true},     {"http://example.com/", false},
      {"https://[2001:db8::1]/", true},   {"https://[2001:db8::2]/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decide(p, c.url), c.direct ? "direct" : "http://proxy:3128") << c.url;
  }
  cfg.NoProxy = "db1, *";
  EXPECT_EQ(Decide(ProxyPolicy::Environment(cfg), "https://service.example/"), "direct");
}

TEST(ChoiceOf, GivesTheTransportHostPortAndCredentials) {
  struct Case {
    const char* proxy;
    const char* url;
    const char* user;
    const char* password;
    const char* error;
  } cases[] = {
      {"http://10.0.0.5:3128", "http://10.0.0.5:3128", "", "", ""},
      {"http://bob:s3cret@10.0.0.5", "http://10.0.0.5:80", "bob", "s3cret", ""},
      {"https://[::1]", "https://[::1]:443", "", "", ""},
      {"socks5://10.0.0.5", "socks5://10.0.0.5:1080", "", "", ""},
      {"http://bob:s3cret@/x", "", "", "", "proxy \"http://bob:xxxxx@/x\" names no host"},
  };
  for (const auto& c : cases) {
    auto choice = ChoiceOf(*inet::ParseURL(c.proxy));
    EXPECT_EQ(choice.url, c.url) << c.proxy;
    EXPECT_EQ(choice.user, c.user);
    EXPECT_EQ(choice.password, c.password);
    EXPECT_EQ(choice.error, c.error);
  }
}

}  // namespace
}  // namespace zq::xnet
