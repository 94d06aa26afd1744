/*
 * Signs HTTP requests with AWS Signature Version 4. SignV4 first sets the host, date and token
 * headers, then has AuthorizationValue hash the canonical request, derive a key from the secret
 * and sign with it. The canonical helpers bring path, query and headers into the one form that the
 * service rebuilds on its side, so any difference in order, case or escaping makes the signatures
 * disagree. Once SignV4 has run, the method, URL, body and signed headers must stay as they are.
 */
#include "platform/aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <utility>

#include "base/codec.h"
#include "base/text.h"

namespace zq::platform::aws {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Returns the raw 32 bytes, not hex, because AuthorizationValue uses each result as the key of the
// next step.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: a negative char would make c >> 4 a negative index. Byte 0xC3 picks
  // hex[12] and hex[3], giving %C3.
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: '+' is a blank, %XX a byte; a malformed escape stays as is.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the slash. The bound above asks for both digits, so a "%2"
      // at the end of the text is copied unchanged.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Trimmed, with every run of blanks and tabs inside made one blank.
std::string CanonicalHeaderValue(std::string_view v) {
  v = base::TrimSpace(v);
  std::string out;
  out.reserve(v.size());
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // The blank is written only once another character follows, so a run of any length leaves a
    // single one.
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Expects a lower-case name. These headers stay unsigned and may change on the way without
// breaking the signature; authorization cannot be signed because it carries the result.
bool Ignored(const std::string& lower_name) {
  return lower_name == "authorization" || lower_name == "user-agent" || lower_name == "expect" ||
         lower_name == "x-amzn-trace-id";
}

// Removes each header of that name, whatever its case, before adding one, so signing a request
// again replaces the old date instead of sending two.
void SetHeader(http::Headers& headers, std::string_view name, std::string value) {
  std::string lower = base::ToLower(name);
  std::erase_if(headers, [&](const http::Header& h) { return base::ToLower(h.name) == lower; });
  headers.push_back({std::string(name), std::move(value)});
}

}  // namespace

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  // Always UTC, as the closing Z says. The first eight characters are the day, which
  // AuthorizationValue cuts off for the scope.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(out), sizeof out));
}

std::vector<std::string> SignedHeaderNames(const http::Headers& headers) {
  std::vector<std::string> names;
  for (const auto& h : headers) {
    std::string n = base::ToLower(h.name);
    if (!Ignored(n)) names.push_back(std::move(n));
  }
  // The order is part of the signature, and CanonicalRequest relies on it for its binary search.
  // std::unique also needs equal names side by side to reduce a repeated header to one name.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string CanonicalPath(std::string_view escaped_path) {
  if (escaped_path.empty()) return "/";
  // The path arrives already escaped and is escaped once more, so "%20" becomes "%2520". Signature
  // Version 4 asks for this double encoding for services other than S3.
  return Escape(escaped_path, true);
}

std::string CanonicalQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& piece : base::Split(raw_query, "&")) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string k = eq == std::string::npos ? piece : piece.substr(0, eq);
    std::string v = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    // Decoding before encoding brings different spellings together: "a+b" and "a%20b" both become
    // "a%20b". It comes before the sort because the order is defined on the encoded text. A piece
    // without = gets an empty value, so "flag" is signed as "flag=".
    pairs.emplace_back(Escape(Unescape(k), false), Escape(Unescape(v), false));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string CanonicalRequest(const SigningInput& in, const std::vector<std::string>& signed_names) {
  std::map<std::string, std::string> values;
  for (const auto& h : in.headers) {
    std::string n = base::ToLower(h.name);
    // Needs signed_names sorted and in lower case, as SignedHeaderNames returns them; otherwise
    // headers could be missed and signed with empty values.
    if (!std::binary_search(signed_names.begin(), signed_names.end(), n)) continue;
    auto [it, fresh] = values.emplace(n, CanonicalHeaderValue(h.value));
    // Repeated headers are joined in the order they stand in the request: values 1 and 2 are
    // signed as "1,2".
    if (!fresh) it->second += "," + CanonicalHeaderValue(h.value);
  }
  std::string out = in.method + "\n" + CanonicalPath(in.path) + "\n" + CanonicalQuery(in.query) + "\n";
  for (const std::string& n : signed_names) {
    out += n;
    out += ':';
    auto it = values.find(n);
    if (it != values.end()) out += it->second;
    out += '\n';
  }
  // Each header line has ended with its own newline, so this adds the empty line that the format
  // wants after the header block.
  out += '\n';
  out += base::Join(signed_names, ";");
  out += '\n';
  // The body enters only as its hash, and an empty body is hashed like any other.
  out += Sha256Hex(in.body);
  return out;
}

