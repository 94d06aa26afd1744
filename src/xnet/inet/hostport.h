// Splitting and joining "host:port" texts, IPv6 hosts in brackets.
//
//   auto r = inet::SplitHostPort("[::1]:443");   // {"::1", "443"}
//   inet::JoinHostPort("::1", "443");            // "[::1]:443"
//
// Pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"

namespace zq::xnet::inet {

struct HostPort {
  std::string host;
  std::string port;
};

// The host and the port text of "host:port", "[host]:port" or
// "[host%zone]:port". The port text is not checked. Errors read
// "address <text>: missing port in address" (also "too many colons in
// address", "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address").
base::Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", or "[host]:port" when the host holds a ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A port text of decimal digits only with a value of 0 to 65535.
bool ParsePortDigits(std::string_view text, uint16_t* port);

}  // namespace zq::xnet::inet
