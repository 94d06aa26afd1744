#include "xnet/inet/hostport.h"

namespace zq::xnet::inet {
namespace {

base::Error AddrError(std::string_view addr, std::string_view why) {
  return base::Error("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return AddrError(hp, kMissingPort);
  size_t j = 0, k = 0;
  std::string_view host;
  if (hp[0] == '[') {
    // The first ']' must sit just before the last ':'.
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return AddrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return AddrError(hp, kMissingPort);
    if (end + 1 != i) return AddrError(hp, hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return AddrError(hp, kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return AddrError(hp, "unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return AddrError(hp, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool ParsePortDigits(std::string_view text, uint16_t* port) {
  if (text.empty()) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  *port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace zq::xnet::inet
