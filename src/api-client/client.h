// The client of the hosted service's REST API: gzip-compressed JSON over
// HTTPS with the bearer token.
//
// The agent makes one `Client` at start-up and shares it with every task that
// talks to the service. The service objects (`Agents`, `Hosts`, `Events`, ...)
// fix a method, a path, a body and a result and hand them to the one request
// engine, `makeRequest`, which compresses, sends, checks the status, decodes
// the answer and counts the traffic. It never retries; callers decide.
//
//   api_client::SetApiURI(options.api_uri);
//   api_client::Client client(token);
//   api_client::Reply r = client.Events.Create(event);
//   if (!r.ok()) log.Warnf("can't send event: %s", r.error.text());
//
// Thread safety: after set-up (SetApiURI, SetReadOnly, SetLog) a Client is
// used from any thread; only its statistics change, under their own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api-client/records.h"
#include "base/json.h"
#include "platform/http/http.h"

namespace zq::api_client {

namespace http = platform::http;

inline constexpr std::string_view kApiVersion = "v2";
inline constexpr std::string_view kClientVersion = "v0.2.4";
inline constexpr std::string_view kDefaultApiURI = "https://api.kavrimot.com";

// The service's API base URI, without a trailing "/"; set at start-up.
std::string ApiURI();
void SetApiURI(std::string uri);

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
  http::Headers Header;  // canonical names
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

struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytesPerKey;
};

// "?" and the pairs form-encoded in ascending key order; "" for none.
std::string buildQueryString(const QueryMap* query);
// The statistics key of a path: its first segment, "_" when there is none.
std::string statsKey(std::string_view path);

class Client;

class AgentsService {
 public:
  explicit AgentsService(Client& c) : client_(c) {}
  Reply CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status);
  Reply PublishFeatures(uint64_t host, std::string_view agent, const std::vector<AgentFeature>& features);
  Reply GetConfig(uint64_t host, std::string_view agent, TextMap* out);
  // Sends a copy in which the values of options marked sensitive, and of
  // options whose names begin with "secret-", read "secret".
  Reply ReportConfig(uint64_t host, std::string_view agent, const ConfigData& config);
  Reply SendProfile(uint64_t host, std::string_view agent, std::string_view profile, std::string_view data);
  Reply List(uint64_t host, std::string_view binSet, std::vector<Agent>* agents, int64_t* expires);
  Reply Put(uint64_t host, const std::vector<Agent>& agents, TextMap* out);
  Reply ListCommands(uint64_t host, std::string_view agent, std::vector<Command>* out);
  Reply UpdateCommand(uint64_t host, std::string_view agent, const Command& cmd);
  Reply SetConfig(uint64_t host, std::string_view agent, const TextMap& config, TextMap* out);
  Reply GetCurrentConfig(uint64_t host, std::string_view agent, TextMap* out);
  Reply SendLog(uint64_t host, std::string_view agent, uint64_t id, std::string text);
  Reply GetStorageValue(uint64_t host, std::string_view agent, std::string_view key, std::string* out);
  Reply SetStorageValue(uint64_t host, std::string_view agent, std::string_view key, std::string data,
                        uint32_t expires);
  Reply DeleteStorageValue(uint64_t host, std::string_view agent, std::string_view key);

 private:
  Client& client_;
};

class HostsService {
 public:
  explicit HostsService(Client& c) : client_(c) {}
  // Filter maps merge in order into one query (a later key wins).
  Reply List(const std::vector<QueryMap>& filters, std::vector<Host>* out);
  Reply ModifyProperties(uint64_t host, const TextMap& properties);
  // Fail with "empty host type", without a request, when hostType is empty.
  Reply GetCredentials(uint64_t host, std::string_view hostType, TextMap* out);
  Reply SetCredentials(uint64_t host, std::string_view hostType, const TextMap& creds);
  Reply ReportVariables(uint64_t host, const TextMap& vars);
  Reply ModifyTags(uint64_t host, const TagsPayload& tags);
  Reply Create(const Host& h, Host* out);
  Reply Delete(uint64_t host);
  Reply RegisterMultiple(const HostAgentsRequest& req, HostAgentsResponse* out);
  Reply GetConfig(uint64_t host, TextMap* out);
  Reply PutConfig(uint64_t host, const TextMap& config);
  Reply SetCluster(uint64_t host, std::string_view name, uint64_t* cluster);

 private:
  Client& client_;
};

class InstallTokensService {
 public:
  explicit InstallTokensService(Client& c) : client_(c) {}
  Reply GetHostID(HostID* out);

