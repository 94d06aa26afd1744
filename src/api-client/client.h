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

#include "api-client/engine.h"
#include "api-client/records.h"

namespace zq::api_client {

inline constexpr std::string_view kApiVersion = "v2";
inline constexpr std::string_view kClientVersion = "v0.2.4";
inline constexpr std::string_view kDefaultApiURI = "https://api.kavrimot.com";

// The service's API base URI, without a trailing "/"; set at start-up.
std::string ApiURI();
void SetApiURI(std::string uri);

struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytesPerKey;
};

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

class Client final : public Engine {
 public:
  // Cannot fail. The client counts into the process-wide statistics.
  explicit Client(std::string token);
  ~Client() override;

  const std::string& token() const { return token_; }
  Stats GetStats() const;

  AgentsService Agents{*this};
  AssertsService Asserts{*this};
  EventsService Events{*this};
  HostsService Hosts{*this};
  MetricsService Metrics{*this};
  PingService Ping{*this};
  QueriesService Queries{*this};
  InstallTokensService Tokens{*this};

 protected:
  void Count(std::string_view path, uint64_t bytes) override;

 private:
  std::string token_;
  mutable std::mutex statsMux_;
  std::map<std::string, uint64_t> bytesSent_;
  uint64_t requestCount_ = 0;
};

// Sums of the statistics of every client the process made, those already
// destroyed included.
Stats GetStats();

}  // namespace zq::api_client
