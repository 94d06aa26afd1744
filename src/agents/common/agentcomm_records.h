// The records of the query-capture link and their form on its record stream.
//
// This agent writes MetricAgentData (variable changes and connection records);
// the capture agent writes the service's QuerySample, under its Go field
// names:
//
//   gob::Decoder dec(source);
//   api_client::QuerySample s;
//   base::Error err = dec.Decode(&s);
//
// Plain data; the decoding operations are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "api-client/records.h"
#include "platform/gob/codec.h"

namespace zq::agents::common {

enum class MetricAgentDataType : uint8_t {
  kMetricAgentVariable = 1,  // Name: a server variable; Value: its new value
  kMetricAgentConninfo = 2,  // Name: client ip:port; Value: five lines (below)
};

// A conninfo record's fields.
struct Conninfo {
  std::string conn_id;
  std::string addr;
  std::string user;
  std::string db;
  uint64_t query_id = 0;
  uint32_t time = 0;  // running time in seconds
  bool operator==(const Conninfo&) const = default;
};

// One record from this agent to the capture agent. A conninfo record's Value
// is the connection id, the user, the database ("null_database" when none),
// the query id and the running time in seconds, joined by newlines
// ("%s\n%s\n%s\n%d\n%d").
struct MetricAgentData {
  MetricAgentDataType Type{};
  std::string Name;
  std::string Value;

  // The fields of a well-formed conninfo record; all empty and 0 for a
  // record of another kind or a Value that breaks the form.
  Conninfo DecodeConninfo() const;
  // Name for a conninfo record, "" for any other.
  std::string DecodeConninfoHost() const;
  // Whether the decoded running time is not 0.
  bool IsConninfoImportant() const { return DecodeConninfo().time != 0; }

  bool operator==(const MetricAgentData&) const = default;
};

// The same for an absent record: empty results.
Conninfo DecodeConninfo(const MetricAgentData* m);
std::string DecodeConninfoHost(const MetricAgentData* m);
bool IsConninfoImportant(const MetricAgentData* m);

inline auto GobDescribe(platform::gob::Tag<MetricAgentData>) {
  namespace gob = platform::gob;
  return gob::Struct<MetricAgentData>("MetricAgentData", gob::Field("Type", &MetricAgentData::Type),
                                      gob::Field("Name", &MetricAgentData::Name),
                                      gob::Field("Value", &MetricAgentData::Value));
}

// QuerySample.Plan travels as a Go interface{} value; here it is JSON text.
// A plan that arrives as a string (the plan's text) becomes a JSON string,
// as the agent's own plans are; any other value its JSON form, or none when
// it has none (a NaN). Sending writes a JSON string as a string and other
// JSON text as a string of that text.
struct PlanCodec {
  static constexpr bool kIsStruct = false;
  static platform::gob::TypeId Id(platform::gob::EncodeContext&) { return platform::gob::kInterfaceId; }
  static bool IsZero(const base::json::RawMessage& v) { return v.json.empty(); }
  static void Encode(platform::gob::EncodeContext& c, const base::json::RawMessage& v);
  static base::Error Decode(platform::gob::DecodeContext& c, platform::gob::TypeId wire, base::json::RawMessage* out);
  static platform::gob::Value ToValue(const base::json::RawMessage& v);
};

// A dynamic value in JSON, as Go's encoding/json writes the same Go value;
// false when it has no JSON form.
bool ValueToJson(const platform::gob::Value& v, std::string* out);

}  // namespace zq::agents::common

namespace zq::api_client {

inline auto GobDescribe(platform::gob::Tag<RuleResult>) {
  namespace gob = platform::gob;
  return gob::Struct<RuleResult>("RuleResult", gob::Field("Id", &RuleResult::Id),
                                 gob::Field("Message", &RuleResult::Message));
}

inline auto GobDescribe(platform::gob::Tag<ExplainError>) {
  namespace gob = platform::gob;
  return gob::Struct<ExplainError>("ExplainError", gob::Field("Code", &ExplainError::Code),
                                   gob::Field("CodeStr", &ExplainError::CodeStr),
                                   gob::Field("Message", &ExplainError::Message));
}

inline auto GobDescribe(platform::gob::Tag<QuerySample>) {
  namespace gob = platform::gob;
  using S = QuerySample;
  return gob::Struct<S>(
      "QuerySample", gob::Field("Query", &S::Query), gob::Field("Database", &S::Database),
      gob::Field("User", &S::User), gob::Field("Origin", &S::Origin),
      gob::Field("ApplicationName", &S::ApplicationName), gob::Field("Host", &S::Host), gob::Field("Ts", &S::Ts),
      gob::Field("Latency", &S::Latency), gob::Field("Text", &S::Text), gob::Field("Truncated", &S::Truncated),
      gob::Field("SampleError", &S::SampleError), gob::Field("SampleWarnings", &S::SampleWarnings),
      gob::FieldAs<agents::common::PlanCodec>("Plan", &S::Plan), gob::Field("FailedRules", &S::FailedRules),
      gob::Field("ExplainError", &S::ExplainErr), gob::Field("ConnectionId", &S::ConnectionId),
      gob::Field("Internal", &S::Internal), gob::Field("TextEmptyReason", &S::TextEmptyReason));
}

}  // namespace zq::api_client
