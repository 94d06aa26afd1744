// The client of the on-premises security gateway's REST API (HTTPS, JSON
// bodies sent gzip-compressed, version path "v1"). The gateway keeps the
// texts, plans and plan errors of query samples, so the hosted service only
// sees references ("ZQSG:" and the gateway's identifier) to them.
//
//   security_gateway::client::SetApiURI(options.security_gateway);
//   security_gateway::client::Client sg("");
//   SaveSamplesResponse ids;
//   auto r = sg.Queries.SaveSamples(samples, &ids);
//
// Thread safety: after set-up a client is used from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/engine.h"

namespace zq::security_gateway::client {

using api_client::Reply;
namespace json = base::json;

inline constexpr std::string_view kApiVersion = "v1";
inline constexpr std::string_view kClientVersion = "v0.1";
inline constexpr std::string_view kDefaultApiURI = "https://127.0.0.1:1237";

// The gateway's base URI, without a trailing "/"; set at start-up.
std::string ApiURI();
void SetApiURI(std::string uri);

// Text holding raw JSON: written as null when empty, else as the JSON itself
// (compacted; invalid JSON fails the write); read as the member's JSON text.
struct RawJsonString {
  std::string text;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

using SampleID = std::string;

struct QuerySample {
  std::string Text;
  RawJsonString Plan;
  std::string PlanErrMsg;
  std::string ZqSgID;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct SaveSamplesResponse {
  std::vector<SampleID> SampleIds;
  int64_t Known = 0;
  int64_t Queued = 0;
  int64_t Overload = 0;
  base::Error ReadJson(const nlohmann::json& j);
};

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client& c) : client_(c) {}
  // Succeeds only when the answer holds "ZQSG": "OK".
  Reply Ping(api_client::TextMap* out);
  Reply SaveSamples(const std::vector<QuerySample>& samples, SaveSamplesResponse* out);
  Reply GetSamples(const std::vector<SampleID>& ids, std::vector<QuerySample>* out);
  // No sample: nullopt and no error; more than one: an error.
  Reply GetSample(const SampleID& id, std::optional<QuerySample>* out);

 private:
  Client& client_;
};

class Client final : public api_client::Engine {
 public:
  explicit Client(std::string token);

  QueriesService Queries{*this};

 private:
  std::string token_;
};

}  // namespace zq::security_gateway::client
