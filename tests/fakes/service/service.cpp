/*
 * Serves HTTP on a loopback port from a background thread, records what arrives and answers from a
 * script. One lambda built in the constructor handles the six registered verbs: it copies the
 * request, stores it and looks up the scripted answer under the mutex, then runs the handler,
 * sleeps and fills the response with the mutex released. The scripting and reading methods take
 * that same mutex, so a test may change answers while requests are in flight. The constructor
 * returns only once the accept loop runs, which the destructor's stop and join rely on.
 */
#include "tests/fakes/service/service.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace zq::tests {

std::string RecordedRequest::Header(const std::string& name) const {
  std::string want = base::ToLower(name);
  for (const auto& [k, v] : headers) {
    if (base::ToLower(k) == want) return v;
  }
  return "";
}

FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.body = req.body;
    // The body is already decoded here, so its size can exceed what was sent; the header gives the
    // sent length. Without a usable header, as in a chunked request, the decoded size stands in.
    auto n = base::ParseUint(r.Header("Content-Length"), 10, 64);
    r.wire_size = n.ok() ? n.value() : req.body.size();
    CannedAnswer a;
    std::function<CannedAnswer(const RecordedRequest&)> handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(r);
      // Copied so that it can run after the lock is released: a handler may call Requests() or
      // Answer(), which would deadlock on a held mutex.
      handler = handler_;
      auto it = answers_.find(r.method + " " + r.path);
      if (it != answers_.end()) a = it->second;
    }
    if (handler) a = handler(r);
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (a.declared_length >= 0) {
      // A length that does not match the body: write the header ourselves.
      res.set_header("Content-Length", std::to_string(a.declared_length));
      res.set_header("Content-Type", a.content_type);
      res.body = a.body;
    } else if (!a.body.empty()) {
      // As set_content, without a second copy of a large body.
      res.headers.erase("Content-Type");
      res.set_header("Content-Type", a.content_type);
      res.body = std::move(a.body);
    }
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Delete(".*", handle);
  server_->Patch(".*", handle);
  server_->Options(".*", handle);
  // cpp-httplib answers HEAD through the GET handler.
  // Short, so a peer waiting for bytes a lying answer announced gives up soon.
  server_->set_keep_alive_timeout(1);
  // Binding here, before the thread starts, gives url() its port by the time the constructor
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake service: cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::Answer(const std::string& method, const std::string& path, CannedAnswer a) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[method + " " + path] = std::move(a);
}

void FakeService::SetHandler(std::function<CannedAnswer(const RecordedRequest&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(fn);
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeService::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void FakeService::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

bool FakeService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (RequestCount() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, since a request may have arrived during the final sleep; with a zero timeout
  // this is the single check.
  return RequestCount() >= n;
}

std::function<CannedAnswer(const RecordedRequest&)> GatewaySaveSamples(size_t limit) {
  return [limit](const RecordedRequest& r) {
    if (r.method != "POST" || r.path != "/v1/queries/samples") return CannedAnswer(404, "{}");
    nlohmann::json body = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    // Text that does not parse yields a discarded value, which is no array either, so both cases
    // get 400.
    if (!body.is_array()) return CannedAnswer(400, "{}");
    const size_t records = body.size();
    std::string ids;
    // With three records and a limit of 2 this builds "h1","h2"; an empty array gives an empty
    // list.
    for (size_t k = 1; k <= std::min(records, limit); ++k) ids += (k > 1 ? ",\"h" : "\"h") + std::to_string(k) + "\"";
    return CannedAnswer(200, "{\"hashes\":[" + ids + "]}");
  };
}

}  // namespace zq::tests
