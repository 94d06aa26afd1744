// The HTTP transport with our own connections: a `Transport` for `Client`
// in which curl neither resolves names nor picks proxies. Every connection,
// to the destination or to an HTTP proxy, is made by the dial function the
// transport is given and handed to curl as a connected socket; the proxy of
// each request is chosen by the given function. On top of curl it keeps the
// limits curl lacks: the TLS handshake, the wait for the response header and
// the request's overall limit, which ends the exchange through
// `CancelRequest` so that a subclass sees every abandoned exchange.
//
//   http::TransportOptions o;
//   o.dial = [](const std::string& addr, const auto& interrupted) -> base::Result<int> { ... };
//   o.tls_handshake_timeout = 15s;
//   auto t = std::make_shared<http::CurlTransport>(std::move(o));
//   http::Client client(t);
//
// Exchanges use HTTP/1.1 only; a request without "Accept-Encoding" (and not
// HEAD) asks for gzip and gets the body decoded.
//
// A CurlTransport serves any number of exchanges at once; `CancelRequest`,
// `tls` and `SetTLS` are safe from any thread (SetTLS is meant for start-up).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/errors.h"
#include "platform/http/http.h"

struct x509_store_st;

namespace zq::platform::http {

// Trusted root certificates, parsed once and shared by every connection.
class RootSet {
 public:
  // Every certificate of a PEM text; an error when not one can be taken.
  static base::Result<std::shared_ptr<const RootSet>> FromPEM(std::string_view pem);
  ~RootSet();
  RootSet(const RootSet&) = delete;
  RootSet& operator=(const RootSet&) = delete;

  size_t size() const { return count_; }
  x509_store_st* store() const { return store_; }

 private:
  RootSet(x509_store_st* store, size_t count) : store_(store), count_(count) {}
  x509_store_st* store_;
  size_t count_;
};

struct TLSConfig {
  // Accept any certificate and any host name.
  bool insecure_skip_verify = false;
  // Trusted instead of the operating system's roots; nullptr keeps those.
  std::shared_ptr<const RootSet> roots;
};

// Where one request goes: "" for direct, else an "http://host:port",
// "https://host:port" or "socks5://host:port" proxy, with basic proxy
// authorization (or SOCKS5 credentials) when `user` is not empty. A non-empty
// `error` fails the request with that text (an unusable proxy setting).
struct ProxyChoice {
  std::string url;
  std::string user;
  std::string password;
  std::string error;
};

// Makes a connection to "host:port" (IPv6 hosts in brackets) and hands over
// its connected socket, which curl then owns; gives up once `interrupted`
// says so (it is cheap to call and may be polled often).
using DialFunc = std::function<base::Result<int>(const std::string& address, const std::function<bool()>& interrupted)>;

struct TransportOptions {
  DialFunc dial;                                     // required
  std::function<ProxyChoice(const Request&)> proxy;  // empty: every request direct
  base::Duration tls_handshake_timeout{0};           // 0: none
  base::Duration response_header_timeout{0};         // 0: none
  base::Duration idle_timeout{0};                    // 0: curl's default
  long max_idle_conns_per_host = 2;
  std::optional<TLSConfig> tls;  // none: verify against the system's roots
  base::Clock* clock = nullptr;  // for the limits; nullptr: the default clock
};

// Exchanges this transport ends itself fail with its own texts in place of
// curl's: "request canceled", "request canceled (time limit 1m0s
// exceeded)", "TLS handshake timeout", "timeout awaiting response headers",
// and dial failures as the dial function worded them ("proxyconnect tcp: "
// in front when the connection was to a proxy). The limits are checked at
// least once a second; a dial is interrupted within a tenth of one.
class CurlTransport : public Transport {
 public:
  explicit CurlTransport(TransportOptions options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  base::Error Apply(CURL* easy, const Request& request) const override;
  CURLcode Perform(CURL* easy, const Request& request, std::string* error) const override;

  // Abandons the exchange of `request` (the same object that was given to
  // the client) if one is in flight: it ends within about a second, in any
  // phase, and fails with "request canceled". Called by the transport itself
  // when a request outlives its `timeout`.
  virtual void CancelRequest(const Request& request) const;

  std::optional<TLSConfig> tls() const;
  // For the start-up, before exchanges begin (the transport is shared as
  // const by then, hence const here); later exchanges see the new setting.
  void SetTLS(std::optional<TLSConfig> tls) const;

 private:
  struct Exchange;

  TransportOptions options_;
  const uint64_t id_;
  mutable std::mutex mu_;
  mutable std::optional<TLSConfig> tls_;                       // guarded by mu_
  mutable std::multimap<const Request*, Exchange*> inflight_;  // guarded by mu_
};

}  // namespace zq::platform::http
