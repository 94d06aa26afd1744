/*
 * Turns calls about query samples into JSON requests to the gateway. Client hands its Engine base
 * a function for the address and a fixed set of headers; QueriesService builds the paths, lets
 * makeRequest send and decode, and adds its own checks to the Reply. The base URI is one setting
 * for the process, fetched through that function, so it can change after a client is built.
 */
#include "security-gateway/client/client.h"

#include <mutex>

#include "base/text.h"

namespace zq::security_gateway::client {

namespace {

// Never freed, so it stays usable while static objects are destroyed at exit.
api_client::TextSetting& Uri() {
  static auto* uri = new api_client::TextSetting(kDefaultApiURI);
  return *uri;
}

}  // namespace

std::string ApiURI() { return Uri().Get(); }

void SetApiURI(std::string uri) { Uri().Set(std::move(uri)); }

void RawJsonString::WriteJson(json::Writer& w) const {
  // A member needs some value: writing nothing here would leave broken JSON.
  if (text.empty()) {
    w.Null();
  } else {
    w.Raw(text);
  }
}

// A JSON null becomes the text "null", not an empty text; both are written back as null.
base::Error RawJsonString::ReadJson(const nlohmann::json& j) {
  text = j.dump();
  return {};
}

void QuerySample::WriteJson(json::Writer& w) const {
  w.BeginObject();
  json::Field(w, "text", Text);
  json::Field(w, "plan", Plan);
  json::Field(w, "planErrMsg", PlanErrMsg);
  json::FieldOmitEmpty(w, "zqsgId", ZqSgID);
  w.EndObject();
}

base::Error QuerySample::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(json::ReadField(j, "text", Text));
  // A plan may be any kind of JSON, so it is kept as text and not decoded. A missing member leaves
  // Plan as it was.
  if (auto it = j.find("plan"); it != j.end()) Plan.text = it->dump();
  ZQ_RETURN_IF_ERROR(json::ReadField(j, "planErrMsg", PlanErrMsg));
  return json::ReadField(j, "zqsgId", ZqSgID);
}

base::Error SaveSamplesResponse::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(json::ReadField(j, "hashes", SampleIds));
  ZQ_RETURN_IF_ERROR(json::ReadField(j, "known", Known));
  ZQ_RETURN_IF_ERROR(json::ReadField(j, "queued", Queued));
  return json::ReadField(j, "overload", Overload);
}

// The header is built from token before token_ takes it over: bases are initialised ahead of
// members, so the move comes last.
Client::Client(std::string token)
    : Engine(Style{[] { return ApiURI() + "/" + std::string(kApiVersion); }, "sg-client does not follow HTTP redirects",
                   false},
             api_client::TextMap{
                 {"Accept", "application/json"},
                 {"Cache-Control", "no-cache, no-store"},
                 {"Pragma", "no-cache"},
                 {"Authorization", "Bearer " + token},
                 {"User-Agent", "kavrimot-go-sg-client/" + std::string(kClientVersion)},
             }),
      token_(std::move(token)) {}

Reply QueriesService::Ping(api_client::TextMap* out) {
  // Decoded into a local map, so the check works when out is null; out receives the answer even if
  // the check fails.
  api_client::TextMap answer;
  Reply r = client_.makeRequest<api_client::None, api_client::TextMap>("GET", "/queries/ping", nullptr, nullptr,
                                                                        &answer);
  // A request that already failed keeps its own error.
  if (r.ok()) {
    auto it = answer.find("ZQSG");
    if (it == answer.end() || it->second != "OK") r.error = base::Error("unexpected ping response payload");
  }
  if (out) *out = std::move(answer);
  return r;
}

Reply QueriesService::SaveSamples(const std::vector<QuerySample>& samples, SaveSamplesResponse* out) {
  return client_.makeRequest("POST", "/queries/samples", nullptr, &samples, out);
}

// The ids share one path segment: a1 and b2 give /queries/samples/a1,b2.
Reply QueriesService::GetSamples(const std::vector<SampleID>& ids, std::vector<QuerySample>* out) {
  return client_.makeRequest<api_client::None, std::vector<QuerySample>>(
      "GET", "/queries/samples/" + base::Join(ids, ","), nullptr, nullptr, out);
}

Reply QueriesService::GetSample(const SampleID& id, std::optional<QuerySample>* out) {
  std::vector<QuerySample> found;
  Reply r = GetSamples({id}, &found);
  // Reset ahead of the error return, so a failed call does not leave an earlier sample behind.
  if (out) out->reset();
  if (!r.ok()) return r;
  // With several samples none is chosen, and out stays nullopt.
  if (found.size() > 1) {
    r.error = base::Errorf("expected 1 sample and got %d", found.size());
  } else if (found.size() == 1 && out) {
    *out = std::move(found[0]);
  }
  return r;
}

}  // namespace zq::security_gateway::client
