/*
 * Carries one API call from its arguments to a Reply. Exchange prepares the body, URL and headers,
 * sends them under limits on time and size, inflates a gzip answer, turns redirects and codes
 * above 299 into errors, and passes the body to a decoder or writer. The first error found is the
 * one reported, and it can stand next to a response; after a transport failure there is no
 * response. Count is called once for each request handed to the HTTP client, and not when a call
 * fails before that.
 */
#include "api-client/engine.h"

#include <algorithm>
#include <chrono>

#include "base/codec.h"
#include "base/text.h"
#include "platform/http/default_transport.h"

namespace zq::api_client {

namespace {

constexpr auto kExchangeLimit = std::chrono::seconds(60);
// 300 and 304 are left out, so they end up as ordinary status errors.
bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// The method as Go's url errors print it ("Get", "Post").
std::string MethodWord(std::string_view m) {
  std::string out = base::ToLower(m);
  // The arithmetic holds only for a letter a to z, so the method has to start with an ASCII
  // letter.
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Up to 50 bytes, each outside 32..126 shown as '.'.
std::string Excerpt(std::string_view body) {
  std::string out(body.substr(0, 50));
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) c = '.';
  }
  return out;
}

}  // namespace

// Raises the first letter and each letter after a hyphen and lowers the others: "CONTENT-TYPE"
// becomes "Content-Type". A single character not allowed in a header name returns the whole name
// unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Gives "404 Not Found", or the bare number when the code is unknown or its reason is empty, so no
// trailing space appears.
std::string StatusText(int code) {
  static const std::map<int, const char*> kText = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {299, ""}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kText.find(code);
  std::string reason = it == kText.end() ? "" : it->second;
  return reason.empty() ? std::to_string(code) : std::to_string(code) + " " + reason;
}

std::map<std::string, std::string> ApiResponse::Meta() const {
  static constexpr std::string_view kMeta = "X-Zq-Meta-";
  std::map<std::string, std::string> out;
  for (const auto& h : Header) {
    // The search is case-sensitive and relies on Exchange having stored the names in canonical
    // form. "X-Zq-Meta-Credential-Type" gives the key "Credential-Type".
    size_t at = h.name.find(kMeta);
    if (at == std::string::npos) continue;
    std::string key = h.name;
    key.erase(at, kMeta.size());
    out.emplace(key, h.value);  // the first value wins
  }
  return out;
}

// The result brings its own "?" and can be appended straight to a path; null and empty maps add
// nothing.
std::string buildQueryString(const QueryMap* query) {
  if (query == nullptr || query->empty()) return "";
  std::string out = "?";
  bool first = true;
  for (const auto& [k, v] : *query) {
    if (!first) out += '&';
    first = false;
    out += base::QueryEscape(k);
    out += '=';
    out += base::QueryEscape(v);
  }
  return out;
}

Engine::Engine(Style style, TextMap headers)
    : style_(std::move(style)),
      http_(std::make_unique<http::Client>(http::DefaultTransportRef())),
      headers_(std::move(headers)) {}

Engine::~Engine() = default;

// Receives the path and the number of body bytes as sent. This version keeps no figures.
void Engine::Count(std::string_view, uint64_t) {}

// A success built without any network traffic; the length of 0 says that there is no body to
// decode.
Reply Engine::DryRun() const {
  ApiResponse r;
  r.Status = "200 OK";
  r.StatusCode = 200;
  r.ContentLength = 0;
  return Reply{std::move(r), {}};
}

base::Result<std::string> Engine::Compress(std::string_view data) const {
  // Read once, so the value checked is the value used. A level out of range surfaces as the error
  // of the call that needed it.
  int64_t level = compressionLevel_;
  if (level < -2 || level > 9) return base::Error(base::Sprintf("gzip: invalid compression level: %d", level));
  // zlib has no level -2 (Huffman only); it maps to its fastest level.
  return base::GzipCompress(data, level == -2 ? 1 : static_cast<int>(level));
}

