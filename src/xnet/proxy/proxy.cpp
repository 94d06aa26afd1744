#include "xnet/proxy/proxy.h"

#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "xnet/inet/hostport.h"
#include "xnet/inet/tcp.h"

namespace zq::xnet::proxy {
namespace {

// Direct connections before the set-up runs: no time limit, keep-alive on as
// for every connection the agent makes.
class PlainDialer final : public Dialer {
 public:
  base::Result<inet::ConnPtr> DialInterruptible(std::string_view network, std::string_view address,
                                                const inet::Interrupt& interrupt) override {
    inet::DialOptions opts;
    opts.keep_alive = std::chrono::seconds(15);
    opts.interrupt = interrupt;
    auto c = inet::DialTCP(network, address, opts);
    if (!c.ok()) return c.error();
    return inet::ConnPtr(std::move(*c));
  }
};

std::mutex direct_mu;

DialerPtr& DirectSlot() {
  static auto* d = new DialerPtr(std::make_shared<PlainDialer>());
  return *d;
}

const char* Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

DialerPtr DirectDialer() {
  std::lock_guard<std::mutex> lock(direct_mu);
  return DirectSlot();
}

void SetDirectDialer(DialerPtr dialer) {
  std::lock_guard<std::mutex> lock(direct_mu);
  DirectSlot() = std::move(dialer);
}

base::Result<DialerPtr> FromURL(inet::URL* u, DialerPtr forward) {
  if (u == nullptr || u->host.empty() || u->scheme.empty()) return base::Error("proxy: invalid URL");
  std::string user, password;
  if (u->user) {
    user = u->user->username;
    if (u->user->has_password) password = u->user->password;
  }
  auto hp = inet::SplitHostPort(u->host);
  if (!hp.ok()) {
    if (!inet::SplitHostPort(u->host + ":1080").ok()) return base::Error("proxy: invalid Host " + u->host);
    u->host += ":1080";
  } else {
    uint16_t port = 0;
    if (!inet::ParsePortDigits(hp->port, &port) || port == 0) return base::Error("proxy: invalid port in " + u->host);
  }
  if (u->scheme == "socks" || u->scheme == "socks5") {
    return DialerPtr(std::make_shared<socks5>(user, password, "tcp", u->host, std::move(forward)));
  }
  return base::Error("proxy: unknown scheme: " + u->scheme);
}

DialerPtr fromEnvironment(const char* name) {
  std::string v = Getenv(name);
  if (v.empty()) return nullptr;
  if (v.find("://") == std::string::npos) v = "socks://" + v;
  auto u = inet::ParseURL(v);
  if (!u.ok()) return nullptr;
  auto d = FromURL(&*u, DirectDialer());
  if (!d.ok()) return nullptr;
  std::string list = Getenv("NO_PROXY");
  if (list.empty()) list = Getenv("no_proxy");
  if (list.empty()) return *d;
  auto per_host = std::make_shared<PerHost>(*d, DirectDialer());
  per_host->AddFromString(list);
  return per_host;
}

DialerPtr FromEnvironment() {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    if (DialerPtr d = fromEnvironment(name)) return d;
  }
  return DirectDialer();
}

// ---- PerHost ----------------------------------------------------------------

void PerHost::AddFromString(std::string_view list) {
  for (const std::string& piece : base::Split(list, ",")) {
    std::string_view entry = base::TrimSpace(piece);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      if (auto net = inet::ParseCIDR(entry)) AddNetwork(*net);
      continue;
    }
    if (inet::IP ip = inet::ParseIP(entry); !ip.empty()) {
      AddIP(ip);
      continue;
    }
    if (entry.starts_with("*.")) {
      AddZone(entry.substr(1));
      continue;
    }
    AddHost(entry);
  }
}

void PerHost::AddZone(std::string_view zone) {
  if (!zone.empty() && zone.back() == '.') zone.remove_suffix(1);
  std::string z(zone);
  if (!z.starts_with(".")) z = "." + z;
  bypassZones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  bypassHosts_.emplace_back(host);
}

const DialerPtr& PerHost::dialerForRequest(std::string_view host) const {
  if (inet::IP ip = inet::ParseIP(host); !ip.empty()) {
    for (const auto& net : bypassNetworks_) {
      if (net.Contains(ip)) return bypass_;
    }
    for (const auto& b : bypassIPs_) {
      if (b.Equal(ip)) return bypass_;
    }
    return def_;
  }
  for (const auto& zone : bypassZones_) {
    if (host.ends_with(zone)) return bypass_;
    if (host == std::string_view(zone).substr(1)) return bypass_;
  }
  for (const auto& h : bypassHosts_) {
    if (host == h) return bypass_;
  }
  return def_;
}

base::Result<inet::ConnPtr> PerHost::DialInterruptible(std::string_view network, std::string_view address,
                                                       const inet::Interrupt& interrupt) {
  auto hp = inet::SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  return dialerForRequest(hp->host)->DialInterruptible(network, address, interrupt);
}

}  // namespace zq::xnet::proxy
