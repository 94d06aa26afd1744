/*
 * Turns the service's records into JSON and back. On the way out, Engine::makeRequest marshals a
 * body, and the record's WriteJson opens an object, writes its fields in a fixed order and closes
 * it; nested records and lists go through the same field helpers. On the way in, DecodeAnswer
 * parses an answer into a tree, and ReadJson looks fields up by key and stops at the first error.
 * The records share no state. The two directions are tied only by their key strings, so a key
 * changed in one has to change in the other.
 */
#include "api-client/records.h"

namespace zq::api_client {

using json::Field;
using json::FieldAsString;
using json::FieldOmitEmpty;
using json::ReadField;
using json::ReadFieldAsString;

// The object is complete only once EndObject has run, so a new field goes between the two calls.
// Fields come out in call order: moving a line changes the bytes sent, though not what the JSON
// means.
void AgentTaskStatus::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "name", Name);
  Field(w, "status", Status);
  Field(w, "event", Event);
  Field(w, "ts", Ts);
  w.EndObject();
}

// All six keys use Field, so a check-in has the same keys whatever the values: a zero pid still
// goes out, and so does an empty sha.
void AgentStatus::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "pid", Pid);
  Field(w, "version", Version);
  Field(w, "started", Started);
  Field(w, "sha", Sha);
  Field(w, "ts", Ts);
  Field(w, "tasks", Tasks);
  w.EndObject();
}

void AgentFeature::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "name", Name);
  Field(w, "description", Description);
  Field(w, "state", State);
  Field(w, "severity", Severity);
  // The key is shorter than the member name. It is present even when the text is empty, while the
  // attributes map below is left out when it has no entries.
  Field(w, "extra", StateExtra);
  FieldOmitEmpty(w, "attributes", Attributes);
  Field(w, "ts", Ts);
  w.EndObject();
}

// An option without a value, source or sensitive mark becomes {"value":null}. The value key stays
// in place so that a reader can tell an unset option (null) from one set to the empty string ("").
void ConfigElem::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "value", Value);
  FieldOmitEmpty(w, "source", Source);
  FieldOmitEmpty(w, "sensitive", Sensitive);
  w.EndObject();
}

// Elems is a map, so option names become the keys of the inner object: one option port gives
// {"Elems":{"port":{"value":"5432"}}}. The outer key is capitalised, unlike the keys inside the
// elements.
void ConfigData::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "Elems", Elems);
  w.EndObject();
}

// Only displayName, options and credentials can be missing from the text. The other fields go out
// at their defaults too, so a fresh Host writes its id as 0 and its bindings as [].
void Host::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "id", ID);
  Field(w, "uuid", UUID);
  Field(w, "created", Created);
  Field(w, "updated", Updated);
  Field(w, "deleted", Deleted);
  Field(w, "lastSeen", LastSeen);
  Field(w, "parent", Parent);
  Field(w, "cluster", Cluster);
  Field(w, "name", Name);
  FieldOmitEmpty(w, "displayName", DisplayName);
  Field(w, "bindings", Bindings);
  Field(w, "type", Type);
  Field(w, "description", Description);
  Field(w, "status", Status);
  Field(w, "tags", Tags);
  Field(w, "os", Os);
  Field(w, "arch", Arch);
  FieldOmitEmpty(w, "options", Options);
  FieldOmitEmpty(w, "credentials", Credentials);
  Field(w, "discovered", Discovered);
  Field(w, "hidden", Hidden);
  Field(w, "isNameUnique", IsNameUnique);
  w.EndObject();
}