 private:
  Client& client_;
};

class EventsService {
 public:
  explicit EventsService(Client& c) : client_(c) {}
  // Sets an empty Group to "system" in the caller's record, then posts it.
  Reply Create(Event& e);

 private:
  Client& client_;
};

class AssertsService {
 public:
  explicit AssertsService(Client& c) : client_(c) {}
  Reply Create(const std::vector<Assert>& asserts);

 private:
  Client& client_;
};

class QueriesService {
 public:
  explicit QueriesService(Client& c) : client_(c) {}
  Reply BulkCreate(const std::vector<Query>& queries);
  Reply AddSamples(const std::vector<QuerySample>& samples);
  Reply Create(const Query& q);
  Reply ListSamples(const SampleFilter& filter, std::vector<QuerySample>* out);
  // `refresh` receives the period in seconds (86400 when the answer names
  // none, 0 when the call fails).
  Reply GetWaitTypeExclusions(const WaitTypeParams& params, std::vector<std::string>* out, int64_t* refresh);
  Reply AddDeadlocks(const std::vector<Deadlock>& deadlocks);

 private:
  Client& client_;
};

class MetricsService {
 public:
  explicit MetricsService(Client& c) : client_(c) {}
  Reply AddSeries(const std::vector<HostMetrics>& series);
  // The bytes of GetSeriesCompressed, sent as they are.
  Reply AddSeriesCompressed(std::string compressed);
  Reply AddSeriesCompressed(const std::vector<HostMetrics>& series) { return AddSeries(series); }
  base::Result<std::string> GetSeriesCompressed(const std::vector<HostMetrics>& series) const;
  base::Result<std::vector<HostMetrics>> UncompressSeries(std::string_view compressed) const;

 private:
  Client& client_;
};

class PingService {
 public:
  explicit PingService(Client& c) : client_(c) {}
  Reply Ping();
  Reply AuthPing();

 private:
  Client& client_;
};

class Client {
 public:
  // Cannot fail. The client counts into the process-wide statistics.
  explicit Client(std::string token);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dry run: every call other than GET and HEAD answers 200 without sending.
  void SetReadOnly(bool v) { readOnly_ = v; }
  bool ReadOnly() const { return readOnly_; }
  void SetCompressionLevel(int64_t level) { compressionLevel_ = level; }
  void SetLog(Logger* log) { log_ = log; }
  const std::string& token() const { return token_; }
  const TextMap& Headers() const { return headers_; }

  Stats GetStats() const;

  // The request engine. `Body` is None, Stream, or a value written as JSON;
  // `Out` is None, StreamWriter, or a value read from the answer's JSON.
  template <class Body = None, class Out = None>
  Reply makeRequest(std::string_view method, std::string_view path, const QueryMap* query, const Body* body,
                    Out* out);

  AgentsService Agents{*this};
  AssertsService Asserts{*this};
  EventsService Events{*this};
  HostsService Hosts{*this};
  MetricsService Metrics{*this};
  PingService Ping{*this};
  QueriesService Queries{*this};
  InstallTokensService Tokens{*this};

 private:
  friend class MetricsService;
  using Decoder = std::function<base::Error(const std::string& body)>;

  Reply Exchange(std::string_view method, std::string_view path, const QueryMap* query, std::optional<Stream> body,
                 const StreamWriter* writer, const Decoder& decode);
  Reply DryRun() const;
  base::Result<std::string> Compress(std::string_view data) const;

  std::unique_ptr<http::Client> http_;
  std::string token_;
  TextMap headers_;
  bool gzipEnabled_ = true;
  std::atomic<int64_t> compressionLevel_{-1};
  std::atomic<bool> readOnly_{false};
  std::atomic<Logger*> log_{nullptr};
  mutable std::mutex statsMux_;
  std::map<std::string, uint64_t> bytesSent_;
  uint64_t requestCount_ = 0;
};

// Sums of every live client's statistics.
Stats GetStats();

// Reads the first JSON value of an answer body; end of input gives code kEndOfInput.
inline constexpr int kEndOfInput = 1;
base::Result<nlohmann::json> DecodeFirstValue(const std::string& body);

template <class Body, class Out>
Reply Client::makeRequest(std::string_view method, std::string_view path, const QueryMap* query, const Body* body,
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
      decode = [out](const std::string& text) -> base::Error {
        auto v = DecodeFirstValue(text);
        if (!v.ok()) return v.error();
        return base::json::Read(v.value(), *out);
      };
    }
  }
  return Exchange(method, path, query, std::move(stream), writer, decode);
}

}  // namespace zq::api_client
