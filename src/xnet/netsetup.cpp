#include "xnet/netsetup.h"

#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/text.h"
#include "log/log.h"
#include "platform/http/default_client.h"
#include "platform/http/default_transport.h"
#include "xnet/ca_roots.h"
#include "xnet/dial.h"
#include "xnet/httpproxy.h"
#include "xnet/inet/url.h"
#include "xnet/proxy/proxy.h"

namespace zq::xnet {
namespace http = platform::http;
namespace {

// The read/write limit the dialer object reads at every dial.
const base::Duration httpRWTimeout = kHTTPReadWriteTimeout;

// Connections of the transport come from a dialer and are handed to curl.
http::DialFunc FactoryOf(DialerPtr dialer) {
  return [dialer](const std::string& address, const std::function<bool()>& interrupted) -> base::Result<int> {
    auto c = dialer->DialInterruptible("tcp", address, interrupted);
    if (!c.ok()) return c.error();
    int fd = (*c)->Release();
    if (fd < 0) return base::Error("the connection to " + address + " cannot be handed to the HTTP client");
    return fd;
  };
}

std::string RequestURIOf(const http::Request& request) {
  auto u = inet::ParseURL(request.url);
  return u.ok() ? u->RequestURI() : request.url;
}

}  // namespace

void logTransport::CancelRequest(const http::Request& request) const {
  base::Clock& clock = base::DefaultClock();
  base::MonoTime start = clock.Monotonic();
  std::string uri = RequestURIOf(request);
  log::Warnf("Cancelling request with uri %q", uri);
  CurlTransport::CancelRequest(request);
  log::Warnf("Request with uri %q successfully cancelled after %v", uri, clock.Monotonic() - start);
}

base::Error NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs) {
  http::TransportOptions o;
  o.tls_handshake_timeout = kTLSHandshakeTimeout;
  o.response_header_timeout = kResponseHeaderTimeout;
  o.idle_timeout = kIdleConnTimeout;
  o.max_idle_conns_per_host = 2;

  auto direct = std::make_shared<timeoutCapableDialer>(kDialTimeout, &httpRWTimeout);
  proxy::SetDirectDialer(direct);
  DialerPtr factory = direct;
  ProxyPolicy policy = ProxyPolicy::None();

  if (proxy_uri.empty()) {
    // No proxy, whatever the environment says.
  } else if (proxy_uri == "auto") {
    DialerPtr d = proxy::FromEnvironment();
    if (d == proxy::DirectDialer()) {
      policy = ProxyPolicy::Environment(EnvProxyConfig::FromEnvironment());
    } else {
      factory = d;
    }
  } else {
    auto u = inet::ParseURL(proxy_uri);
    if (!u.ok()) return u.error();
    if (u->scheme == "http" || u->scheme == "https") {
      policy = ProxyPolicy::Fixed(*u);
    } else if (u->scheme == "socks" || u->scheme == "socks5") {
      auto d = proxy::FromURL(&*u, proxy::DirectDialer());
      if (!d.ok()) return d.error();
      factory = *d;
    } else {
      return base::Error("unknown scheme " + u->scheme);
    }
  }

  o.dial = FactoryOf(factory);
  if (skip_certs) o.tls.emplace(http::TLSConfig{true, nullptr});
  o.proxy = [policy](const http::Request& request) -> http::ProxyChoice {
    auto u = inet::ParseURL(request.url);
    if (!u.ok()) return {};
    std::optional<inet::URL> p = policy.ProxyFor(*u);
    if (!p) return {};
    return ChoiceOf(*p);
  };
  http::SetDefaultTransport(std::make_shared<logTransport>(std::move(o)));
  if (override_os_certs) loadCaRootCerts();
  http::SetDefaultClientTimeout(kClientTimeout);
  return base::Error();
}

void loadCaRootCerts() {
  static std::mutex mu;
  static std::shared_ptr<const http::RootSet> roots;  // guarded by mu
  std::lock_guard<std::mutex> lock(mu);
  if (!roots) {
    auto r = http::RootSet::FromPEM(EmbeddedCaBundle());
    if (!r.ok()) base::Fail("invalid PEM");
    roots = *r;
  }
  auto transport = std::dynamic_pointer_cast<const http::CurlTransport>(http::DefaultTransport());
  if (!transport) return;
  std::optional<http::TLSConfig> tls = transport->tls();
  if (tls) {
    tls->roots = roots;
  } else {
    tls = http::TLSConfig{false, roots};
  }
  transport->SetTLS(tls);
}

}  // namespace zq::xnet
