#include "platform/http/http.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace zq::platform::http {
namespace {

constexpr size_t kMaxIdleHandles = 4;

struct Transfer {
  Response response;
  size_t max_body = 0;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->max_body != 0 && t->response.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  std::string& body = t->response.body;
  // The string's own growth doubles its room, even through reserve, so a
  // body near the limit could hold twice the limit; it grows here into a
  // string of the room it needs, never more than the limit.
  if (t->max_body != 0 && body.size() + len > body.capacity()) {
    std::string grown;
    grown.reserve(std::min(t->max_body, std::max(body.capacity() * 2, body.size() + len)));
    grown.append(body);
    body.swap(grown);
  }
  body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx or on a proxy's CONNECT reply).
    t->response.headers.clear();
    return len;
  }
  line = base::TrimSpace(line);
  size_t colon = line.find(':');
  if (line.empty() || colon == std::string_view::npos) return len;
  t->response.headers.push_back(
      {std::string(base::TrimSpace(line.substr(0, colon))), std::string(base::TrimSpace(line.substr(colon + 1)))});
  return len;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* n = curl_slist_append(list.get(), line.c_str());
  if (n == nullptr) return false;
  list.release();
  list.reset(n);
  return true;
}

bool HasBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The URL for error texts, without user information (user:password@).
std::string UrlForText(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

long Millis(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<int64_t>(ms, 1));
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  std::string want = base::ToLower(name);
  for (const auto& h : headers) {
    if (base::ToLower(h.name) == want) return h.value;
  }
  return std::nullopt;
}

Client::Client(std::shared_ptr<const Transport> transport) : transport_(std::move(transport)) { GlobalInit(); }

Client::~Client() = default;

Client::Easy Client::Take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      Easy h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return Easy(curl_easy_init());
}

void Client::Give(Easy h) {
  curl_easy_reset(h.get());
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

base::Result<Response> Client::Do(const Request& req) {
  std::string what = req.method + " \"" + UrlForText(req.url) + "\"";
  for (const auto& h : req.headers) {
    if (h.name.empty() || HasBreak(h.name) || HasBreak(h.value) || h.name.find(':') != std::string::npos) {
      return base::Error(what + ": invalid header name or value", kErrTransport);
    }
  }
  if (HasBreak(req.method) || req.method.empty()) return base::Error(what + ": invalid method", kErrTransport);

  Easy easy = Take();
  if (!easy) return base::Error(what + ": cannot create a curl handle", kErrTransport);
  CURL* h = easy.get();

  Transfer t;
  t.max_body = req.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  Slist headers;
  bool has_type = false;
  for (const auto& hd : req.headers) {
    if (base::ToLower(hd.name) == "content-type") has_type = true;
    // "Name;" is curl's way of sending a header with an empty value.
    if (!Append(headers, hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value)) {
      return base::Error(what + ": out of memory", kErrTransport);
    }
  }
  // No 100-continue round trip before the body.
  Append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // curl would otherwise announce a form.
    if (!has_type) Append(headers, "Content-Type:");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(req.timeout));
  if (req.connect_timeout.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(req.connect_timeout));

  if (transport_) {
    base::Error err = transport_->Apply(h, req);
    if (err) {
      Give(std::move(easy));
      return base::Error(what + ": " + err.text(), kErrTransport);
    }
  }

  std::string transport_error;
  CURLcode rc = transport_ ? transport_->Perform(h, req, &transport_error) : curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  Give(std::move(easy));

  if (t.too_large) {
    return base::Error(base::Sprintf("%s: response body larger than %d bytes", what, req.max_body_bytes),
                       kErrBodyTooLarge);
  }
  if (rc != CURLE_OK) {
    std::string msg = !transport_error.empty() ? transport_error
                      : errbuf[0] != '\0'        ? std::string(errbuf)
                                                 : std::string(curl_easy_strerror(rc));
    return base::Error(what + ": " + msg, static_cast<int>(rc));
  }
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace zq::platform::http
