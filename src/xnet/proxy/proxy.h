// Dialers that reach a destination through a SOCKS5 proxy (RFC 1928, with
// the username and password authentication of RFC 1929), optionally letting
// listed destinations bypass it.
//
//   auto u = inet::ParseURL("socks5://10.0.0.5");
//   auto d = proxy::FromURL(&*u, proxy::DirectDialer());   // 10.0.0.5:1080
//   auto c = (*d)->Dial("tcp", "service.example:443");     // a tunnel
//
//   proxy::DialerPtr d = proxy::FromEnvironment();          // SOCKS_SERVER, ...
//   if (d == proxy::DirectDialer()) ...                     // none named
//
// Every connection that does not go through a proxy, the one to the proxy
// itself included, is made by `DirectDialer()`. The HTTP transport set-up
// sets it once at start-up, before anything here is used; the dialers made
// here are then only read and are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "xnet/inet/dialer.h"
#include "xnet/inet/ip.h"
#include "xnet/inet/url.h"

namespace zq::xnet::proxy {

using Dialer = inet::Dialer;
using DialerPtr = inet::DialerPtr;

// The process-wide dialer for direct connections: a plain TCP dialer without
// limits until the set-up replaces it.
DialerPtr DirectDialer();
void SetDirectDialer(DialerPtr dialer);

struct Auth {
  std::string User;
  std::string Password;
};

// A SOCKS5 dialer: each Dial opens a fresh connection to the proxy through
// `forward` and asks it to connect to the destination.
class socks5 final : public Dialer {
 public:
  socks5(std::string user, std::string password, std::string network, std::string addr, DialerPtr forward)
      : user_(std::move(user)),
        password_(std::move(password)),
        network_(std::move(network)),
        addr_(std::move(addr)),
        forward_(std::move(forward)) {}

  // The handshake is bound by `interrupt` (the exchange's deadline and
  // cancellation), and every failure after the proxy answered closes the
  // connection to it.
  base::Result<inet::ConnPtr> DialInterruptible(std::string_view network, std::string_view address,
                                                const inet::Interrupt& interrupt) override;

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& addr() const { return addr_; }
  const DialerPtr& forward() const { return forward_; }

 private:
  base::Error Handshake(inet::Conn& c, std::string_view address);

  const std::string user_;
  const std::string password_;
  const std::string network_;
  const std::string addr_;
  const DialerPtr forward_;
};

// The texts of the connect reply codes: "" for 0, "general failure" for 1,
// ... "address type not supported" for 8, "unknown error" from 9 up.
std::string_view ReplyText(uint8_t code);

// Sends each destination to `def`, or to `bypass` when it is listed.
class PerHost final : public Dialer {
 public:
  PerHost(DialerPtr def, DialerPtr bypass) : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // A comma-separated list of CIDR networks, IP literals, "*.zone" suffixes
  // and host names; blanks around entries are dropped, invalid networks
  // skipped.
  void AddFromString(std::string_view list);
  void AddIP(const inet::IP& ip) { bypassIPs_.push_back(ip); }
  void AddNetwork(const inet::IPNet& net) { bypassNetworks_.push_back(net); }
  // ".corp.lan" and "corp.lan." both give ".corp.lan".
  void AddZone(std::string_view zone);
  // One trailing '.' is dropped.
  void AddHost(std::string_view host);

  base::Result<inet::ConnPtr> DialInterruptible(std::string_view network, std::string_view address,
                                                const inet::Interrupt& interrupt) override;
  // The dialer for a destination host (no port). Names compare byte for
  // byte, letter case included.
  const DialerPtr& dialerForRequest(std::string_view host) const;

  const DialerPtr& def() const { return def_; }
  const DialerPtr& bypass() const { return bypass_; }
  const std::vector<inet::IPNet>& bypassNetworks() const { return bypassNetworks_; }
  const std::vector<inet::IP>& bypassIPs() const { return bypassIPs_; }
  const std::vector<std::string>& bypassZones() const { return bypassZones_; }
  const std::vector<std::string>& bypassHosts() const { return bypassHosts_; }

 private:
  DialerPtr def_;
  DialerPtr bypass_;
  std::vector<inet::IPNet> bypassNetworks_;
  std::vector<inet::IP> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

// A SOCKS5 dialer for a "socks" or "socks5" URI reaching the proxy through
// `forward`. A URI without a port gets 1080, written back into `u->host`.
// Errors: "proxy: invalid URL", "proxy: invalid Host <host>", "proxy: invalid
// port in <host>", "proxy: unknown scheme: <scheme>".
base::Result<DialerPtr> FromURL(inet::URL* u, DialerPtr forward);

// The SOCKS dialer named by SOCKS_SERVER, ALL_PROXY or all_proxy (the first
// usable one), wrapped in a PerHost when NO_PROXY (else no_proxy) lists
// exclusions; `DirectDialer()` itself when none is usable. Never fails.
DialerPtr FromEnvironment();
// The dialer named by one variable, or nullptr.
DialerPtr fromEnvironment(const char* name);

}  // namespace zq::xnet::proxy