// Returns the error of the first field that fails, with the fields before it already stored. If
// status is malformed, id through description hold new values while tags through isNameUnique keep
// what they had, so use the record only when the result is ok.
base::Error Host::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "id", ID));
  ZQ_RETURN_IF_ERROR(ReadField(j, "uuid", UUID));
  ZQ_RETURN_IF_ERROR(ReadField(j, "created", Created));
  ZQ_RETURN_IF_ERROR(ReadField(j, "updated", Updated));
  ZQ_RETURN_IF_ERROR(ReadField(j, "deleted", Deleted));
  ZQ_RETURN_IF_ERROR(ReadField(j, "lastSeen", LastSeen));
  ZQ_RETURN_IF_ERROR(ReadField(j, "parent", Parent));
  ZQ_RETURN_IF_ERROR(ReadField(j, "cluster", Cluster));
  ZQ_RETURN_IF_ERROR(ReadField(j, "name", Name));
  ZQ_RETURN_IF_ERROR(ReadField(j, "displayName", DisplayName));
  ZQ_RETURN_IF_ERROR(ReadField(j, "bindings", Bindings));
  ZQ_RETURN_IF_ERROR(ReadField(j, "type", Type));
  ZQ_RETURN_IF_ERROR(ReadField(j, "description", Description));
  ZQ_RETURN_IF_ERROR(ReadField(j, "status", Status));
  ZQ_RETURN_IF_ERROR(ReadField(j, "tags", Tags));
  ZQ_RETURN_IF_ERROR(ReadField(j, "os", Os));
  ZQ_RETURN_IF_ERROR(ReadField(j, "arch", Arch));
  ZQ_RETURN_IF_ERROR(ReadField(j, "options", Options));
  ZQ_RETURN_IF_ERROR(ReadField(j, "credentials", Credentials));
  ZQ_RETURN_IF_ERROR(ReadField(j, "discovered", Discovered));
  ZQ_RETURN_IF_ERROR(ReadField(j, "hidden", Hidden));
  // The last read needs no macro, as its outcome is the outcome of the whole method. To add a
  // field after it, first turn this line into a ZQ_RETURN_IF_ERROR line, or the new read is never
  // reached.
  return ReadField(j, "isNameUnique", IsNameUnique);
}

void HostList::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "data", Data);
  w.EndObject();
}

// As an answer, the list is read within the bounds of DecodeAnswer. A 1 MiB body gives 8 * 1 + 8 =
// 16 MiB for the tree and the same again for the records; a list that needs more ends in an error.
base::Error HostList::ReadJson(const nlohmann::json& j) { return ReadField(j, "data", Data); }

void Tag::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "key", Key);
  Field(w, "value", Value);
  w.EndObject();
}

base::Error Tag::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "key", Key));
  return ReadField(j, "value", Value);
}

// Neither key is ever dropped, because null and [] are different values here. With only Removals
// set to {"*"} the text is {"additions":null,"removals":["*"]}.
void TagsPayload::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "additions", Additions);
  Field(w, "removals", Removals);
  w.EndObject();
}

base::Error TagsPayload::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "additions", Additions));
  return ReadField(j, "removals", Removals);
}

// Only config can be missing. The flags are written when false too, so a reader can tell an agent
// that is not running from one whose state was not sent.
void Agent::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "agent", AgentName);
  Field(w, "osHost", OsHost);
  Field(w, "targetHost", TargetHost);
  Field(w, "version", Version);
  Field(w, "currentVersion", CurrentVersion);
  Field(w, "cdnPath", CDNPath);
  Field(w, "checksum", Checksum);
  Field(w, "checksumSha256", ChecksumSha256);
  Field(w, "autoUpgrade", AutoUpgrade);
  Field(w, "isSupervisor", IsSupervisor);
  Field(w, "running", Running);
  Field(w, "enabled", Enabled);
  Field(w, "active", Active);
  Field(w, "needsRestart", NeedsRestart);
  Field(w, "commandsPending", CommandsPending);
  Field(w, "status", Status);
  Field(w, "lastSuccessTs", LastSuccessTs);
  Field(w, "lastErrorTs", LastErrorTs);
  Field(w, "lastErrorDesc", LastErrorDesc);
  Field(w, "lastErrorEvent", LastErrorEvent);
  Field(w, "lastSeen", LastSeen);
  FieldOmitEmpty(w, "config", Config);
  w.EndObject();
}

