/*
 * Turns calls on the API services into HTTP requests. A method builds a path and perhaps a query,
 * then hands client_.makeRequest a pointer to the typed body and one to the place for the answer;
 * None with a null pointer stands for a missing body or answer. Answers that wrap a list are
 * decoded into a local container and moved out to the caller. Several methods then check the
 * answer and set an error on a Reply whose request had succeeded, so callers must test the Reply
 * before they use the outputs.
 */
#include <cstdlib>

#include "api-client/client.h"
#include "base/codec.h"
#include "base/text.h"

namespace zq::api_client {

namespace {

using base::Sprintf;

// Body for the GET calls that send an empty object rather than no body. It lives at file scope, so
// its address can be handed to any request.
const TextMap kEmptyObject;

std::string HostPath(uint64_t host) { return Sprintf("/hosts/%d", host); }
std::string AgentPath(uint64_t host, std::string_view agent) { return Sprintf("/hosts/%d/agents/%s", host, agent); }

// Built on first use, so it does not depend on the order in which static objects of other files
// are initialized.
const base::Error& ErrEmptyHostType() {
  static const base::Error e("empty host type");
  return e;
}

}  // namespace

// ---- AgentsService ---------------------------------------------------------

Reply AgentsService::CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status) {
  // The template arguments are spelled out because a bare nullptr gives the compiler no type to
  // deduce for the answer.
  return client_.makeRequest<AgentStatus, None>("POST", AgentPath(host, agent) + "/checkin", nullptr, &status,
                                                nullptr);
}

Reply AgentsService::PublishFeatures(uint64_t host, std::string_view agent, const std::vector<AgentFeature>& f) {
  return client_.makeRequest<std::vector<AgentFeature>, None>("POST", AgentPath(host, agent) + "/features", nullptr,
                                                              &f, nullptr);
}

Reply AgentsService::GetConfig(uint64_t host, std::string_view agent, TextMap* out) {
  return client_.makeRequest("GET", AgentPath(host, agent) + "/config", nullptr, &kEmptyObject, out);
}

Reply AgentsService::ReportConfig(uint64_t host, std::string_view agent, const ConfigData& config) {
  // Masking works on a copy, so the caller's configuration keeps its real values.
  ConfigData masked = config;
  for (auto& [name, elem] : masked.Elems) {
    bool secret = elem.Sensitive || name.starts_with("secret-");
    // Null and empty values stay as they are, so the service can still tell an unset secret from a
    // set one. For example, "secret-x" with value "abc" is sent as "secret", but with value "" it
    // is sent as "".
    if (secret && elem.Value && !elem.Value->empty()) elem.Value = "secret";
  }
  // Whatever object the service answers is read and dropped.
  std::map<std::string, nlohmann::json> answer;
  return client_.makeRequest("PUT", AgentPath(host, agent) + "/config/current?version=1", nullptr, &masked,
                             &answer);
}

Reply AgentsService::SendProfile(uint64_t host, std::string_view agent, std::string_view profile,
                                 std::string_view data) {
  // The data goes out as a byte vector and not as a Stream, so unlike SendLog no content type is
  // given here.
  std::vector<uint8_t> bytes(data.begin(), data.end());
  return client_.makeRequest<std::vector<uint8_t>, None>(
      "POST", AgentPath(host, agent) + "/profiles/" + std::string(profile), nullptr, &bytes, nullptr);
}

Reply AgentsService::List(uint64_t host, std::string_view binSet, std::vector<Agent>* agents, int64_t* expires) {
  std::string path = HostPath(host) + "/agents";
  // The query is appended to the path by hand, which is why makeRequest gets a null query below.
  // Without a binSet the path has no query at all.
  if (!binSet.empty()) {
    QueryMap q{{"binSet", std::string(binSet)}};
    path += buildQueryString(&q);
  }
  AgentList list;
  Reply r = client_.makeRequest<None, AgentList>("GET", path, nullptr, nullptr, &list);
  // Both outputs are optional and are overwritten even when the request failed, so their old
  // contents are lost. Moving Data out leaves Expires intact for the next line.
  if (agents) *agents = std::move(list.Data);
  if (expires) *expires = list.Expires;
  return r;
}

Reply AgentsService::Put(uint64_t host, const std::vector<Agent>& agents, TextMap* out) {
  return client_.makeRequest("PUT", HostPath(host) + "/agents", nullptr, &agents, out);
}

Reply AgentsService::ListCommands(uint64_t host, std::string_view agent, std::vector<Command>* out) {
  CommandContainer c;
  Reply r = client_.makeRequest<None, CommandContainer>("GET", AgentPath(host, agent) + "/commands", nullptr,
                                                        nullptr, &c);
  // As in List, the caller's vector is replaced whether or not the request succeeded.
  if (out) *out = std::move(c.Data);
  return r;
}

