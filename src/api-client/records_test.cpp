/*
 * Pins the JSON form of the API record types: key order, which empty fields are dropped, which go
 * out as null, and how large integers and bytes are encoded. The tests build records in memory and
 * compare the output of json::Marshal with literal text, so a renamed, reordered or newly omitted
 * key fails here. Reading back through json::Unmarshal covers events, hosts and metric series, and
 * one test checks the CanExplain rule without any JSON.
 */
#include "api-client/records.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zq::api_client {
namespace {

TEST(Records, EventAlwaysCarriesItsFixedKeysAndQuotedDigest) {
  Event e;
  e.Start = 100;
  e.UUID = "ab";
  e.Host = 7;
  e.Type = "Agent Startup";
  e.Group = "system";
  e.Level = "info";
  e.Message = "m<1>";
  // An empty Category leaves no key at all, while the equally empty metric and meta stay as "".
  EXPECT_EQ(json::Marshal(e).value(),
            R"({"start":100,"uuid":"ab","host":7,"type":"Agent Startup","group":"system","metric":"",)"
            R"("duration":0,"level":"info","score":0,"digest":"0","message":"m\u003c1\u003e","meta":""})");
  e.Category = "fault";
  // The largest 64-bit value, 2^64-1, has no exact double. As a quoted string it keeps all its
  // digits through a reader that stores JSON numbers as doubles.
  e.Digest = 18446744073709551615ULL;
  e.Score = 0.5;
  auto out = json::Marshal(e).value();
  EXPECT_NE(out.find(R"("type":"Agent Startup","category":"fault","group")"), std::string::npos);
  EXPECT_NE(out.find(R"("digest":"18446744073709551615")"), std::string::npos);
  Event back;
  ASSERT_TRUE(json::Unmarshal(out, back).ok());
  EXPECT_EQ(back.Digest, e.Digest);
  EXPECT_EQ(back.Category, "fault");
  EXPECT_EQ(back.Message, e.Message);
}

TEST(Records, QuerySampleWithAndWithoutPlan) {
  QuerySample s;
  s.Query = 12;
  s.Database = "db";
  s.Host = 3;
  s.Ts = 9;
  s.Latency = 0.25;
  std::string text = "SELECT 1";
  s.Text = std::vector<uint8_t>(text.begin(), text.end());
  // This entry appears in neither expected text below: Internal is not part of the JSON.
  s.Internal["x"] = {1};
  // Text holds bytes and is written as base64, so the 8 bytes of "SELECT 1" become 12 characters
  // with one padding sign.
  EXPECT_EQ(json::Marshal(s).value(),
            R"({"query":"12","db":"db","user":"","origin":"","applicationName":"","host":3,"ts":9,)"
            R"("latency":0.25,"text":"U0VMRUNUIDE=","truncated":false,"FailedRules":null})");
  // The plan goes out as a JSON string with its inner quotes escaped, not as a nested object.
  s.SetPlanText("{\"id\":1}");
  s.ExplainErr = ExplainError{1064, "ER_PARSE_ERROR", "bad"};
  s.TextEmptyReason = "text-empty";
  EXPECT_EQ(json::Marshal(s).value(),
            R"({"query":"12","db":"db","user":"","origin":"","applicationName":"","host":3,"ts":9,)"
            R"("latency":0.25,"text":"U0VMRUNUIDE=","truncated":false,"plan":"{\"id\":1}","FailedRules":null,)"
            R"("explainError":{"code":1064,"codeStr":"ER_PARSE_ERROR","message":"bad"},"textEmptyReason":"text-empty"})");
  QuerySample none;
  EXPECT_NE(json::Marshal(none).value().find(R"("text":null)"), std::string::npos);
}

TEST(Records, CanExplainNeedsWholeTextWithoutError) {
  QuerySample s;
  EXPECT_FALSE(s.CanExplain());
  s.Text = std::vector<uint8_t>{'x'};
  EXPECT_TRUE(s.CanExplain());
  s.Truncated = true;
  EXPECT_FALSE(s.CanExplain());
  // Cleared again so that the last check fails because of SampleError alone.
  s.Truncated = false;
  s.SampleError = "err";
  EXPECT_FALSE(s.CanExplain());
}

TEST(Records, AgentStatusWithNoTasksSendsEmptyList) {
  AgentStatus st{1234, "1.8.432", 10, "abc", 20, {}};
  // An empty task list is [], whereas a TagsPayload list that was never set is null.
  EXPECT_EQ(json::Marshal(st).value(), R"({"pid":1234,"version":"1.8.432","started":10,"sha":"abc","ts":20,"tasks":[]})");
  st.Tasks.push_back({"Status", "OK", "", 20});
  EXPECT_EQ(json::Marshal(st).value(),
            R"({"pid":1234,"version":"1.8.432","started":10,"sha":"abc","ts":20,)"
            R"("tasks":[{"name":"Status","status":"OK","event":"","ts":20}]})");
}

TEST(Records, TagsPayloadKeepsAbsentAndEmptyApart) {
  TagsPayload p;
  p.Additions = std::vector<Tag>{{"k", "v"}};
  EXPECT_EQ(json::Marshal(p).value(), R"({"additions":[{"key":"k","value":"v"}],"removals":null})");
  p.Removals = std::vector<std::string>{"*"};
  EXPECT_EQ(json::Marshal(p).value(), R"({"additions":[{"key":"k","value":"v"}],"removals":["*"]})");
}

TEST(Records, ConfigDataElemsWithNullValueAndOmittedMarks) {
  ConfigData d;
  // Inserted before "a" on purpose: the expected text has the keys in sorted order.
  d.Elems["b"] = {std::string("x"), "cmdline", true};
  d.Elems["a"] = {std::nullopt, "", false};
  EXPECT_EQ(json::Marshal(d).value(),
            R"({"Elems":{"a":{"value":null},"b":{"value":"x","source":"cmdline","sensitive":true}}})");
}

TEST(Records, FeatureAndAssertOmitEmptyFields) {
  AgentFeature f{"explain", "EXPLAIN plans", "Enabled", "Info", "", {}, 5};
  EXPECT_EQ(json::Marshal(f).value(),
            R"({"name":"explain","description":"EXPLAIN plans","state":"Enabled","severity":"Info","extra":"","ts":5})");
  Assert a;
  a.CheckTs = 5;
  a.Condition = "agent.db.connection";
  a.Severity = "warn";
  // Zero numbers and false are kept for an Assert; being empty does not by itself drop a field.
  EXPECT_EQ(json::Marshal(a).value(),
            R"({"id":0,"host":0,"assertType":0,"checkTs":5,"lastSeen":0,"passed":false,"suppressed":0,)"
            R"("userSuppressed":0,"condition":"agent.db.connection","message":"","severity":"warn"})");
}

TEST(Records, NaNFailsBeforeAnythingIsWritten) {
  Event e;
  // JSON has no way to write NaN, so Marshal must return an error.
  e.Score = std::nan("");
  EXPECT_FALSE(json::Marshal(e).ok());
}

TEST(Records, HostsAndSeriesReadBack) {
  HostList list;
  // The unknown key "new" is ignored, and a number and a string may share one tag list.
  ASSERT_TRUE(json::Unmarshal(R"({"data":[{"id":42,"name":"db1","description":"d","tags":[1,"x"],"new":1}]})", list)
                  .ok());
  ASSERT_EQ(list.Data.size(), 1u);
  EXPECT_EQ(list.Data[0].ID, 42u);
  EXPECT_EQ(list.Data[0].Description, "d");
  EXPECT_EQ(list.Data[0].Tags.size(), 2u);
  std::vector<HostMetrics> series{{1, {{"m", 10, {{1, 2.5}}}}}};
  std::vector<HostMetrics> back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(series).value(), back).ok());
  EXPECT_EQ(back, series);
}

}  // namespace
}  // namespace zq::api_client