Reply Engine::Exchange(std::string_view method, std::string_view path, const QueryMap* query,
                       std::optional<Stream> body, const StreamWriter* writer, const Decoder& decode) {
  http::Request req;
  req.method = std::string(method);
  req.timeout = kExchangeLimit;
  std::string contentType = "application/json";
  std::string contentEncoding;
  uint64_t counted = 0;
  if (body) {
    contentType = body->contentType;
    contentEncoding = body->contentEncoding;
    // Both switches must be on. Otherwise the data goes out as given under its own encoding, which
    // lets data that is already compressed pass through.
    if (gzipEnabled_ && body->gzipIt) {
      auto z = Compress(body->data);
      if (!z.ok()) return Reply{std::nullopt, z.error()};
      req.body = std::move(z.value());
      contentEncoding = "gzip";
      counted = req.body.size();
    } else {
      req.body = std::move(body->data);
    }
  }

  req.url = style_.prefix() + std::string(path) + buildQueryString(query);
  // Checked before sending, so a bad base address yields an error that shows the full URL.
  if (!(req.url.starts_with("http://") || req.url.starts_with("https://"))) {
    return Reply{std::nullopt, base::Error("parse " + base::Quote(req.url) + ": unsupported protocol scheme")};
  }

  // A copy, so that what is set for this request does not stick. Assigning below replaces default
  // headers of the same name.
  TextMap fields = headers_;
  fields["Content-Type"] = contentType;
  if (!contentEncoding.empty()) fields["Content-Encoding"] = contentEncoding;
  // The engine undoes gzip itself, so that both what arrives and what it
  // inflates to stay bounded; a writer that asks for an encoding gets the
  // bytes as they came.
  bool inflate = true;
  if (writer) {
    if (!writer->contentType.empty()) fields["Accept"] = writer->contentType;
    if (!writer->contentEncoding.empty()) {
      fields["Accept-Encoding"] = writer->contentEncoding;
      inflate = false;
    }
  }
  if (inflate && method != "HEAD") fields["Accept-Encoding"] = "gzip";
  // Bounds the bytes as received. The inflated size has its own limit, since a small gzip body can
  // grow enormously.
  req.max_body_bytes = kMaxAnswerBytes;
  for (const auto& [k, v] : fields) req.headers.push_back({k, v});
  // The exact length of a body we hold whole in memory.
  if (counted == 0 && !req.body.empty()) counted = req.body.size();

  auto result = http_->Do(req);
  std::string what = std::string(method) + " " + std::string(path);

  Reply reply;
  std::string inflated;
  // Points into result or inflated, so both must stay alive and unchanged until the end. It stays
  // null after a transport failure, and the uses below first check for a response.
  const std::string* text = nullptr;  // the answer's body, decoded
  if (result.ok()) {
    const http::Response& hr = result.value();
    text = &hr.body;
    auto encoding = hr.Header("Content-Encoding");
    // An empty body is not valid gzip, so it is passed on as it is, whatever the header claims.
    if (inflate && encoding && base::ToLower(base::TrimSpace(*encoding)) == "gzip" && !hr.body.empty()) {
      auto plain = base::GzipDecompress(hr.body, kMaxInflatedBytes);
      if (!plain.ok()) {
        // Nothing of an answer that cannot be inflated within bounds is read.
        Count(path, counted);
        return Reply{std::nullopt, plain.error().Wrap(what)};
      }
      inflated = std::move(plain.value());
      text = &inflated;
    }
  }
  if (result.ok()) {
    const http::Response& hr = result.value();
    ApiResponse r;
    r.StatusCode = hr.status;
    r.Status = StatusText(hr.status);
    // Has to come before the lookups: Get and Meta work on these canonical names.
    for (const auto& h : hr.headers) r.Header.push_back({CanonicalHeaderKey(h.name), h.value});
    // A missing, unreadable or negative length leaves ContentLength at its initial value.
    if (auto cl = r.Get("Content-Length")) {
      auto n = base::ParseInt(*cl, 10, 64);
      if (n.ok() && n.value() >= 0) r.ContentLength = n.value();
    }
    r.Method = req.method;
    r.URL = req.url;
    r.RequestHeader = req.headers;
    reply.response = std::move(r);
    // A redirect code without a Location falls through to the status error below.
    if (IsRedirect(hr.status) && hr.Header("Location")) {
      reply.error = base::Error(MethodWord(method) + " " + base::Quote(req.url) + ": " + style_.redirectRefusal);
    }
  } else {
    reply.error = result.error();
  }

  if (reply.response && reply.error.ok() && reply.response->StatusCode > 299) {
    reply.error = style_.statusErrorWithBytes
                      ? base::Error(base::Sprintf("HTTP Status Code: %s [sending %d bytes]", reply.response->Status,
                                                  counted))
                      : base::Error("HTTP Status Code: " + reply.response->Status);
  }

  bool decoded = false;
  // The answer to an error status is decoded too, but a decoding failure then does not replace the
  // status error.
  if (reply.response && (decode || writer) && reply.response->ContentLength != 0 && method != "HEAD") {
    // Set before the outcome is known: it means someone asked for the body, so even a writer
    // without a sink silences the warning below.
    decoded = true;
    if (writer) {
      if (writer->sink) *writer->sink = *text;
    } else {
      base::Error e = decode(*text);
      bool eof = e.code() == kEndOfInput;
      // Running out of input is forgiven unless a length above zero was declared, so an empty
      // answer of unknown length passes.
      if (e && reply.error.ok() && (!eof || reply.response->ContentLength > 0)) reply.error = e.Wrap(what);
    }
  }

  // Also reached after transport failures, so failed sends are counted.
  Count(path, counted);

  // Warns only about a successful answer with a body that nobody asked for.
  if (reply.response && reply.error.ok() && !decoded) {
    Logger* log = log_;
    if (log && !text->empty()) {
      log->Warnf(base::Sprintf("%s %s unexpected payload[%d] %q", method, path, text->size(), Excerpt(*text)));
    }
  }
  return reply;
}

}  // namespace zq::api_client