Reply AgentsService::UpdateCommand(uint64_t host, std::string_view agent, const Command& cmd) {
  // The command's own Id picks the resource, and the whole command is the body, so Id must be set
  // before the call.
  return client_.makeRequest<Command, None>("PUT", AgentPath(host, agent) + Sprintf("/commands/%d", cmd.Id), nullptr,
                                            &cmd, nullptr);
}

Reply AgentsService::SetConfig(uint64_t host, std::string_view agent, const TextMap& config, TextMap* out) {
  return client_.makeRequest("PUT", AgentPath(host, agent) + "/config", nullptr, &config, out);
}

Reply AgentsService::GetCurrentConfig(uint64_t host, std::string_view agent, TextMap* out) {
  return client_.makeRequest("GET", AgentPath(host, agent) + "/config/current", nullptr, &kEmptyObject, out);
}

Reply AgentsService::SendLog(uint64_t host, std::string_view agent, uint64_t id, std::string text) {
  // The text is moved, not copied, into a local Stream that lives until makeRequest returns.
  Stream s{std::move(text), "text/plain", "", true};
  return client_.makeRequest<Stream, None>("POST", AgentPath(host, agent) + Sprintf("/log?id=%d", id), nullptr, &s,
                                           nullptr);
}

Reply AgentsService::GetStorageValue(uint64_t host, std::string_view agent, std::string_view key, std::string* out) {
  // The writer wraps the caller's string, so the value is received as raw bytes of the given
  // content type and not as a JSON record.
  StreamWriter w{out, "application/octet-stream", ""};
  return client_.makeRequest<None, StreamWriter>("GET", AgentPath(host, agent) + "/storage/" + std::string(key),
                                                 nullptr, nullptr, &w);
}

Reply AgentsService::SetStorageValue(uint64_t host, std::string_view agent, std::string_view key, std::string data,
                                     uint32_t expires) {
  Stream s{std::move(data), "application/octet-stream", "", false};
  QueryMap q;
  // Zero means that no expiry is sent; the query map is then passed empty.
  if (expires != 0) q["expires"] = std::to_string(expires);
  return client_.makeRequest<Stream, None>("PUT", AgentPath(host, agent) + "/storage/" + std::string(key), &q, &s,
                                           nullptr);
}

Reply AgentsService::DeleteStorageValue(uint64_t host, std::string_view agent, std::string_view key) {
  return client_.makeRequest<None, None>("DELETE", AgentPath(host, agent) + "/storage/" + std::string(key), nullptr,
                                         nullptr, nullptr);
}

// ---- HostsService ----------------------------------------------------------

Reply HostsService::List(const std::vector<QueryMap>& filters, std::vector<Host>* out) {
  QueryMap q;
  for (const auto& f : filters) {
    // All filters merge into one map, and a later one wins on the same key: {a:1} followed by
    // {a:2} sends a=2.
    for (const auto& [k, v] : f) q[k] = v;
  }
  HostList list;
  Reply r = client_.makeRequest("GET", "/hosts", &q, &kEmptyObject, &list);
  if (out) *out = std::move(list.Data);
  return r;
}

Reply HostsService::ModifyProperties(uint64_t host, const TextMap& properties) {
  return client_.makeRequest<TextMap, None>("PUT", HostPath(host), nullptr, &properties, nullptr);
}

Reply HostsService::GetCredentials(uint64_t host, std::string_view hostType, TextMap* out) {
  // An empty type is refused before any request is made, so this Reply carries an error and no
  // response.
  if (hostType.empty()) return Reply{std::nullopt, ErrEmptyHostType()};
  return client_.makeRequest("GET", HostPath(host) + "/credentials?type=" + std::string(hostType), nullptr,
                             &kEmptyObject, out);
}

Reply HostsService::SetCredentials(uint64_t host, std::string_view hostType, const TextMap& creds) {
  if (hostType.empty()) return Reply{std::nullopt, ErrEmptyHostType()};
  return client_.makeRequest<TextMap, None>("PUT", HostPath(host) + "/credentials?type=" + std::string(hostType),
                                            nullptr, &creds, nullptr);
}

Reply HostsService::ReportVariables(uint64_t host, const TextMap& vars) {
  return client_.makeRequest<TextMap, None>("PUT", HostPath(host) + "/variables", nullptr, &vars, nullptr);
}

Reply HostsService::ModifyTags(uint64_t host, const TagsPayload& tags) {
  // A list in the payload that was never set is sent as null, which differs from sending an empty
  // one.
  return client_.makeRequest<TagsPayload, None>("PUT", HostPath(host) + "/tags", nullptr, &tags, nullptr);
}

