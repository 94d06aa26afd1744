/*
 * Sends a GetLogEvents request and turns its JSON reply into plain structs. The input becomes a
 * JSON object, goes out through CallJson with the descriptor from Service(), and the reply is read
 * leniently: a failed call or a reply that is no object is an error, while members that are absent
 * or of the wrong type are passed over.
 */
#include "platform/aws/logs.h"

namespace zq::platform::aws {
namespace {

// A float such as 5.0 or a quoted number gives none instead of being converted.
std::optional<int64_t> Int(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

const JsonService& LogsClient::Service() {
  static const JsonService svc{"CloudWatch Logs", "logs", "logs", "Logs_20140328", "1.1"};
  return svc;
}

LogsClient::LogsClient(std::shared_ptr<Config> cfg) : cfg_(std::move(cfg)) {}

base::Result<GetLogEventsOutput> LogsClient::GetLogEvents(const GetLogEventsInput& in) {
  nlohmann::json req = {{"logGroupName", in.LogGroupName}, {"logStreamName", in.LogStreamName}};
  if (in.StartTime) req["startTime"] = *in.StartTime;
  if (in.StartFromHead) req["startFromHead"] = *in.StartFromHead;
  if (in.Limit) req["limit"] = *in.Limit;
  auto r = CallJson(*cfg_, Service(), "GetLogEvents", req);
  if (!r.ok()) return r.error();
  if (!r->is_object()) return base::Error("CloudWatch Logs GetLogEvents: reply is not a JSON object");
  GetLogEventsOutput out;
  if (auto t = r->find("nextForwardToken"); t != r->end() && t->is_string()) out.NextForwardToken = *t;
  auto events = r->find("events");
  // Without an events array the list stays empty, and the token read above is still returned.
  if (events == r->end() || !events->is_array()) return out;
  for (const auto& e : *events) {
    if (!e.is_object()) continue;
    OutputLogEvent x;
    if (auto m = e.find("message"); m != e.end() && m->is_string()) x.Message = m->get<std::string>();
    x.Timestamp = Int(e, "timestamp");
    x.IngestionTime = Int(e, "ingestionTime");
    out.Events.push_back(std::move(x));
  }
  return out;
}

}  // namespace zq::platform::aws
