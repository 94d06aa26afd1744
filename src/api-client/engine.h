// The request engine shared by the service's API client and the security
// gateway's client: gzip-compressed JSON over HTTP(S), answers checked and
// decoded, unexpected answer bodies reported.
//
// A client derives from `Engine`, fixes its style (base URI, redirect text,
// status error form) and its header fields, and adds service operations that
// call `makeRequest`. The engine never retries; callers decide.
//
// Thread safety: after set-up (SetReadOnly, SetLog) an engine is used from
// any thread; `Count` is called on the calling thread of each request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "platform/http/http.h"

namespace zq::api_client {

namespace http = platform::http;

// Where unexpected answer bodies are reported (the process log at WARN).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(const std::string& message) = 0;
};

// "Content-Type" -> "Content-Type", "x-zq-meta-a" -> "X-Zq-Meta-A".
std::string CanonicalHeaderKey(std::string_view name);
// "404 Not Found" for 404.
std::string StatusText(int code);

// The answer of a call.
struct ApiResponse {
  std::string Status;  // code and reason: "404 Not Found"
  int StatusCode = 0;
  http::Headers Header;        // canonical names
  int64_t ContentLength = -1;  // -1 when unknown
  // The request that was sent.
  std::string Method;
  std::string URL;
  http::Headers RequestHeader;

  // The first value of a header field, by any letter case.
  std::optional<std::string> Get(std::string_view name) const { return http::FindHeader(Header, name); }
  // Every field whose name contains "X-Zq-Meta-", under the name without it.
  std::map<std::string, std::string> Meta() const;
};

// The outcome of every operation: the answer when one arrived (also together
// with an error) and the error.
struct Reply {
  std::optional<ApiResponse> response;
  base::Error error;

  bool ok() const { return error.ok(); }
  int status() const { return response ? response->StatusCode : 0; }
};

// Query parameters of a request.
using QueryMap = std::map<std::string, std::string>;
using TextMap = std::map<std::string, std::string>;

// A request body given as bytes rather than as a value to write as JSON.
struct Stream {
  std::string data;
  std::string contentType;
  std::string contentEncoding;  // empty: none
  bool gzipIt = false;          // compress before sending
};

// A result that wants the raw answer body.
struct StreamWriter {
  std::string* sink = nullptr;
  std::string contentType;      // asked for in Accept
  std::string contentEncoding;  // asked for in Accept-Encoding
};

// No body, or no result.
struct None {};

// A text setting of the process (a client's base URI), read and written
// under a lock. Never destroyed, so tasks may read it until the end.
class TextSetting {
 public:
  explicit TextSetting(std::string_view initial) : value_(initial) {}
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  void Set(std::string v) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// "?" and the pairs form-encoded in ascending key order; "" for none.
std::string buildQueryString(const QueryMap* query);

// What an answer may be: the bytes that arrive, what they inflate to when
// gzip-encoded, and how deep its JSON may nest. Reading it into records takes
// at most a small multiple of its size (`AnswerBudget`, for the tree and
// again for the records); over any bound the request fails.
inline constexpr size_t kMaxAnswerBytes = size_t(32) << 20;
inline constexpr size_t kMaxInflatedBytes = size_t(64) << 20;
inline constexpr size_t kMaxAnswerDepth = 64;
inline constexpr size_t AnswerBudget(size_t size) { return 8 * size + (size_t(8) << 20); }

// Reads the first JSON value of an answer body into out; end of input gives
// code kEndOfInput. Errors never quote the body.
inline constexpr int kEndOfInput = base::json::kEndOfInput;
template <class Out>
base::Error DecodeAnswer(std::string_view body, Out& out) {
  auto tree = base::json::ParseFirst(body, {.max_depth = kMaxAnswerDepth, .max_memory = AnswerBudget(body.size())});
  if (!tree.ok()) return tree.error();
  base::json::ReadAllowance allowance(AnswerBudget(body.size()));
  return base::json::Read(tree.value(), out);
}

class Engine {
 public:
  struct Style {
    // The URL prefix in front of every path: base URI, "/", API version.
    std::function<std::string()> prefix;
    // The error text of a refused redirect.
    std::string redirectRefusal;
    // Whether the status error names the bytes sent.
    bool statusErrorWithBytes = true;
  };

  Engine(Style style, TextMap headers);
  virtual ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Dry run: every call other than GET and HEAD answers 200 without sending.
  void SetReadOnly(bool v) { readOnly_ = v; }
  bool ReadOnly() const { return readOnly_; }
  void SetCompressionLevel(int64_t level) { compressionLevel_ = level; }
  void SetLog(Logger* log) { log_ = log; }
  const TextMap& Headers() const { return headers_; }

  // gzip at the engine's level.
  base::Result<std::string> Compress(std::string_view data) const;

  // `Body` is None, Stream, or a value written as JSON; `Out` is None,
  // StreamWriter, or a value read from the answer's JSON.
  template <class Body = None, class Out = None>
  Reply makeRequest(std::string_view method, std::string_view path, const QueryMap* query, const Body* body,
                    Out* out);

 protected:
  // Called once per request that was handed to the HTTP client, with the
  // bytes of its body (0 when none or unknown).
  virtual void Count(std::string_view path, uint64_t bytes);

 private:
  using Decoder = std::function<base::Error(const std::string& body)>;

  Reply Exchange(std::string_view method, std::string_view path, const QueryMap* query, std::optional<Stream> body,
                 const StreamWriter* writer, const Decoder& decode);
  Reply DryRun() const;

  Style style_;
  std::unique_ptr<http::Client> http_;
  TextMap headers_;
  bool gzipEnabled_ = true;
  std::atomic<int64_t> compressionLevel_{-1};
  std::atomic<bool> readOnly_{false};
  std::atomic<Logger*> log_{nullptr};
};

template <class Body, class Out>
Reply Engine::makeRequest(std::string_view method, std::string_view path, const QueryMap* query, const Body* body,
                          Out* out) {
  if (readOnly_ && method != "GET" && method != "HEAD") return DryRun();
  std::optional<Stream> stream;
  if constexpr (std::is_same_v<Body, Stream>) {
    if (body) stream = *body;
  } else if constexpr (!std::is_same_v<Body, None>) {
    if (body) {
      auto text = base::json::Marshal(*body);
      if (!text.ok()) return Reply{std::nullopt, text.error()};
      stream = Stream{std::move(text.value()), "application/json", "", true};
    }
  }
  const StreamWriter* writer = nullptr;
  Decoder decode;
  if constexpr (std::is_same_v<Out, StreamWriter>) {
    writer = out;
  } else if constexpr (!std::is_same_v<Out, None>) {
    if (out) {
      decode = [out](const std::string& text) -> base::Error { return DecodeAnswer(text, *out); };
    }
  }
  return Exchange(method, path, query, std::move(stream), writer, decode);
}

}  // namespace zq::api_client
