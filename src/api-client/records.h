// The records that cross the service link, with their JSON forms.
//
// Members are written in field order under the service's keys; the
// omit-when-empty and as-string marks of each field are in WriteJson. Records
// the agent reads back from answers (or from fault files) also have ReadJson.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zq::api_client {

namespace json = base::json;

// ---- Agents and hosts ------------------------------------------------------

struct AgentTaskStatus {
  // The records declare no constructors, so they can be filled by position in braces. Inserting or
  // reordering members then shifts such values without an error wherever the types still fit; a
  // new member is least disruptive at the end.
  std::string Name;
  std::string Status;
  std::string Event;
  uint32_t Ts = 0;
  void WriteJson(json::Writer& w) const;
};

// The body of a check-in.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks;  // an empty list is written []
  void WriteJson(json::Writer& w) const;
};

struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;
  std::map<std::string, std::string> Attributes;
  uint32_t Ts = 0;
  void WriteJson(json::Writer& w) const;
};

struct ConfigElem {
  std::optional<std::string> Value;  // null when the option has no value
  std::string Source;
  // A mark for the reader only. WriteJson writes Value the same way whether this is true or false.
  bool Sensitive = false;
  void WriteJson(json::Writer& w) const;
};

// As a map it holds each option name once, and iterating it goes in ascending name order, whatever
// order the options were added in.
struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
  void WriteJson(json::Writer& w) const;
};

