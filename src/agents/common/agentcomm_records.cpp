/*
 * Parses the text of connection records and converts query plans between dynamic stream values and
 * JSON text. A conninfo Value that breaks the five-line form gives an empty Conninfo, not an
 * error. A received plan runs from PlanCodec::Decode through ValueToJson into the recursive
 * WriteJson; Encode and ToValue go back through PlanText. No state is kept between calls.
 */
#include "agents/common/agentcomm_records.h"

#include <cmath>

#include "base/json.h"
#include "base/text.h"

namespace zq::agents::common {

namespace gob = platform::gob;

Conninfo MetricAgentData::DecodeConninfo() const {
  if (Type != MetricAgentDataType::kMetricAgentConninfo) return {};
  std::vector<std::string> parts = base::Split(Value, "\n");
  // A trailing newline makes a sixth, empty part and fails the count. The user and the database
  // may be empty, the connection id may not.
  if (parts.size() != 5 || parts[0].empty()) return {};
  auto query_id = base::ParseUint(parts[3], 10, 64);
  auto time = base::ParseInt(parts[4], 10, 64);
  if (!query_id.ok() || !time.ok() || *time < 0) return {};
  // The time is parsed in 64 bits and only its low 32 are kept, so 4294967297 becomes 1.
  return Conninfo{parts[0], Name, parts[1], parts[2], *query_id, static_cast<uint32_t>(*time)};
}

std::string MetricAgentData::DecodeConninfoHost() const {
  return Type == MetricAgentDataType::kMetricAgentConninfo ? Name : std::string();
}

Conninfo DecodeConninfo(const MetricAgentData* m) { return m ? m->DecodeConninfo() : Conninfo{}; }
std::string DecodeConninfoHost(const MetricAgentData* m) { return m ? m->DecodeConninfoHost() : std::string(); }
bool IsConninfoImportant(const MetricAgentData* m) { return m && m->IsConninfoImportant(); }

// ---- Plan ---------------------------------------------------------------------------

namespace {

void WriteJson(base::json::Writer& w, const gob::Value& v) {
  using K = gob::Value::Kind;
  switch (v.kind()) {
    case K::kNil: w.Null(); break;
    case K::kBool: w.Bool(v.bool_value()); break;
    case K::kInt: w.Int(v.int_value()); break;
    case K::kUint: w.Uint(v.uint_value()); break;
    case K::kFloat: w.Float(v.float_value()); break;
    // The walk goes on after this error and ValueToJson checks it at the end, so one complex
    // number deep in a plan drops the whole text.
    case K::kComplex: w.SetError(base::Error("a complex number has no JSON form")); break;
    case K::kBytes: w.Bytes(v.text()); break;
    case K::kString: w.String(v.text()); break;
    case K::kInterface: WriteJson(w, v.concrete()); break;
    case K::kStruct:
      w.BeginObject();
      for (size_t i = 0; i < v.size(); ++i) {
        w.Key(v.field_name(i));
        WriteJson(w, v.item(i));
      }
      w.EndObject();
      break;
    case K::kSlice:
    case K::kArray:
      w.BeginArray();
      for (size_t i = 0; i < v.size(); ++i) WriteJson(w, v.item(i));
      w.EndArray();
      break;
    case K::kMap:
      w.BeginObject();
      for (size_t i = 0; i < v.size(); ++i) {
        const gob::Value& k = v.key(i);
        // Object keys in JSON are strings, so the integer key 7 becomes "7".
        switch (k.kind()) {
          case K::kString: w.Key(k.text()); break;
          case K::kInt: w.Key(base::ToText(k.int_value())); break;
          case K::kUint: w.Key(base::ToText(k.uint_value())); break;
          default: w.Key(k.String()); break;
        }
        WriteJson(w, v.value(i));
      }
      w.EndObject();
      break;
  }
}

}  // namespace

bool ValueToJson(const gob::Value& v, std::string* out) {
  base::json::Writer w;
  WriteJson(w, v);
  if (!w.error().ok()) return false;
  *out = w.Take();
  return true;
}

base::Error PlanCodec::Decode(gob::DecodeContext& c, gob::TypeId wire, base::json::RawMessage* out) {
  gob::Any any;
  if (auto err = gob::Codec<gob::Any>::Decode(c, wire, &any)) return err;
  out->json.clear();
  if (any.is_nil()) return {};
  const gob::Value& v = any.value();
  // Text is quoted, not parsed: the plan {"id":1} is held as "{\"id\":1}".
  if (v.kind() == gob::Value::Kind::kString || v.kind() == gob::Value::Kind::kBytes) {
    base::json::AppendString(out->json, v.text());
  } else if (!ValueToJson(v, &out->json)) {
    // A value without a JSON form does not fail the decode: the sample still arrives, with an
    // empty plan.
    out->json.clear();
  }
  return {};
}

namespace {

// The text a JSON plan is sent as: the string itself for a JSON string,
// else the JSON text.
std::string PlanText(const base::json::RawMessage& v) {
  // Undoes the quoting of Decode; text that does not parse goes out unchanged.
  auto parsed = base::json::Parse(v.json);
  if (parsed.ok() && parsed->is_string()) return parsed->get<std::string>();
  return v.json;
}

}  // namespace

void PlanCodec::Encode(gob::EncodeContext& c, const base::json::RawMessage& v) {
  c.Interface(gob::Any::String(PlanText(v)));
}

gob::Value PlanCodec::ToValue(const base::json::RawMessage& v) {
  return v.json.empty() ? gob::Value() : gob::Value::Interface("string", gob::Value::String(PlanText(v)));
}

}  // namespace zq::agents::common