// Reads the same keys in the same order as WriteJson, so the two can be compared line by line when
// a field is added. A field added only here would be read from an answer but lost when the agent
// is written again.
base::Error Agent::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "agent", AgentName));
  ZQ_RETURN_IF_ERROR(ReadField(j, "osHost", OsHost));
  ZQ_RETURN_IF_ERROR(ReadField(j, "targetHost", TargetHost));
  ZQ_RETURN_IF_ERROR(ReadField(j, "version", Version));
  ZQ_RETURN_IF_ERROR(ReadField(j, "currentVersion", CurrentVersion));
  ZQ_RETURN_IF_ERROR(ReadField(j, "cdnPath", CDNPath));
  ZQ_RETURN_IF_ERROR(ReadField(j, "checksum", Checksum));
  ZQ_RETURN_IF_ERROR(ReadField(j, "checksumSha256", ChecksumSha256));
  ZQ_RETURN_IF_ERROR(ReadField(j, "autoUpgrade", AutoUpgrade));
  ZQ_RETURN_IF_ERROR(ReadField(j, "isSupervisor", IsSupervisor));
  ZQ_RETURN_IF_ERROR(ReadField(j, "running", Running));
  ZQ_RETURN_IF_ERROR(ReadField(j, "enabled", Enabled));
  ZQ_RETURN_IF_ERROR(ReadField(j, "active", Active));
  ZQ_RETURN_IF_ERROR(ReadField(j, "needsRestart", NeedsRestart));
  ZQ_RETURN_IF_ERROR(ReadField(j, "commandsPending", CommandsPending));
  ZQ_RETURN_IF_ERROR(ReadField(j, "status", Status));
  ZQ_RETURN_IF_ERROR(ReadField(j, "lastSuccessTs", LastSuccessTs));
  ZQ_RETURN_IF_ERROR(ReadField(j, "lastErrorTs", LastErrorTs));
  ZQ_RETURN_IF_ERROR(ReadField(j, "lastErrorDesc", LastErrorDesc));
  ZQ_RETURN_IF_ERROR(ReadField(j, "lastErrorEvent", LastErrorEvent));
  ZQ_RETURN_IF_ERROR(ReadField(j, "lastSeen", LastSeen));
  return ReadField(j, "config", Config);
}

// An expires of 0 is left out, so a reader sees no difference between zero and not set. The data
// key stays even for an empty list.
void AgentList::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "data", Data);
  FieldOmitEmpty(w, "expires", Expires);
  w.EndObject();
}

base::Error AgentList::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "data", Data));
  return ReadField(j, "expires", Expires);
}

// The result key is written even when the text is empty, so a command that has no result yet has
// the same shape as one that has.
void Command::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "id", Id);
  Field(w, "command", CommandText);
  Field(w, "result", Result);
  w.EndObject();
}

base::Error Command::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "id", Id));
  ZQ_RETURN_IF_ERROR(ReadField(j, "command", CommandText));
  return ReadField(j, "result", Result);
}

void CommandContainer::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "data", Data);
  w.EndObject();
}

base::Error CommandContainer::ReadJson(const nlohmann::json& j) { return ReadField(j, "data", Data); }

// Both parts are nested whole, as {"host":{...},"agents":[...]}. A change to the keys of Host or
// Agent therefore changes this text as well as that of HostList and AgentList.
void HostAgents::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "host", HostRecord);
  Field(w, "agents", Agents);
  w.EndObject();
}

base::Error HostAgents::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "host", HostRecord));
  return ReadField(j, "agents", Agents);
}

// A parent of 0 is left out here, whereas Host writes its own parent at 0 too. There is no
// ReadJson because this wrapper only goes out.
void HostAgentsRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  FieldOmitEmpty(w, "parent", Parent);
  Field(w, "data", Data);
  w.EndObject();
}

