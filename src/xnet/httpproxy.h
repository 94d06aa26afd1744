// Which HTTP proxy a request goes through: the decision of the transport's
// proxy policy, as pure functions of the request's URL.
//
//   xnet::ProxyPolicy p = xnet::ProxyPolicy::Fixed(*inet::ParseURL("http://10.0.0.5:3128"));
//   p.ProxyFor(*inet::ParseURL("https://169.254.7.7/x"));   // none: link-local goes direct
//
//   auto env = xnet::EnvProxyConfig::FromEnvironment();     // HTTPS_PROXY, NO_PROXY, ...
//   xnet::ProxyPolicy::Environment(env).ProxyFor(url);
//
// The environment rules are the conventional ones of an HTTP client:
// HTTPS_PROXY (else https_proxy) for https URLs, HTTP_PROXY (else
// http_proxy) for http ones, a value without a scheme read as an http URI,
// exclusions from NO_PROXY (else no_proxy), and never a proxy for localhost
// or a loopback address. Policies are immutable: safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/transport.h"
#include "xnet/inet/ip.h"
#include "xnet/inet/url.h"

namespace zq::xnet {

struct EnvProxyConfig {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;

  // From the process environment, or from `getenv` (tests).
  static EnvProxyConfig FromEnvironment(const std::function<const char*(const char*)>& getenv = nullptr);
};

class ProxyPolicy {
 public:
  // Every request direct.
  static ProxyPolicy None() { return ProxyPolicy(); }
  // Every request through `proxy` except those whose URL host, as written
  // and with its port, begins with "169.254." (link-local addresses).
  static ProxyPolicy Fixed(inet::URL proxy);
  // The environment rules.
  static ProxyPolicy Environment(const EnvProxyConfig& config);

  // The proxy for a request URL; nullopt for direct.
  std::optional<inet::URL> ProxyFor(const inet::URL& request) const;

 private:
  enum class Kind { kNone, kFixed, kEnvironment };
  struct Env;
  Kind kind_ = Kind::kNone;
  inet::URL fixed_;
  std::shared_ptr<const Env> env_;
};

// The transport's form of a proxy URI: scheme, host and port (the scheme's
// default port when none is given) and its credentials.
platform::http::ProxyChoice ChoiceOf(const inet::URL& proxy);

}  // namespace zq::xnet