std::string AuthorizationValue(const SigningInput& in, const std::vector<std::string>& signed_names,
                               const Credentials& creds, std::string_view region, std::string_view service,
                               std::string_view amz_date) {
  std::string day(amz_date.substr(0, 8));
  std::string scope = day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  std::string to_sign = std::string(kAlgorithm) + "\n" + std::string(amz_date) + "\n" + scope + "\n" +
                        Sha256Hex(CanonicalRequest(in, signed_names));
  // The chained HMACs tie the key to one day, region and service. Their order is fixed, and the
  // parts must be the same as those in scope, from which the service derives its own key.
  std::string key = HmacSha256("AWS4" + creds.secret_access_key, day);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  key = HmacSha256(key, "aws4_request");
  std::string signature = base::HexEncode(HmacSha256(key, to_sign));
  return std::string(kAlgorithm) + " Credential=" + creds.access_key_id + "/" + scope +
         ", SignedHeaders=" + base::Join(signed_names, ";") + ", Signature=" + signature;
}

base::Error SignV4(http::Request& req, const Credentials& creds, std::string_view region, std::string_view service,
                   std::chrono::system_clock::time_point now) {
  // This check and the URL check come before the first change to the headers, so a request that
  // fails either is left as it was.
  if (!creds.valid()) return base::Error("sign request: credentials without keys");
  auto url = SplitUrl(req.url);
  if (!url.ok()) return url.error().Wrap("sign request");
  std::string date = AmzDate(now);
  SetHeader(req.headers, "Host", url->HostHeader());
  SetHeader(req.headers, "X-Amz-Date", date);
  // Set before the names are collected, so that the token is covered by the signature.
  if (!creds.session_token.empty()) SetHeader(req.headers, "X-Amz-Security-Token", creds.session_token);
  // An old Authorization would not affect the new signature, but it would be sent beside the new
  // header.
  std::erase_if(req.headers, [](const http::Header& h) { return base::ToLower(h.name) == "authorization"; });

  SigningInput in{req.method, url->path, url->query, req.headers, req.body};
  std::string auth = AuthorizationValue(in, SignedHeaderNames(req.headers), creds, region, service, date);
  req.headers.push_back({"Authorization", std::move(auth)});
  return {};
}

std::string UrlParts::HostHeader() const {
  // The scheme's default port is left out: https with 443 gives the bare host, with 8443 it gives
  // host:8443. The signed value has to match the Host header that is sent.
  if (port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443")) return host;
  return host + ":" + port;
}

base::Result<UrlParts> SplitUrl(std::string_view url) {
  UrlParts p;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return base::Error(base::Sprintf("invalid URL %q", url));
  p.scheme = base::ToLower(url.substr(0, colon));
  if (p.scheme != "http" && p.scheme != "https") return base::Error(base::Sprintf("unsupported URL scheme %q", p.scheme));
  std::string_view rest = url.substr(colon + 3);
  // The fragment goes first, so that a / or ? inside it cannot be taken for path or query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // User information is cut off before the port is looked for, since it may hold a colon of its
  // own.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Error("invalid URL: unclosed IPv6 literal");
    // An IPv6 address is full of colons, so its port is sought only after the bracket. The
    // brackets stay in the host: "[::1]:8080" gives "[::1]" and "8080".
    p.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":")) p.port = std::string(after.substr(1));
  } else {
    size_t c = authority.rfind(':');
    // Without a colon c is npos, and substr then takes the whole authority.
    p.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) p.port = std::string(authority.substr(c + 1));
  }
  if (p.host.empty()) return base::Error("invalid URL: no host");
  size_t q = rest.find('?');
  // Path and query keep their escapes, as the canonical helpers expect, and the ? belongs to
  // neither: "/a%20b?x=1" gives "/a%20b" and "x=1".
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  return p;
}

}  // namespace zq::platform::aws
