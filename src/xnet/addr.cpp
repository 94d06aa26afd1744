/*
 * Cuts address texts at their brackets and colons and leaves the digits to the inet parsers. GetIP
 * reads a bare literal, getIPandPort adds the port forms on top of it, and the string functions
 * format what these return. GetOrResolveBindStr goes on to SplitHostAndPort and the system
 * resolver when the text is no address. Failure travels upward as an empty IP or an empty string.
 */
#include "xnet/addr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/text.h"
#include "xnet/inet/hostport.h"

namespace zq::xnet {

IP GetIP(std::string_view text) {
  if (text.size() < 2) return IP();
  if (text.front() == '[') {
    if (text.back() != ']') return IP();
    text = text.substr(1, text.size() - 2);
  }
  IP ip = inet::ParseIP(text);
  if (ip.empty()) return ip;
  IP v4 = ip.To4();
  return v4.empty() ? ip : v4;
}

std::string GetIPStr(std::string_view text) { return GetIP(text).String(); }

IPAndPort getIPandPort(std::string_view text, bool bind_mode) {
  IPAndPort none;
  // Bind mode lets in "0:1", its shortest form. The length test also ensures that front() below
  // has a character to read.
  if (text.size() < 4 && !(bind_mode && text.size() == 3)) return none;
  IPAndPort out;
  // Returns the untouched `none` when either half fails, so whatever the port parser left in `out`
  // is dropped.
  auto with_port = [&](IP ip, std::string_view port) {
    if (ip.empty() || !inet::ParsePortDigits(port, &out.port)) return none;
    out.ip = ip;
    return out;
  };
  if (text.front() == '[') {
    // "[::1]:3306" splits into "::1" and "3306", while "[::1]3306" stays one piece and is refused.
    auto pieces = base::Split(text.substr(1), "]:");
    if (pieces.size() != 2 || pieces[0].size() < 2 || pieces[1].empty()) return none;
    return with_port(GetIP(pieces[0]), pieces[1]);
  }
  auto pieces = base::Split(text, ":");
  if (pieces.size() == 2) {
    if (pieces[0].size() >= 7 && !pieces[1].empty()) return with_port(GetIP(pieces[0]), pieces[1]);
    if (bind_mode && pieces[0] == "0" && !pieces[1].empty()) {
      const uint8_t any[16] = {};
      return with_port(IP::FromBytes(any), pieces[1]);
    }
    return none;
  }
  if (pieces.size() < 2) return none;
  // An IPv6 literal without brackets: the last ':' starts the port. When that
  // ':' closes a "::" ("2001:db8::1"), the "::" stays with the address.
  size_t last = text.rfind(':');
  std::string_view ip_text = text.substr(0, last);
  // In "2001:db8::1" the last ':' is at index 9, so the first cut gives "2001:db8:"; taking one
  // more character restores "2001:db8::" and leaves port 1.
  if (!ip_text.empty() && ip_text.back() == ':') ip_text = text.substr(0, last + 1);
  return with_port(GetIP(ip_text), text.substr(last + 1));
}

std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view text) {
  IPAndPort r = getIPandPort(text, false);
  if (r.ip.empty()) return {"", 0};
  return {r.ip.String(), r.port};
}

std::string GetBindStr(std::string_view text) {
  IPAndPort r = getIPandPort(text, true);
  if (r.ip.empty()) return "";
  if (r.ip.size() == 4) return r.ip.String() + ":" + std::to_string(r.port);
  return "[" + r.ip.String() + "]:" + std::to_string(r.port);
}

std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text) {
  const std::pair<std::string, uint16_t> none{"", 0};
  if (text.find_first_of(" ,@!") != std::string_view::npos) return none;
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) return none;
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[') host.remove_prefix(1);
  // The two brackets are stripped independently, so "[db1" and "db1]" both give "db1". A host of
  // just "[" is empty by now, hence the check before back().
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return none;
  uint16_t port = 0;
  if (!inet::ParsePortDigits(text.substr(colon + 1), &port)) return none;
  return {std::string(host), port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  std::string bind = GetBindStr(text);
  if (!bind.empty()) return {bind};
  auto [host, port] = SplitHostAndPort(text);
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not per socket type
  addrinfo* res = nullptr;
  // No service is passed, so the resolver supplies addresses only and the port comes from the
  // text.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    IP ip;
    if (a->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      ip = IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
    } else if (a->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      ip = IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
    }
    // Going through GetIPStr writes an IPv4-mapped answer as plain IPv4. An entry of another
    // family left `ip` empty and is skipped below.
    std::string s = GetIPStr(ip.String());
    if (s.empty()) continue;
    if (s.find(':') != std::string::npos) {
      out.push_back("[" + s + "]:" + std::to_string(port));
    } else {
      out.push_back(s + ":" + std::to_string(port));
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace zq::xnet
