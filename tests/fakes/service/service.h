// A fake of the hosted service for tests: an HTTP server on 127.0.0.1 that
// records every request (method, path, query, headers, body with gzip undone)
// and answers from a script.
//
//   FakeService svc;                        // listens on an ephemeral port
//   svc.Answer("PUT", "/v2/hosts/7/tags", {200, "{}"});
//   ... point the client at svc.url() ...
//   auto reqs = svc.Requests();
//
// Unscripted requests get 200 with an empty body. The server does not read
// the bodies of GET requests; `wire_size` still tells their length. Safe
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zq::tests {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without '?'
  std::multimap<std::string, std::string> headers;  // names as sent
  // The body with any gzip content encoding undone (the server decodes it),
  // and the size that went over the wire.
  std::string body;
  size_t wire_size = 0;
  std::string Header(const std::string& name) const;  // first value, any case; "" when absent
};

struct CannedAnswer {
  CannedAnswer() = default;
  CannedAnswer(int st, std::string b, std::map<std::string, std::string> h = {}, std::string type = "application/json")
      : status(st), body(std::move(b)), headers(std::move(h)), content_type(std::move(type)) {}
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  std::string content_type = "application/json";
  // Declares this Content-Length instead of the body's (to test lying peers);
  // -1 sends the real length.
  long declared_length = -1;
  std::chrono::milliseconds delay{0};
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  int port() const { return port_; }

  // Answers requests with this method and path (no query) with `a`; the last
  // scripted answer for a key stays in force.
  void Answer(const std::string& method, const std::string& path, CannedAnswer a);
  // A function deciding every answer; takes precedence over Answer.
  void SetHandler(std::function<CannedAnswer(const RecordedRequest&)> fn);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  void Clear();
  // Waits in real time until at least n requests arrived; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, CannedAnswer> answers_;
  std::function<CannedAnswer(const RecordedRequest&)> handler_;
};

// The security gateway's answer to POST /v1/queries/samples: one identifier
// per record of the body's JSON array ("h1", "h2", ...), at most `limit`
// of them (fewer plays a gateway that lost some).
//   svc.SetHandler(GatewaySaveSamples());
std::function<CannedAnswer(const RecordedRequest&)> GatewaySaveSamples(size_t limit = SIZE_MAX);

}  // namespace zq::tests
