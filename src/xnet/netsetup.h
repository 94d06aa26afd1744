// How every HTTPS exchange of the agent is carried, fixed once at start-up:
// the process-wide HTTP transport with the agent's time limits, its proxy
// choice, its trusted roots, and the default client's limit.
//
//   if (auto err = xnet::NetSetup(opts.proxy_uri, opts.override_os_certs, opts.skip_certs)) {
//     log::Fatalln("bad proxy:", err);    // exit status 4
//   }
//
// Every connection of the transport is made by the agent's own dialers: the
// timed dialer (dial limit 30 s, keep-alive, never wrapped), or the SOCKS5
// dialer "socks"/"socks5" URIs and SOCKS_SERVER name. An exchange its client
// abandons (the client limit of 60 s, or the request's own cancellation) is
// logged at WARN before and after it is cancelled.
//
// NetSetup runs once on the start-up thread before any exchange; the
// transport it installs then serves every task.
#pragma once

#include <chrono>
#include <string_view>

#include "base/errors.h"
#include "platform/http/transport.h"

namespace zq::xnet {

// The limits of the transport (fixed; nothing in the agent changes them).
inline constexpr base::Duration kDialTimeout = std::chrono::seconds(30);
// 0: the transport's connections are not wrapped.
inline constexpr base::Duration kHTTPReadWriteTimeout = std::chrono::seconds(0);
inline constexpr base::Duration kTLSHandshakeTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kResponseHeaderTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kIdleConnTimeout = std::chrono::seconds(180);
inline constexpr base::Duration kClientTimeout = std::chrono::seconds(60);

// The process-wide transport: the platform transport with the agent's
// limits, logging every exchange it cancels.
class logTransport final : public platform::http::CurlTransport {
 public:
  using CurlTransport::CurlTransport;
  // WARN "Cancelling request with uri %q", the cancellation, then WARN
  // "Request with uri %q successfully cancelled after %v".
  void CancelRequest(const platform::http::Request& request) const override;
};

// Chooses the proxy from `proxy_uri` ("" none, "auto" from the environment,
// else an http, https, socks or socks5 URI), applies the certificate options
// and installs the transport, the direct dialer of the proxy package and the
// default client's limit. An unusable proxy setting returns its error and
// installs nothing.
base::Error NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs);

// Makes the embedded bundle of public CA certificates the default
// transport's only trusted roots. The bundle is parsed once per process; a
// bundle without a certificate is an internal failure ("invalid PEM").
void loadCaRootCerts();

}  // namespace zq::xnet
