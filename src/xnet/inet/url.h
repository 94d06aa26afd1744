// URIs as the agent reads them from its options: a small RFC 3986 reader.
//
//   auto u = inet::ParseURL("socks5://user:secret@10.0.0.5:1080");
//   u->scheme;        // "socks5" (always lower case)
//   u->host;          // "10.0.0.5:1080" (host and port, IPv6 in brackets)
//   u->Hostname();    // "10.0.0.5"
//
// A text with a scheme but no "//" keeps the rest as `opaque`
// ("proxyhost:3128" has the scheme "proxyhost"); a text without a scheme
// whose first path segment holds a ':' is refused ("10.0.0.5:3128").
// Error texts read `parse "<text>": <cause>`, with any password in the text
// shown as "xxxxx".
//
// Pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace zq::xnet::inet {

struct Userinfo {
  std::string username;
  std::string password;
  bool has_password = false;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the rest after "scheme:" when it does not begin with "/"
  std::optional<Userinfo> user;
  std::string host;      // host or host:port, unescaped
  std::string path;      // unescaped
  std::string raw_path;  // the path as written, when its escaping differs from the default
  bool force_query = false;
  std::string raw_query;
  std::string fragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, "" when none.
  std::string Port() const;
  // The escaped path ("" when empty).
  std::string EscapedPath() const;
  // The path and query as sent in a request line: "/" for an empty path.
  std::string RequestURI() const;
  // The URL as text; `redact` shows a password as "xxxxx".
  std::string String(bool redact = false) const;
};

base::Result<URL> ParseURL(std::string_view text);

// The text with the password of a "//user:password@" part replaced by
// "xxxxx"; other texts unchanged. Works on texts that do not parse too.
std::string RedactURLText(std::string_view text);

}  // namespace zq::xnet::inet