Reply HostsService::Create(const Host& h, Host* out) { return client_.makeRequest("POST", "/hosts", nullptr, &h, out); }

Reply HostsService::Delete(uint64_t host) {
  return client_.makeRequest<None, None>("DELETE", HostPath(host), nullptr, nullptr, nullptr);
}

Reply HostsService::RegisterMultiple(const HostAgentsRequest& req, HostAgentsResponse* out) {
  return client_.makeRequest("PUT", "/hosts?multi=true", nullptr, &req, out);
}

Reply HostsService::GetConfig(uint64_t host, TextMap* out) {
  return client_.makeRequest<None, TextMap>("GET", HostPath(host) + "/config", nullptr, nullptr, out);
}

Reply HostsService::PutConfig(uint64_t host, const TextMap& config) {
  return client_.makeRequest<TextMap, None>("PUT", HostPath(host) + "/config", nullptr, &config, nullptr);
}

Reply HostsService::SetCluster(uint64_t host, std::string_view name, uint64_t* cluster) {
  // Cleared first so that every failure below leaves 0 and not a stale id.
  if (cluster) *cluster = 0;
  // Surrounding white space is removed, so " c1 " and "c1" name the same cluster.
  TextMap body{{"name", std::string(base::TrimSpace(name))}};
  nlohmann::json answer;
  Reply r = client_.makeRequest("PUT", HostPath(host) + "/cluster", nullptr, &body, &answer);
  if (!r.ok()) return r;
  // The response must be tested before its status is read, since a Reply can be ok and still have
  // none.
  if (!r.response) {
    r.error = base::Error("no payload");
  } else if (r.response->StatusCode != 200) {
    r.error = base::Error("unexpected http status");
  } else {
    // The answer must be an object with a non-negative number: {"cluster":7} gives 7, while
    // {"cluster":-1}, {"cluster":"7"} and an answer that stayed null are errors.
    auto it = answer.is_object() ? answer.find("cluster") : answer.end();
    // An unsigned integer is taken directly, which keeps all 64 bits; other numbers go through a
    // double and lose their fraction, so 7.5 gives 7.
    if (!answer.is_object() || it == answer.end() || !it->is_number() || it->get<double>() < 0) {
      r.error = base::Error("cluster field invalid or not present");
    } else if (cluster) {
      *cluster = it->is_number_unsigned() ? it->get<uint64_t>() : static_cast<uint64_t>(it->get<double>());
    }
  }
  return r;
}

// ---- InstallTokensService --------------------------------------------------

Reply InstallTokensService::GetHostID(HostID* out) {
  // Decoding starts from a copy of the caller's value. The copy is written back before the checks,
  // so the caller sees the fields even when they are rejected.
  HostID id = out ? *out : HostID{};
  Reply r = client_.makeRequest<None, HostID>("GET", "/installtokens", nullptr, nullptr, &id);
  if (out) *out = id;
  if (!r.ok()) return r;
  // The first failed check decides the error. With token "T", Hash "T" and ID 5 fail the second
  // check; Hash "H" with ID 5 passes it and then needs a nonzero Env.
  if (id.Hash.empty()) {
    r.error = base::Error("invalid API response: blank Hash");
  } else if (id.Hash == client_.token() && id.ID != 0) {
    r.error = base::Error("invalid API response: expected ID=0 for invariant token");
  } else if (id.Env == 0) {
    r.error = base::Error("invalid API response: expected Env>0");
  }
  return r;
}

// ---- Events, asserts, queries ----------------------------------------------

Reply EventsService::Create(Event& e) {
  // The event is taken by non-const reference, so the caller's own object keeps this default after
  // the call.
  if (e.Group.empty()) e.Group = "system";
  return client_.makeRequest<Event, None>("POST", "/events", nullptr, &e, nullptr);
}

Reply AssertsService::Create(const std::vector<Assert>& asserts) {
  return client_.makeRequest<std::vector<Assert>, None>("POST", "/asserts/asserts", nullptr, &asserts, nullptr);
}

Reply QueriesService::BulkCreate(const std::vector<Query>& queries) {
  // The batch is one request, and an empty list is still sent. Create below posts a single query
  // to the same path.
  return client_.makeRequest<std::vector<Query>, None>("PUT", "/queries", nullptr, &queries, nullptr);
}

Reply QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  return client_.makeRequest<std::vector<QuerySample>, None>("POST", "/queries/samples", nullptr, &samples, nullptr);
}

Reply QueriesService::Create(const Query& q) {
  return client_.makeRequest<Query, None>("POST", "/queries", nullptr, &q, nullptr);
}

