// AWS Signature Version 4 request signing.
//
//   http::Request req = ...;                       // method, URL, headers, body
//   base::Error err = SignV4(req, creds, "us-east-1", "ssm", clock_now);
//   // req now carries Host, X-Amz-Date, X-Amz-Security-Token (with a session
//   // token) and Authorization headers.
//
// Every header of the request is signed except those that clients and proxies
// rewrite on the way (User-Agent, Expect, X-Amzn-Trace-Id). The canonical
// path is the URL's path as sent, escaped once more (the rule of every service
// but S3); the canonical query is decoded, re-escaped and sorted.
//
// Signed headers and the secret never leave this module except in the
// request itself; nothing here logs. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "platform/http/http.h"

namespace zq::platform::aws {

// A set of AWS credentials. Has no text form on purpose: keep it out of logs.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  // When the provider says they stop working; none for long-term keys.
  std::optional<std::chrono::system_clock::time_point> expires;
  // Which provider of the chain gave them ("environment", "shared file", ...).
  std::string provider;

  bool valid() const { return !access_key_id.empty() && !secret_access_key.empty(); }
};

// The parts of a request that the signature covers, as they go on the wire.
struct SigningInput {
  std::string method;
  std::string path;   // escaped, as in the request line; "" means "/"
  std::string query;  // raw, without '?'
  http::Headers headers;
  std::string_view body;
};

// "20240102T030405Z".
std::string AmzDate(std::chrono::system_clock::time_point t);

// Lower-case hexadecimal SHA-256 of the data.
std::string Sha256Hex(std::string_view data);

// Lower-case names of the headers to sign, sorted and without repeats.
std::vector<std::string> SignedHeaderNames(const http::Headers& headers);

std::string CanonicalPath(std::string_view escaped_path);
std::string CanonicalQuery(std::string_view raw_query);
// The canonical request over the named headers (lower-case, sorted).
std::string CanonicalRequest(const SigningInput& in, const std::vector<std::string>& signed_names);

// The value of the Authorization header for the input, signing the named
// headers. `amz_date` is the request's X-Amz-Date.
std::string AuthorizationValue(const SigningInput& in, const std::vector<std::string>& signed_names,
                               const Credentials& creds, std::string_view region, std::string_view service,
                               std::string_view amz_date);

// Signs the request in place (see the top of this file). Fails for a URL it
// cannot take apart or for credentials without keys.
base::Error SignV4(http::Request& req, const Credentials& creds, std::string_view region, std::string_view service,
                   std::chrono::system_clock::time_point now);

// The host, port and path of an http or https URL, as the signer sees them.
struct UrlParts {
  std::string scheme;     // lower-case
  std::string host;       // as written, brackets of an IPv6 literal kept
  std::string port;       // empty when not written
  std::string path;       // escaped, "" when none
  std::string query;      // without '?'
  std::string HostHeader() const;  // host, with the port unless it is the scheme's default
};
base::Result<UrlParts> SplitUrl(std::string_view url);

}  // namespace zq::platform::aws