// The code is written even at 0, the description only when it has text: code 200 with no
// description gives {"statusCode":200}.
void Result::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "statusCode", StatusCode);
  FieldOmitEmpty(w, "description", Description);
  w.EndObject();
}

base::Error Result::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "statusCode", StatusCode));
  return ReadField(j, "description", Description);
}

void HostAgentsResponse::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "data", Data);
  Field(w, "results", Results);
  w.EndObject();
}

// The two lists are read one after the other and their lengths are not compared, so code that
// pairs them by index has to check the sizes first. If results fails, data is already filled.
base::Error HostAgentsResponse::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "data", Data));
  return ReadField(j, "results", Results);
}

void HostID::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "id", ID);
  Field(w, "hash", Hash);
  Field(w, "env", Env);
  w.EndObject();
}

base::Error HostID::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "id", ID));
  ZQ_RETURN_IF_ERROR(ReadField(j, "hash", Hash));
  return ReadField(j, "env", Env);
}

void Event::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "start", Start);
  Field(w, "uuid", UUID);
  Field(w, "host", Host);
  Field(w, "type", Type);
  FieldOmitEmpty(w, "category", Category);
  Field(w, "group", Group);
  Field(w, "metric", Metric);
  Field(w, "duration", Duration);
  Field(w, "level", Level);
  Field(w, "score", Score);
  // The 64-bit value goes out in quotes. A reader that keeps JSON numbers as doubles is exact only
  // up to 2^53 = 9007199254740992, so a bare 9007199254740993 would turn into 9007199254740992
  // there.
  FieldAsString(w, "digest", Digest);
  Field(w, "message", Message);
  Field(w, "meta", Meta);
  // From here on a field appears only when it says something: with no action, an alert of 0 and
  // both flags false, the object ends after meta.
  FieldOmitEmpty(w, "action", Action);
  FieldOmitEmpty(w, "alert", Alert);
  FieldOmitEmpty(w, "internal", Internal);
  FieldOmitEmpty(w, "resolved", Resolved);
  w.EndObject();
}

base::Error Event::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "start", Start));
  ZQ_RETURN_IF_ERROR(ReadField(j, "uuid", UUID));
  ZQ_RETURN_IF_ERROR(ReadField(j, "host", Host));
  ZQ_RETURN_IF_ERROR(ReadField(j, "type", Type));
  ZQ_RETURN_IF_ERROR(ReadField(j, "category", Category));
  ZQ_RETURN_IF_ERROR(ReadField(j, "group", Group));
  ZQ_RETURN_IF_ERROR(ReadField(j, "metric", Metric));
  ZQ_RETURN_IF_ERROR(ReadField(j, "duration", Duration));
  ZQ_RETURN_IF_ERROR(ReadField(j, "level", Level));
  ZQ_RETURN_IF_ERROR(ReadField(j, "score", Score));
  // Counterpart of the FieldAsString call in WriteJson. The two have to change together, or an
  // event could not be relied on to read back its own text.
  ZQ_RETURN_IF_ERROR(ReadFieldAsString(j, "digest", Digest));
  ZQ_RETURN_IF_ERROR(ReadField(j, "message", Message));
  ZQ_RETURN_IF_ERROR(ReadField(j, "meta", Meta));
  ZQ_RETURN_IF_ERROR(ReadField(j, "action", Action));
  ZQ_RETURN_IF_ERROR(ReadField(j, "alert", Alert));
  ZQ_RETURN_IF_ERROR(ReadField(j, "internal", Internal));
  return ReadField(j, "resolved", Resolved);
}