// The initialisers give a fresh Host zeros and false. Without them a plain local Host would hold
// indeterminate numbers and flags, and WriteJson writes those fields unconditionally. Give any new
// number or flag an initialiser too.
struct Host {
  uint64_t ID = 0;
  std::string UUID;
  uint32_t Created = 0;
  uint32_t Updated = 0;
  uint32_t Deleted = 0;
  uint32_t LastSeen = 0;
  uint64_t Parent = 0;
  uint64_t Cluster = 0;
  std::string Name;
  // Optional so that code can tell no display name from an empty one, which a plain string such as
  // Name cannot express.
  std::optional<std::string> DisplayName;
  std::vector<std::string> Bindings;
  std::string Type;
  std::string Description;
  int64_t Status = 0;
  // Each element is kept as unparsed JSON, so reading a host does not check the shape of its tags.
  // Tag and TagsPayload are the typed forms.
  std::vector<json::RawMessage> Tags;
  std::string Os;
  std::string Arch;
  std::map<std::string, std::string> Options;
  std::map<std::string, std::string> Credentials;
  uint32_t Discovered = 0;
  bool Hidden = false;
  bool IsNameUnique = false;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct HostList {
  std::vector<Host> Data;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct Tag {
  std::string Key;
  std::string Value;
  // Compares key and value exactly, including letter case, so {"env","prod"} and {"Env","prod"}
  // differ. Under C++20 rules this also supplies !=.
  bool operator==(const Tag&) const = default;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct TagsPayload {
  std::optional<std::vector<Tag>> Additions;        // absent: null
  std::optional<std::vector<std::string>> Removals;  // absent: null; {"*"} removes all
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct Agent {
  std::string AgentName;  // key "agent"
  uint64_t OsHost = 0;
  uint64_t TargetHost = 0;
  std::string Version;
  std::string CurrentVersion;
  std::string CDNPath;
  std::string Checksum;
  std::string ChecksumSha256;
  bool AutoUpgrade = false;
  bool IsSupervisor = false;
  bool Running = false;
  bool Enabled = false;
  bool Active = false;
  bool NeedsRestart = false;
  int64_t CommandsPending = 0;
  std::string Status;
  uint32_t LastSuccessTs = 0;
  uint32_t LastErrorTs = 0;
  std::string LastErrorDesc;
  std::string LastErrorEvent;
  uint32_t LastSeen = 0;
  std::map<std::string, std::string> Config;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct AgentList {
  std::vector<Agent> Data;
  // Signed and 64 bits wide, unlike the uint32_t times in Agent, so mind the range when assigning
  // between them.
  int64_t Expires = 0;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct Command {
  uint64_t Id = 0;
  std::string CommandText;  // key "command"
  std::string Result;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct CommandContainer {
  std::vector<Command> Data;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct HostAgents {
  // The member cannot simply be called Host: it would reuse the name of its own type inside the
  // struct, which compilers may reject as changing the meaning of that name.
  Host HostRecord;  // key "host"
  std::vector<Agent> Agents;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct HostAgentsRequest {
  uint64_t Parent = 0;
  std::vector<HostAgents> Data;
  void WriteJson(json::Writer& w) const;
};

struct Result {
  int64_t StatusCode = 0;
  std::string Description;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct HostAgentsResponse {
  std::vector<HostAgents> Data;
  std::vector<Result> Results;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct HostID {
  // Signed, while Host::ID is unsigned. A value above 9223372036854775807 fits there but not here,
  // so check the range before converting.
  int64_t ID = 0;
  std::string Hash;
  uint32_t Env = 0;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

// ---- Events, asserts, queries, metrics -------------------------------------

struct Event {
  uint32_t Start = 0;
  std::string UUID;
  // An id, not a nested record. Within this struct the member hides the type Host, so a field of
  // that type would have to be declared with its qualified name.
  uint64_t Host = 0;
  std::string Type;
  std::string Category;
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  // Uses the full unsigned 64-bit range. It is a number in memory and quoted text in JSON.
  uint64_t Digest = 0;
  std::string Message;
  std::string Meta;
  std::string Action;
  uint32_t Alert = 0;
  bool Internal = false;
  bool Resolved = false;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct Assert {
  uint64_t ID = 0;
  uint64_t Host = 0;
  uint32_t AssertType = 0;
  uint32_t CheckTs = 0;
  uint32_t LastSeen = 0;
  bool Passed = false;
  // A number from 0 to 255, not a flag like Passed. Changing it to bool would fold all non-zero
  // values into one and alter the JSON form.
  uint8_t Suppressed = 0;
  uint32_t UserSuppressed = 0;
  std::string Condition;
  std::string Message;
  std::string Severity;
  uint64_t ObjectsID = 0;
  // Has to be empty or one complete JSON value; nothing in this struct checks it.
  json::RawMessage Objects;
  void WriteJson(json::Writer& w) const;
};

struct Query {
  uint64_t Id = 0;
  uint32_t Created = 0;
  std::string Type;
  std::string Digest;
  std::optional<std::map<std::string, std::vector<std::string>>> Tags;  // null when absent
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct RuleResult {
  std::string Id;
  std::string Message;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

// One captured statement.
struct QuerySample {
  // The number of a query, sent as quoted text. Inside this struct the name hides the record type
  // Query.
  uint64_t Query = 0;
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  double Latency = 0;
  // Has three states: unset, set but empty, and set with bytes. Only the last satisfies
  // CanExplain, which tests that the optional is set before it looks inside.
  std::optional<std::vector<uint8_t>> Text;  // null when absent
  bool Truncated = false;
  std::string SampleError;
  uint32_t SampleWarnings = 0;
  json::RawMessage Plan;  // any JSON value; left out when empty
  std::optional<std::vector<RuleResult>> FailedRules;
  // Named differently from its type because a member called ExplainError would clash with the type
  // name used in its own declaration.
  std::optional<ExplainError> ExplainErr;  // key "explainError"
  std::string ConnectionId;
  std::map<std::string, std::vector<uint8_t>> Internal;  // never written
  std::string TextEmptyReason;

  // Not truncated, no sample error, and a non-empty text.
  bool CanExplain() const { return !Truncated && SampleError.empty() && Text && !Text->empty(); }
  // Stores the plan's text as a JSON string.
  void SetPlanText(std::string_view plan);

  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct DeadlockSample {
  uint64_t Query = 0;
  std::vector<uint8_t> Text;
  void WriteJson(json::Writer& w) const;
};

struct Deadlock {
  uint64_t Id = 0;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  std::string HostType;
  std::string DatabaseName;
  std::string DatabaseVersion;
  std::vector<uint8_t> Details;
  // Kept apart from Samples: nothing here requires a number in this list to have a matching
  // sample, or the reverse.
  std::vector<uint64_t> Queries;
  std::vector<DeadlockSample> Samples;
  void WriteJson(json::Writer& w) const;
};

struct MetricPoint {
  uint32_t X = 0;
  double Y = 0;
  // Compares the double exactly, with no tolerance: 0.1 + 0.2 does not equal 0.3, and a point
  // holding NaN is unequal even to its own copy.
  bool operator==(const MetricPoint&) const = default;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct MetricSeries {
  std::string Name;
  uint32_t StartTs = 0;
  std::vector<MetricPoint> Points;
  // Points are compared in order, so the same points in another order make a different series. The
  // exact comparison of doubles in MetricPoint applies here too.
  bool operator==(const MetricSeries&) const = default;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

struct HostMetrics {
  uint64_t Host = 0;
  std::vector<MetricSeries> Metrics;
  bool operator==(const HostMetrics&) const = default;
  void WriteJson(json::Writer& w) const;
  base::Error ReadJson(const nlohmann::json& j);
};

// Query parameters of ListSamples; never JSON.
struct SampleFilter {
  uint64_t Query = 0;
  // May hold several ids, whereas QueryMap has one value per key, so the ids cannot be added one
  // by one under the same key: a later one would replace or lose to an earlier one.
  std::vector<uint64_t> Hosts;
  uint64_t From = 0;
  uint64_t Until = 0;
  bool NestText = false;
  unsigned Limit = 0;
};

// Has neither WriteJson nor ReadJson: it only groups three texts, and is not itself a JSON body or
// an answer.
struct WaitTypeParams {
  std::string HostType;
  std::string DBName;
  std::string DBVersion;
};

// Read from answers only; with no WriteJson it has no JSON form to send.
struct WaitTypeExclusions {
  std::vector<std::string> Data;
  base::Error ReadJson(const nlohmann::json& j);
};

}  // namespace zq::api_client
