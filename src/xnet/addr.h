// Parsers for address texts: IP literals, "ip:port" and bind addresses.
//
// The endpoint matching, the process-binding code and the collectors use
// these to normalise what they read from options, the server and /proc. They
// never report errors: malformed input gives the empty result (no IP, "",
// port 0, an empty list), which callers treat as "not an address".
//
//   xnet::GetIPStr("[::ffff:10.1.2.3]");   // "10.1.2.3"
//   xnet::GetBindStr("0:3306");            // "[::]:3306"
//
// All pure and safe from any thread, bar `GetOrResolveBindStr`, which blocks
// on the system resolver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xnet/inet/ip.h"

namespace zq::xnet {

using inet::IP;

// An IPv4 or IPv6 literal, optionally in brackets; an IPv4 address (also in
// its IPv4-mapped IPv6 form) gives 4 bytes, others 16. Texts shorter than 2
// characters give none.
IP GetIP(std::string_view text);
// The canonical text of GetIP's result, "" for none.
std::string GetIPStr(std::string_view text);

struct IPAndPort {
  IP ip;
  uint16_t port = 0;
};

// "ip:port", "[ipv6]:port" or an unbracketed "ipv6:port" (the last ':'
// starts the port). Bind mode also takes "0:port" for every address (the
// IPv6 unspecified address) and 3-character texts. Port 0 is accepted.
// An endpoint is valid for the agent when this gives an IP and a port other
// than 0 in strict mode.
IPAndPort getIPandPort(std::string_view text, bool bind_mode);
// getIPandPort in strict mode as (canonical IP text, port); ("", 0) for none.
std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view text);
// getIPandPort in bind mode as "a.b.c.d:port" or "[v6]:port"; "" for none.
std::string GetBindStr(std::string_view text);
// "host:port" (the host a name or IP literal, brackets optional) as (host,
// port); ("", 0) when the text holds a blank, ',', '@' or '!', lacks a port,
// or has a bracket inside the host.
std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text);
// GetBindStr when the text is an address; otherwise one entry per address
// the system resolver gives for the host, in its order, duplicates kept.
// Empty when the host is unknown.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

}  // namespace zq::xnet