void Assert::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "id", ID);
  Field(w, "host", Host);
  Field(w, "assertType", AssertType);
  Field(w, "checkTs", CheckTs);
  Field(w, "lastSeen", LastSeen);
  Field(w, "passed", Passed);
  Field(w, "suppressed", Suppressed);
  Field(w, "userSuppressed", UserSuppressed);
  Field(w, "condition", Condition);
  Field(w, "message", Message);
  Field(w, "severity", Severity);
  // The id and the JSON value are dropped independently, so an assert may carry either, both or
  // neither. When objects is not empty it has to be one complete JSON value, or the whole body
  // stops being valid JSON.
  FieldOmitEmpty(w, "objectsID", ObjectsID);
  FieldOmitEmpty(w, "objects", Objects);
  w.EndObject();
}

// The id is a 64-bit number written in quotes, while digest is text already and needs no such
// treatment. Unset tags stay in the object as null, as in {"id":"42", ... ,"tags":null}.
void Query::WriteJson(json::Writer& w) const {
  w.BeginObject();
  FieldAsString(w, "id", Id);
  Field(w, "created", Created);
  Field(w, "type", Type);
  Field(w, "digest", Digest);
  Field(w, "tags", Tags);
  w.EndObject();
}

base::Error Query::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadFieldAsString(j, "id", Id));
  ZQ_RETURN_IF_ERROR(ReadField(j, "created", Created));
  ZQ_RETURN_IF_ERROR(ReadField(j, "type", Type));
  ZQ_RETURN_IF_ERROR(ReadField(j, "digest", Digest));
  return ReadField(j, "tags", Tags);
}

void RuleResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "id", Id);
  FieldOmitEmpty(w, "message", Message);
  w.EndObject();
}

base::Error RuleResult::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "id", Id));
  return ReadField(j, "message", Message);
}

// The three keys are written whatever they hold. When there is no error to report, it is
// QuerySample that leaves out the whole object.
void ExplainError::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "code", Code);
  Field(w, "codeStr", CodeStr);
  Field(w, "message", Message);
  w.EndObject();
}

base::Error ExplainError::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "code", Code));
  ZQ_RETURN_IF_ERROR(ReadField(j, "codeStr", CodeStr));
  return ReadField(j, "message", Message);
}

// Quotes and escapes the text so that Plan holds a valid JSON value: a"b is stored as "a\"b". An
// empty plan is stored as the two characters "", which is not the same as an empty Plan. The
// argument must not point into Plan.json, since that string is cleared before the argument is
// read.
void QuerySample::SetPlanText(std::string_view plan) {
  // AppendString adds to the end. Without the clear, a second call would leave two JSON strings
  // side by side, which is not one valid value.
  Plan.json.clear();
  json::AppendString(Plan.json, plan);
}

// Internal is neither written here nor read by ReadJson, so a sample that passes through JSON
// loses it. The keys follow no single casing (applicationName, sampleerror, FailedRules), so copy
// their spelling exactly instead of deriving it from the member names.
void QuerySample::WriteJson(json::Writer& w) const {
  w.BeginObject();
  FieldAsString(w, "query", Query);
  Field(w, "db", Database);
  Field(w, "user", User);
  Field(w, "origin", Origin);
  Field(w, "applicationName", ApplicationName);
  Field(w, "host", Host);
  Field(w, "ts", Ts);
  Field(w, "latency", Latency);
  Field(w, "text", Text);
  Field(w, "truncated", Truncated);
  FieldOmitEmpty(w, "sampleerror", SampleError);
  FieldOmitEmpty(w, "samplewarnings", SampleWarnings);
  FieldOmitEmpty(w, "plan", Plan);
  // Unset rules are written as null and an empty list as [], so the two stay distinct for a
  // reader. FieldOmitEmpty would lose the null.
  Field(w, "FailedRules", FailedRules);
  FieldOmitEmpty(w, "explainError", ExplainErr);
  FieldOmitEmpty(w, "connectionId", ConnectionId);
  FieldOmitEmpty(w, "textEmptyReason", TextEmptyReason);
  w.EndObject();
}