Reply QueriesService::ListSamples(const SampleFilter& f, std::vector<QuerySample>* out) {
  QueryMap q;
  // The query id, hosts and both time bounds are set even when they are zero or empty; nest and
  // limit are added only when asked for.
  q["query"] = std::to_string(f.Query);
  std::vector<std::string> hosts;
  for (uint64_t h : f.Hosts) hosts.push_back(std::to_string(h));
  // Several hosts share one parameter: 3 and 7 become "3,7".
  q["host"] = base::Join(hosts, ",");
  q["from"] = std::to_string(f.From);
  q["until"] = std::to_string(f.Until);
  if (f.NestText) q["nest"] = "text";
  if (f.Limit != 0) q["limit"] = std::to_string(f.Limit);
  return client_.makeRequest<None, std::vector<QuerySample>>("GET", "/queries/samples", &q, nullptr, out);
}

Reply QueriesService::GetWaitTypeExclusions(const WaitTypeParams& p, std::vector<std::string>* out,
                                            int64_t* refresh) {
  QueryMap q{{"hostType", p.HostType}, {"dbName", p.DBName}, {"dbVersion", p.DBVersion}};
  WaitTypeExclusions ex;
  Reply r = client_.makeRequest<None, WaitTypeExclusions>("GET", "/queries/waits/exclusions", &q, nullptr, &ex);
  if (out) *out = std::move(ex.Data);
  // Stays 0 when the request fails, so the caller can tell that no refresh period was learned.
  int64_t period = 0;
  if (r.ok()) {
    // The default for a successful request, kept unless the header holds a usable value.
    // "max-age=600" gives 600, since the prefix is 8 characters long; "max-age=0", "max-age=x" or
    // a missing header leave 86400.
    period = 86400;
    auto field = r.response ? r.response->Get("X-ZQ-Wait-Exclusion-Refresh") : std::nullopt;
    if (field && field->starts_with("max-age=")) {
      auto n = base::ParseInt(field->substr(8), 10, 64);
      if (n.ok() && n.value() >= 1) period = n.value();
    }
  }
  if (refresh) *refresh = period;
  return r;
}

Reply QueriesService::AddDeadlocks(const std::vector<Deadlock>& deadlocks) {
  return client_.makeRequest<std::vector<Deadlock>, None>("PUT", "/queries/deadlocks", nullptr, &deadlocks, nullptr);
}

// ---- Metrics and ping ------------------------------------------------------

Reply MetricsService::AddSeries(const std::vector<HostMetrics>& series) {
  return client_.makeRequest<std::vector<HostMetrics>, None>("POST", "/metrics/series", nullptr, &series, nullptr);
}

Reply MetricsService::AddSeriesCompressed(std::string compressed) {
  // Posts to the same path as AddSeries but marks the body as gzip-encoded JSON, so the caller
  // must pass bytes that are already compressed.
  Stream s{std::move(compressed), "application/json", "gzip", false};
  return client_.makeRequest<Stream, None>("POST", "/metrics/series", nullptr, &s, nullptr);
}

base::Result<std::string> MetricsService::GetSeriesCompressed(const std::vector<HostMetrics>& series) const {
  auto text = base::json::Marshal(series);
  // A series that cannot be written as JSON ends here, before anything is compressed. No request
  // is made in this method.
  if (!text.ok()) return text.error();
  return client_.Compress(text.value());
}

base::Result<std::vector<HostMetrics>> MetricsService::UncompressSeries(std::string_view compressed) const {
  auto plain = base::GzipDecompress(compressed);
  // Both failure paths return an empty list beside the error, so a partly decoded series never
  // reaches the caller.
  if (!plain.ok()) return base::Result<std::vector<HostMetrics>>(std::vector<HostMetrics>{}, plain.error());
  std::vector<HostMetrics> out;
  if (auto e = base::json::Unmarshal(plain.value(), out)) return base::Result<std::vector<HostMetrics>>({}, e);
  return out;
}

Reply PingService::Ping() {
  Reply r = client_.makeRequest<None, None>("HEAD", "/ping", nullptr, nullptr, nullptr);
  // Any status other than 200 becomes an error, even another success code such as 204. An error
  // already set by the request is left as it is.
  if (r.ok() && r.response && r.response->StatusCode != 200) {
    r.error = base::Error("HTTP Status Code: " + r.response->Status);
  }
  return r;
}

Reply PingService::AuthPing() {
  // Differs from Ping only in the auth=1 query; the status rule is the same.
  Reply r = client_.makeRequest<None, None>("HEAD", "/ping?auth=1", nullptr, nullptr, nullptr);
  if (r.ok() && r.response && r.response->StatusCode != 200) {
    r.error = base::Error("HTTP Status Code: " + r.response->Status);
  }
  return r;
}

}  // namespace zq::api_client
