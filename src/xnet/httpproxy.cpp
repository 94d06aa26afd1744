#include "xnet/httpproxy.h"

#include <cstdlib>

#include "base/text.h"
#include "xnet/inet/hostport.h"

namespace zq::xnet {

struct ProxyPolicy::Env {
  std::optional<inet::URL> http, https;
  bool all = false;  // NO_PROXY "*"
  struct IPMatch {
    inet::IP ip;
    std::string port;
  };
  struct DomainMatch {
    std::string host;  // with a leading '.'
    std::string port;
    bool match_host;   // the entry had no leading '.': the name itself matches too
  };
  std::vector<inet::IPNet> cidrs;
  std::vector<IPMatch> ips;
  std::vector<DomainMatch> domains;

  bool UseProxy(const std::string& host_in, const std::string& port) const {
    std::string host = base::ToLower(base::TrimSpace(host_in));
    if (host == "localhost") return false;
    inet::IP ip = inet::ParseIP(host);
    if (!ip.empty()) {
      inet::IP v4 = ip.To4();
      bool loopback = v4.empty() ? ip == inet::ParseIP("::1") : v4.bytes()[0] == 127;
      if (loopback) return false;
    }
    if (all) return false;
    if (!ip.empty()) {
      for (const auto& n : cidrs) {
        if (n.Contains(ip)) return false;
      }
      for (const auto& m : ips) {
        if (m.ip.Equal(ip) && (m.port.empty() || m.port == port)) return false;
      }
    }
    for (const auto& d : domains) {
      bool hit = host.ends_with(d.host) || (d.match_host && host == std::string_view(d.host).substr(1));
      if (hit && (d.port.empty() || d.port == port)) return false;
    }
    return true;
  }
};

namespace {

// A proxy variable's value as a URI: one without a usable scheme is read as
// "http://" + value; an unusable value counts as unset.
std::optional<inet::URL> ParseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto u = inet::ParseURL(value);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    auto v = inet::ParseURL("http://" + value);
    if (v.ok()) return *v;
  }
  if (!u.ok()) return std::nullopt;
  return *u;
}

std::string DefaultPort(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "80";
}

}  // namespace

EnvProxyConfig EnvProxyConfig::FromEnvironment(const std::function<const char*(const char*)>& getenv) {
  auto get = [&](const char* upper, const char* lower) {
    const char* v = getenv ? getenv(upper) : std::getenv(upper);
    if (v == nullptr || *v == '\0') v = getenv ? getenv(lower) : std::getenv(lower);
    return std::string(v == nullptr ? "" : v);
  };
  return EnvProxyConfig{get("HTTP_PROXY", "http_proxy"), get("HTTPS_PROXY", "https_proxy"),
                        get("NO_PROXY", "no_proxy")};
}

ProxyPolicy ProxyPolicy::Fixed(inet::URL proxy) {
  ProxyPolicy p;
  p.kind_ = Kind::kFixed;
  p.fixed_ = std::move(proxy);
  return p;
}

ProxyPolicy ProxyPolicy::Environment(const EnvProxyConfig& config) {
  auto env = std::make_shared<Env>();
  env->http = ParseProxy(config.HTTPProxy);
  env->https = ParseProxy(config.HTTPSProxy);
  for (const std::string& piece : base::Split(config.NoProxy, ",")) {
    std::string entry = base::ToLower(base::TrimSpace(piece));
    if (entry.empty()) continue;
    if (entry == "*") {
      env->all = true;
      break;
    }
    if (auto net = inet::ParseCIDR(entry)) {
      env->cidrs.push_back(*net);
      continue;
    }
    std::string host = entry, port;
    if (auto hp = inet::SplitHostPort(entry); hp.ok()) {
      if (hp->host.empty()) continue;  // no host part: a malformed entry
      host = hp->host;
      port = hp->port;
    }
    if (inet::IP ip = inet::ParseIP(host); !ip.empty()) {
      env->ips.push_back({ip, port});
      continue;
    }
    if (host.starts_with("*.")) host = host.substr(1);
    bool match_host = host[0] != '.';
    if (match_host) host = "." + host;
    env->domains.push_back({host, port, match_host});
  }
  ProxyPolicy p;
  p.kind_ = Kind::kEnvironment;
  p.env_ = std::move(env);
  return p;
}

std::optional<inet::URL> ProxyPolicy::ProxyFor(const inet::URL& request) const {
  switch (kind_) {
    case Kind::kNone:
      return std::nullopt;
    case Kind::kFixed:
      if (request.host.size() >= 8 && request.host.starts_with("169.254.")) return std::nullopt;
      return fixed_;
    case Kind::kEnvironment: {
      const std::optional<inet::URL>* proxy = nullptr;
      if (request.scheme == "https") {
        proxy = &env_->https;
      } else if (request.scheme == "http") {
        proxy = &env_->http;
      }
      if (proxy == nullptr || !*proxy) return std::nullopt;
      std::string port = request.Port();
      if (port.empty()) port = DefaultPort(request.scheme);
      if (!env_->UseProxy(request.Hostname(), port)) return std::nullopt;
      return **proxy;
    }
  }
  return std::nullopt;
}

platform::http::ProxyChoice ChoiceOf(const inet::URL& proxy) {
  platform::http::ProxyChoice c;
  std::string host = proxy.Hostname();
  if (host.empty()) {
    c.error = "proxy " + base::Quote(proxy.String(true)) + " names no host";
    return c;
  }
  std::string port = proxy.Port();
  if (port.empty()) port = DefaultPort(proxy.scheme);
  c.url = proxy.scheme + "://" + inet::JoinHostPort(host, port);
  if (proxy.user) {
    c.user = proxy.user->username;
    c.password = proxy.user->password;
  }
  return c;
}

}  // namespace zq::xnet