// Check the returned error before calling CanExplain. The fields it tests are read before plan, so
// a sample whose plan fails to read may already look fit to explain.
base::Error QuerySample::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadFieldAsString(j, "query", Query));
  ZQ_RETURN_IF_ERROR(ReadField(j, "db", Database));
  ZQ_RETURN_IF_ERROR(ReadField(j, "user", User));
  ZQ_RETURN_IF_ERROR(ReadField(j, "origin", Origin));
  ZQ_RETURN_IF_ERROR(ReadField(j, "applicationName", ApplicationName));
  ZQ_RETURN_IF_ERROR(ReadField(j, "host", Host));
  ZQ_RETURN_IF_ERROR(ReadField(j, "ts", Ts));
  ZQ_RETURN_IF_ERROR(ReadField(j, "latency", Latency));
  ZQ_RETURN_IF_ERROR(ReadField(j, "text", Text));
  ZQ_RETURN_IF_ERROR(ReadField(j, "truncated", Truncated));
  ZQ_RETURN_IF_ERROR(ReadField(j, "sampleerror", SampleError));
  ZQ_RETURN_IF_ERROR(ReadField(j, "samplewarnings", SampleWarnings));
  ZQ_RETURN_IF_ERROR(ReadField(j, "plan", Plan));
  ZQ_RETURN_IF_ERROR(ReadField(j, "FailedRules", FailedRules));
  ZQ_RETURN_IF_ERROR(ReadField(j, "explainError", ExplainErr));
  ZQ_RETURN_IF_ERROR(ReadField(j, "connectionId", ConnectionId));
  return ReadField(j, "textEmptyReason", TextEmptyReason);
}

// The query goes out as a bare number here, while QuerySample writes the same key in quotes. Code
// that reads both has to expect both forms.
void DeadlockSample::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "query", Query);
  Field(w, "text", Text);
  w.EndObject();
}

// An empty queries or samples list drops its key, unlike the tasks of a check-in, which stay as
// []. The details key is kept even when there are no bytes.
void Deadlock::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "id", Id);
  Field(w, "host", Host);
  Field(w, "ts", Ts);
  Field(w, "hostType", HostType);
  FieldOmitEmpty(w, "databaseName", DatabaseName);
  FieldOmitEmpty(w, "databaseVersion", DatabaseVersion);
  Field(w, "details", Details);
  FieldOmitEmpty(w, "queries", Queries);
  FieldOmitEmpty(w, "samples", Samples);
  w.EndObject();
}

// Both keys are capitals and neither is ever dropped, so a point of zeros still has its full
// shape.
void MetricPoint::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "X", X);
  Field(w, "Y", Y);
  w.EndObject();
}

base::Error MetricPoint::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "X", X));
  return ReadField(j, "Y", Y);
}

// The key startts is all lower case although the member is StartTs; ReadJson uses the same
// spelling.
void MetricSeries::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "name", Name);
  Field(w, "startts", StartTs);
  Field(w, "points", Points);
  w.EndObject();
}

base::Error MetricSeries::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "name", Name));
  ZQ_RETURN_IF_ERROR(ReadField(j, "startts", StartTs));
  return ReadField(j, "points", Points);
}

void HostMetrics::WriteJson(json::Writer& w) const {
  w.BeginObject();
  Field(w, "host", Host);
  Field(w, "metrics", Metrics);
  w.EndObject();
}

// One malformed point is enough to fail the whole record: the error passes up from MetricPoint
// through MetricSeries to this method, and series are not skipped one by one.
base::Error HostMetrics::ReadJson(const nlohmann::json& j) {
  ZQ_RETURN_IF_ERROR(ReadField(j, "host", Host));
  return ReadField(j, "metrics", Metrics);
}

base::Error WaitTypeExclusions::ReadJson(const nlohmann::json& j) { return ReadField(j, "data", Data); }

}  // namespace zq::api_client
