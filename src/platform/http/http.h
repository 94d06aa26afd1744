// A thin HTTP client over libcurl.
//
//   http::Client client;
//   http::Request req{.method = "POST", .url = "https://host/path", .body = json};
//   req.headers.push_back({"Content-Type", "application/json"});
//   req.timeout = std::chrono::seconds(10);
//   base::Result<http::Response> r = client.Do(req);
//   if (!r.ok()) return r.error();          // transport failure
//   if (r->status != 200) ...               // every status is a response
//
// A `Client` owns its curl handles and keeps idle ones (and with them curl's
// connection cache) for the next request. How connections are made (dialer,
// proxy, trusted roots, cancellation) is the business of a `Transport` handed
// to the client: it sees every curl handle after the request's own options
// are set and before the request is sent. Without one, curl's defaults apply.
//
// Nothing here logs; error texts carry the method and URL but never a header
// or a body, since those may hold credentials.
//
// A Client is safe from any thread; each call of `Do` uses its own handle.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/text.h"

namespace zq::platform::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header with the name (any letter case).
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Content-Length is computed from the body.
  Headers headers;
  std::string body;
  // The whole exchange, connection included; zero means no limit.
  base::Duration timeout{0};
  // Connection set-up only; zero leaves curl's default.
  base::Duration connect_timeout{0};
  // A larger response body fails the request; zero means no limit.
  size_t max_body_bytes = 0;
};

struct Response {
  int status = 0;
  // Of the final response (interim 1xx responses are dropped).
  Headers headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
};

// Error codes of a failed `Do`: the CURLcode of the transfer, or one of these.
inline constexpr int kErrBodyTooLarge = 1000;
inline constexpr int kErrTransport = 1001;  // the transport refused the request

// How connections are made. Implementations set curl options on the handle
// (socket factory, proxy, CA roots, progress callback for cancellation);
// `Apply` runs on the thread calling `Do`.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Error Apply(CURL* easy, const Request& request) const = 0;
  // Runs the transfer that Apply prepared and returns curl's result; the
  // default is curl_easy_perform. A transport that watches the exchange
  // itself (its dialer, its limits, its cancellation) may put the text of its
  // own failure into `error`, which then replaces curl's message.
  virtual CURLcode Perform(CURL* easy, const Request& request, std::string* error) const {
    (void)request;
    (void)error;
    return curl_easy_perform(easy);
  }
};

class Client {
 public:
  explicit Client(std::shared_ptr<const Transport> transport = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole response. A response of any status
  // is a success; an error means no complete response was read.
  base::Result<Response> Do(const Request& request);

 private:
  struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  using Easy = std::unique_ptr<CURL, EasyDeleter>;

  Easy Take();
  void Give(Easy h);

  std::shared_ptr<const Transport> transport_;
  std::mutex mu_;
  std::vector<Easy> idle_;  // guarded by mu_
};

// Initialises libcurl for the process; `Client` calls it, and code that uses
// curl directly calls it before its first handle. Safe to call repeatedly.
void GlobalInit();

}  // namespace zq::platform::http
