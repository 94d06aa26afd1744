/*
 * Runs the start-up probes against recorded answers and against a MariaDB server whose consumers
 * and slow-log settings are really changed. The Probes fixture connects a ProbeDb to the recorded
 * db and to a fake exec that notes each statement and returns execAnswer; the tests compare return
 * values with log lines, drained events, feature entries and check-in tasks. Most table tests call
 * SetUp again for each case, so that one case's state does not reach the next. ProbesLive reuses
 * the fixture, replaces the ProbeDb with one on a pool, and restores the server's settings in
 * TearDown.
 */
#include "agents/zq-mysql-metrics/probes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/features/features.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "agents/zq-mysql-metrics/features.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/slowlog.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "agents/zq-mysql-metrics/probes_test_util.h"
#include "agents/zq-mysql-metrics/test_util.h"
#include "log/log.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/mariadb/mariadb.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using tests::Cell;
using tests::Recorded;

// One row with one column. The column's name does not matter, since readText takes column 0.
Recorded one(Cell v) { return tests::Table({"v"}, {{std::move(v)}}); }
// A query that succeeds without a row. readText turns it into the no-rows error, which the probes
// treat differently from a failed query such as denied().
Recorded none() { return tests::Table({"v"}, {}); }
// The sample failure for any read that is refused. Its text names setup_consumers even where a
// case uses it for another table or a variable.
base::Error denied() {
  return tests::ServerError(1142, "42000", "SELECT command denied to user 'u'@'localhost' for table 'setup_consumers'");
}

// SetUp may run several times within one test. It clears execs but leaves events and execAnswer
// alone, so a table test drains the queue in each case and sets its own answer where the answer
// matters.
class Probes : public ::testing::Test {
 protected:
  void SetUp() override {
    features::ResetForTest();
    checkin::ResetForTest();
    ASSERT_FALSE(ParseOptions({"-enable-perf-schema"}));
    // While this is false, perfSchemaSamplesEnabled does not take its early return, whatever the
    // other arguments are.
    metricagent::disableSampling = false;
    metricagent::dynSampleText = false;
    applyOptions();
    initFeatures(nullptr);
    rec->Reset();
    execs.clear();
    // probe shares rec, so answers recorded later in a test still reach it.
    probe.db = rec;
    // Reads execAnswer when called, not when created, so a test can set the answer after SetUp. A
    // statement is noted in execs even when its answer is an error.
    probe.exec = [this](std::string_view sql) -> base::Result<uint64_t> {
      execs.emplace_back(sql);
      return execAnswer;
    };
  }
  // The flag is global to the process, so the test that turns sampling off must not leave it on
  // for the tests that follow.
  void TearDown() override { metricagent::disableSampling = false; }

  // Returns a copy, or an entry with empty fields when the name is not found; a missing feature
  // then shows up as a wrong State.
  api_client::AgentFeature feature(const std::string& name) {
    for (const auto& f : features::ListForTest())
      if (f.Name == name) return f;
    return {};
  }
  // Empties the queue without waiting, so a second call in the same test sees only the events sent
  // since the first.
  std::vector<api_client::Event> drained() {
    std::vector<api_client::Event> out;
    while (auto e = events.TryReceive()) out.push_back(*e);
    return out;
  }

  std::shared_ptr<tests::RecordedDb> rec = std::make_shared<tests::RecordedDb>();
  ProbeDb probe;
  EventsQueue events{kEventsCapacity};
  std::vector<std::string> execs;
  // One changed row, the answer that makes consumerSwitch ask for a second look.
  base::Result<uint64_t> execAnswer = uint64_t{1};
};

// A count of 0 is enough for the func table but not for the session variables, as the first two
// cases show. In the third case both reads fail, and both halves are false.
TEST_F(Probes, SchemasCheckNeedsOnlyAReadableFuncTableButSessionVariablesRows) {
  struct Case {
    const char* name;
    Recorded func, vars;
    bool wantFunc, wantVars;
  } cases[] = {
      {"both readable, no functions", one("0"), one("600"), true, true},
      {"no session variables", one("3"), one("0"), true, false},
      {"MySQL 5.7 with show_compatibility_56 off",
       tests::Failure(denied()),
       tests::Failure(tests::ServerError(3167, "HY000",
                                         "The 'INFORMATION_SCHEMA.SESSION_VARIABLES' feature is disabled; see the "
                                         "documentation for 'show_compatibility_56'")),
       false, false},
  };
  for (auto& c : cases) {
    rec->Reset();
    // Answer is for statements sent with the marker and AnswerPlain for those sent without it, so
    // the choice made here also checks the probe's prefix.
    rec->Answer("SELECT COUNT(*) FROM `mysql`.`func`", c.func);
    rec->Answer("SELECT COUNT(*) FROM `information_schema`.`SESSION_VARIABLES`", c.vars);
    auto [func, vars] = schemasCheck(probe);
    EXPECT_EQ(func, c.wantFunc) << c.name;
    EXPECT_EQ(vars, c.wantVars) << c.name;
  }
}

// The reason repeats the value in the server's spelling, so OFF and off give different texts. An
// empty want means no error, since the text of an empty error is empty.
TEST_F(Probes, PerfSchemaEnabledNamesTheReason) {
  struct Case {
    Recorded value, count;
    std::string want{};
  } cases[] = {
      {one("OFF"), one("12"), "PERFORMANCE_SCHEMA metrics not available: performance_schema = OFF"},
      {one("off"), one("12"), "PERFORMANCE_SCHEMA metrics not available: performance_schema = off"},
      {one("0"), one("12"), "PERFORMANCE_SCHEMA metrics not available: performance_schema = 0"},
      {one("ON"), one("12"), ""},
      {one("1"), one("12"), ""},
      {one("1"), tests::Failure(denied()),
       "PERFORMANCE_SCHEMA metrics not available, cannot access setup_consumers: " + denied().text()},
      {tests::Failure(denied()), one("12"), "Error reading mysql performance_schema status: " + denied().text()},
  };
  for (auto& c : cases) {
    rec->Reset();
    // Both answers are set in each case, although the probe stops before the count when the
    // variable is off or cannot be read.
    rec->AnswerPlain(kPerfSchema, {c.value});
    rec->AnswerPlain(kConsumersCount, {c.count});
    EXPECT_EQ(perfSchemaEnabled(probe).text(), c.want);
  }
}

// A failure must show the same text in the log line, the event and the feature entry. The forced
// cases vary what the UPDATE answers: 1 row leads to a second look, while 0 rows or an error ends
// in the not-enabled report.
TEST_F(Probes, DigestProbeReportsWhatIsMissing) {
  struct Case {
    const char* name;
    // The answers to the consumer SELECT in the order they are asked for. A second one is needed
    // only where the probe looks again, as with NO and then YES.
    std::vector<Recorded> consumer;
    Recorded row;
    bool force;
    base::Result<uint64_t> exec;
    bool want;
    std::string message;  // of the log line, event and feature; "" for none
    size_t execs;
  } cases[] = {
      {"usable", {one("YES")}, one("YES"), false, uint64_t{0}, true, "", 0},
      {"no consumer row", {none()}, one("YES"), false, uint64_t{0}, false, "statements_digest consumer not available", 0},
      {"read error", {tests::Failure(denied())}, one("YES"), false, uint64_t{0}, false,
       "Error reading statements_digest status: " + denied().text(), 0},
      {"empty digest table", {one("YES")}, none(), false, uint64_t{0}, false,
       "mysql_upgrade needed? Error reading P_S.events_statements_summary_by_digest: sql: no rows in result set", 0},
      {"small letters are not enabled", {one("yes")}, one("YES"), false, uint64_t{0}, false,
       "statements_digest consumer not enabled", 0},
      {"forced, one row changed", {one("NO"), one("YES")}, one("YES"), true, uint64_t{1}, true, "", 1},
      {"forced, no row changed", {one("NO")}, one("YES"), true, uint64_t{0}, false,
       "statements_digest consumer not enabled", 1},
      {"forced, the switch fails", {one("NO")}, one("YES"), true, base::Result<uint64_t>(denied()), false,
       "statements_digest consumer not enabled", 1},
  };
  for (auto& c : cases) {
    // The framework has already called SetUp once for the test. Calling it again gives each case
    // fresh features, options and execs.
    SetUp();
    rec->AnswerPlain(kDigestConsumer, c.consumer);
    rec->AnswerPlain(kDigestRow, {c.row});
    execAnswer = c.exec;
    // Lives for one pass of the loop, so the count below covers this case's lines alone.
    tests::LogCapture logs(log::kInfo, true);
    EXPECT_EQ(perfSchemaDigestsEnabled(probe, c.force, events), c.want) << c.name;
    ASSERT_EQ(execs.size(), c.execs) << c.name;
    // The digest switch is compared without a marker, unlike the sample switch further down.
    if (c.execs) {
      EXPECT_EQ(execs[0], kDigestSwitch) << c.name;
    }
    std::vector<api_client::Event> got = drained();
    if (c.message.empty()) {
      EXPECT_TRUE(got.empty()) << c.name;
      // On success the probe does not touch the feature entry, so there is nothing more to
      // compare.
      continue;
    }
    // A count of exactly 1 also fails when a message is logged twice, for example by a rerun and
    // by the call that started it.
    EXPECT_EQ(logs.Count("[WARN] " + c.message), 1u) << c.name << "\n" << logs.Text();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Type, "Query Metrics Unavailable");
    EXPECT_EQ(got[0].Level, "warn");
    EXPECT_EQ(got[0].Message, c.message);
    // The identifier's value is not fixed, so only its presence is checked.
    EXPECT_FALSE(got[0].UUID.empty());
    api_client::AgentFeature f = feature("Query Metrics");
    EXPECT_EQ(f.State, "SetupRequired") << c.name;
    EXPECT_EQ(f.Severity, "error") << c.name;
    EXPECT_EQ(f.StateExtra, c.message) << c.name;
  }
}

// Covers the three outcomes of consumerSwitch by their log lines, whatever the probe itself
// returns.
TEST_F(Probes, DigestSwitchLogsItsOutcome) {
  struct Case {
    base::Result<uint64_t> exec;
    std::string line{};
  } cases[] = {
      {uint64_t{1}, "[INFO] enabled digest consumer"},
      {uint64_t{0}, "[INFO] digest consumer already enabled"},
      {base::Result<uint64_t>(denied()), "[WARN] error trying to enable digest consumer: " + denied().text()},
  };
  for (auto& c : cases) {
    SetUp();
    // The first answer, NO, leads the probe to the switch. YES is read only in the case with one
    // changed row, the one that looks again.
    rec->AnswerPlain(kDigestConsumer, {one("NO"), one("YES")});
    rec->AnswerPlain(kDigestRow, {one("YES")});
    execAnswer = c.exec;
    tests::LogCapture logs(log::kInfo, true);
    perfSchemaDigestsEnabled(probe, true, events);
    EXPECT_EQ(logs.Count(c.line), 1u) << logs.Text();
  }
}

// One case for the sample probe: the answers it may ask for, its arguments and what it should
// report. The defaults let a case name only the fields that matter to it.
struct SamplesCase {
  const char* name = "";
  // In the order the probe may ask: the history_long consumer, a row of its table, the current
  // consumer and the history consumer. The fallback asks for the current consumer with the same
  // SELECT, so q3 serves both paths.
  std::vector<Recorded> q1{}, q2{}, q3{}, q4{};
  bool force = false;
  bool forMetrics = false;
  // Copied to enablePsAltSamples. When false, the probe reports its first reason and does not ask
  // for the history consumer.
  bool alt = true;
  std::string want{};
  std::string state{};      // of "Query Samples"
  std::string extra{};      // its extra text
  std::string line{};       // the final log line ("[WARN] ..."), "" for none
  std::string event{};      // the event's message, "" for none
  size_t execs = 0;
};

// Cases also give answers that the probe never asks for. Without a history_long consumer row it
// stops after q1, so the YES in q2 to q4 shows that nothing later changes the result.
TEST_F(Probes, SamplesProbeChoosesTheTableOrSaysWhy) {
  // The text readText gives for an empty result; it becomes part of the message when the current
  // consumer has no row.
  const std::string noRows = "sql: no rows in result set";
  SamplesCase cases[] = {
      {.name = "history_long usable",
       .q1 = {one("YES")}, .q2 = {one("YES")}, .q3 = {one("YES")}, .q4 = {one("YES")},
       .want = kSamplesTableHistoryLong, .state = "Ok"},
      {.name = "the alternative table",
       .q1 = {one("NO")}, .q2 = {one("YES")}, .q3 = {one("YES")}, .q4 = {one("YES")},
       .want = kSamplesTableHistory, .state = "Ok"},
      {.name = "no alternative, samples only",
       .q1 = {one("NO")}, .q2 = {one("YES")}, .q3 = {one("YES")}, .q4 = {one("YES")}, .alt = false,
       .state = "SetupRequired", .extra = "events_statements_history_long consumer not enabled",
       .line = "[WARN] events_statements_history_long consumer not enabled ENABLED='NO'",
       .event = "events_statements_history_long consumer not enabled"},
      {.name = "no alternative, for metrics",
       .q1 = {one("NO")}, .q2 = {one("YES")}, .q3 = {one("YES")}, .q4 = {one("YES")}, .forMetrics = true,
       .alt = false, .state = "SetupRequired", .extra = "events_statements_history_long consumer not enabled",
       .line = "[INFO] events_statements_history_long consumer not enabled ENABLED='NO'"},
      {.name = "empty history table, history consumer off",
       .q1 = {one("YES")}, .q2 = {none()}, .q3 = {one("YES")}, .q4 = {one("NO")},
       .state = "SetupRequired",
       // A feature's text changes only together with its state.
       .extra = "P_S.events_statements_history_long has 0 rows. Consumer disabled?",
       .line = "[WARN] P_S.events_statements_history_long has 0 rows. Consumer disabled?; events_statements_history "
               "consumer not enabled ENABLED='NO'",
       .event = "P_S.events_statements_history_long has 0 rows. Consumer disabled?; events_statements_history "
                "consumer not enabled"},
      {.name = "both consumers off",
       .q1 = {one("NO")}, .q2 = {one("YES")}, .q3 = {one("YES")}, .q4 = {one("NO")},
       .state = "SetupRequired",
       .extra = "events_statements_history_long consumer not enabled",
       .line = "[WARN] events_statements_history_long consumer not enabled; events_statements_history consumer not "
               "enabled ENABLED='NO'; ENABLED='NO'",
       .event = "events_statements_history_long consumer not enabled; events_statements_history consumer not enabled"},
      {.name = "no history_long consumer row",
       .q1 = {none()}, .q2 = {one("YES")}, .q3 = {one("YES")}, .q4 = {one("YES")},
       .state = "Unsupported", .line = "[WARN] events_statements_history_long consumer not available"},
      {.name = "no history consumer row",
       .q1 = {one("NO")}, .q2 = {one("YES")}, .q3 = {one("YES")}, .q4 = {none()},
       .state = "Unsupported", .line = "[WARN] events_statements_history consumer not available"},
      {.name = "consumers unreadable",
       .q1 = {tests::Failure(denied())}, .q2 = {one("YES")}, .q3 = {one("YES")}, .q4 = {one("YES")},
       .state = "SetupRequired",
       .extra = "error trying to SELECT from performance_schema.setup_consumers: " + denied().text(),
       .line = "[WARN] error trying to SELECT from performance_schema.setup_consumers: " + denied().text(),
       .event = "error trying to SELECT from performance_schema.setup_consumers: " + denied().text()},
      // The current consumer's failure branches carry each other's texts.
      {.name = "no current consumer row",
       .q1 = {one("YES")}, .q2 = {one("YES")}, .q3 = {none()}, .q4 = {one("YES")},
       .state = "TemporaryFailure",
       .extra = "error trying to SELECT from performance_schema.setup_consumers: " + noRows,
       .line = "[WARN] error trying to SELECT from performance_schema.setup_consumers: " + noRows,
       .event = "error trying to SELECT from performance_schema.setup_consumers: " + noRows},
      {.name = "current consumer unreadable",
       .q1 = {one("YES")}, .q2 = {one("YES")}, .q3 = {tests::Failure(denied())}, .q4 = {one("YES")},
       .state = "Unsupported", .extra = "",
       .line = "[WARN] events_statements_current consumer not available: " + denied().text(),
       .event = "events_statements_current consumer not available: " + denied().text()},
      {.name = "current consumer off, no alternative after it",
       .q1 = {one("YES")}, .q2 = {one("YES")}, .q3 = {one("NO")}, .q4 = {one("YES")},
       .state = "SetupRequired", .extra = "events_statements_current consumer not enabled",
       .line = "[WARN] events_statements_current consumer not enabled ENABLED='NO'",
       .event = "events_statements_current consumer not enabled"},
      {.name = "forced: one UPDATE, then looked at again",
       .q1 = {one("NO"), one("YES")}, .q2 = {one("YES")}, .q3 = {one("YES")}, .q4 = {one("YES")}, .force = true,
       .want = kSamplesTableHistoryLong, .state = "Ok", .execs = 1},
  };
  for (auto& c : cases) {
    SetUp();
    // Set after SetUp has parsed and applied the options, so that the case's own value is the one
    // in force.
    enablePsAltSamples = c.alt;
    // Gives the answers one after another. In the forced case q1 is NO on the first look and YES
    // on the second, after the UPDATE.
    rec->AnswerInTurn(kQ1, c.q1);
    rec->AnswerInTurn(kQ2, c.q2);
    rec->AnswerInTurn(kQ3, c.q3);
    rec->AnswerInTurn(kQ4, c.q4);
    tests::LogCapture logs(log::kInfo, true);
    EXPECT_EQ(perfSchemaSamplesEnabled(probe, c.force, c.forMetrics, events), c.want) << c.name;
    api_client::AgentFeature f = feature("Query Samples");
    EXPECT_EQ(f.State, c.state) << c.name;
    // An empty extra is compared only for Unsupported, where the probe passes an empty text
    // itself. For the other states an empty extra means that the case does not check it.
    if (!c.extra.empty() || c.state == "Unsupported") {
      EXPECT_EQ(f.StateExtra, c.extra) << c.name;
    }
    if (!c.line.empty()) {
      // The expected line includes the level, so this also pins INFO for a probe made for metrics
      // and WARN for one made for samples.
      EXPECT_EQ(logs.Count(c.line), 1u) << c.name << "\n" << logs.Text();
    }
    std::vector<api_client::Event> got = drained();
    // No event is expected when a table is found, when the probe serves metrics, or when the
    // history_long or history consumer has no row. The last two still log a line.
    if (c.event.empty()) {
      EXPECT_TRUE(got.empty()) << c.name;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].Type, "Query Samples Unavailable");
      EXPECT_EQ(got[0].Level, "warn");
      // The event's message is without the ENABLED values that end the log line.
      EXPECT_EQ(got[0].Message, c.event) << c.name;
    }
    ASSERT_EQ(execs.size(), c.execs) << c.name;
    if (c.execs) {
      // This switch goes out with the marker in front, and one statement turns on both consumers.
      EXPECT_EQ(execs[0], metricagent::Marker() + kSampleSwitch);
    }
  }
}

// The early return needs sampling off, no dynamic sample text and forMetrics false. The second
// half of the test changes only forMetrics among these and gets a table.
TEST_F(Probes, SamplesProbeSendsNothingWhenSamplingIsOffForTheDigestLauncher) {
  metricagent::disableSampling = true;
  EXPECT_EQ(perfSchemaSamplesEnabled(probe, true, false, events), "");
  // Not even the first consumer SELECT is sent, although the call allows switching.
  EXPECT_TRUE(rec->Sent().empty());
  // The history launcher needs the table for its metrics all the same.
  rec->Answer(kQ1, one("YES"));
  rec->Answer(kQ2, one("YES"));
  rec->Answer(kQ3, one("YES"));
  EXPECT_EQ(perfSchemaSamplesEnabled(probe, false, true, events), kSamplesTableHistoryLong);
}

// Takes the success path of the performance_schema, digest, sample and slow-log probes in a single
// test. schemasCheck is not called here; its own test pins its marker through Answer.
TEST_F(Probes, StatementsCarryTheMarkerOrNotAsTabled) {
  rec->AnswerPlain(kPerfSchema, {one("ON")});
  rec->AnswerPlain(kConsumersCount, {one("12")});
  rec->AnswerPlain(kDigestConsumer, {one("YES")});
  rec->AnswerPlain(kDigestRow, {one("YES")});
  rec->AnswerPlain("select @@GLOBAL.slow_query_log_file", {one("slow.log")});
  // The value ends in a slash, and the path expected below has just one slash before the file
  // name.
  rec->AnswerPlain("select @@GLOBAL.datadir", {one("/var/lib/mysql/")});
  rec->Answer(kQ1, one("YES"));
  rec->Answer(kQ2, one("YES"));
  rec->Answer(kQ3, one("YES"));
  rec->Answer("SELECT @@slow_query_log", one("1"));
  rec->Answer("SELECT @@log_output", one("FILE"));
  rec->Answer("SELECT @@long_query_time", one("0.000000"));
  // The recorded db refuses a plain statement sent with the marker and the
  // other way round, so every probe passing pins its prefixes.
  EXPECT_FALSE(perfSchemaEnabled(probe));
  EXPECT_TRUE(perfSchemaDigestsEnabled(probe, false, events));
  EXPECT_EQ(perfSchemaSamplesEnabled(probe, false, false, events), kSamplesTableHistoryLong);
  auto file = getSlowLogSourceFile(probe);
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(*file, "/var/lib/mysql/slow.log") << "relative to the data directory";
  EXPECT_TRUE(slowLogVariablesEnabled(probe, events));
  // A server with nothing missing causes no event from any of these probes.
  EXPECT_TRUE(drained().empty());
}

// A failing case passes the settings read before the one it tests. The return value and the event
// are separate matters: a long_query_time of 2.000000 sends a warning, yet the probe returns true.
TEST_F(Probes, SlowLogSettingsDecideWhetherTheSlowLogIsUsable) {
  struct Case {
    Recorded slow, output, lqt;
    bool want;
    std::string level;    // of the event; "" for none
    std::string message;
    std::string state{};
  } cases[] = {
      {one("1"), one("FILE"), one("0.000000"), true, "", "", ""},
      {one("ON"), one("file"), one("0"), true, "", "", ""},
      {one("OFF"), one("FILE"), one("0"), false, "crit", "slow_query_log variable is disabled: OFF", "SetupRequired"},
      {one("0"), one("FILE"), one("0"), false, "crit", "slow_query_log variable is disabled: 0", "SetupRequired"},
      {tests::Failure(denied()), one("FILE"), one("0"), false, "crit",
       "Error reading slow_query_log variable: " + denied().text(), "Failed"},
      {one("1"), one("FILE,TABLE"), one("0"), false, "crit",
       "log_output variable is not set to FILE. It's instead set to FILE,TABLE", "SetupRequired"},
      {one("1"), tests::Failure(denied()), one("0"), false, "crit", "Error reading log_output: " + denied().text(),
       "Failed"},
      {one("1"), one("FILE"), one("2.000000"), true, "warn",
       "long_query_time variable is not set to 0. It's instead set to 2.000000", "SetupRequired"},
      {one("1"), one("FILE"), one("two"), false, "crit",
       "Error reading long_query_time:strconv.ParseFloat: parsing \"two\": invalid syntax", "Failed"},
      {one("1"), one("FILE"), tests::Failure(denied()), false, "crit",
       "Error reading long_query_time: " + denied().text(), "Failed"},
  };
  for (auto& c : cases) {
    SetUp();
    rec->Answer("SELECT @@slow_query_log", c.slow);
    rec->Answer("SELECT @@log_output", c.output);
    rec->Answer("SELECT @@long_query_time", c.lqt);
    EXPECT_EQ(slowLogVariablesEnabled(probe, events), c.want) << c.message;
    std::vector<api_client::Event> got = drained();
    std::map<std::string, api_client::AgentTaskStatus> tasks;
    // Keyed by name, so the checks below do not depend on the order of the tasks.
    for (const auto& t : checkin::TasksForTest()) tasks[t.Name] = t;
    if (c.level.empty()) {
      EXPECT_TRUE(got.empty());
      // A check-in is started only for a problem, so a usable slow log must leave no task. count()
      // is used because operator[] would add an entry.
      EXPECT_EQ(tasks.count("getQueryMetricsSL"), 0u);
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.message;
    EXPECT_EQ(got[0].Type, "Slow Log Unavailable");
    EXPECT_EQ(got[0].Level, c.level);
    EXPECT_EQ(got[0].Message, c.message);
    ASSERT_EQ(tasks.count("getQueryMetricsSL"), 1u) << c.message;
    // The probe calls Exit() in both cases; after Error() the task ends as Exited and after Warn()
    // as ExitedWarn.
    EXPECT_EQ(tasks["getQueryMetricsSL"].Status, c.level == "crit" ? "Exited" : "ExitedWarn") << c.message;
    api_client::AgentFeature metrics = feature("Query Metrics");
    EXPECT_EQ(metrics.State, c.state) << c.message;
    // Query Samples gets the same state and text but the default severity, so the error severity
    // is checked for Query Metrics alone.
    EXPECT_EQ(metrics.Severity, "error");
    EXPECT_EQ(metrics.StateExtra, c.message);
    EXPECT_EQ(feature("Query Samples").State, c.state) << c.message;
    EXPECT_EQ(feature("Query Samples").StateExtra, c.message);
  }
}

// ---- On a real server ----------------------------------------------------

class ProbesLive : public Probes {
 protected:
  // One server serves the whole suite, so a setting changed by one test would reach the next
  // without the TearDown below. performance_schema cannot be changed while the server runs, hence
  // the start option.
  static void SetUpTestSuite() { server_ = new tests::MariaDb({.options = {"performance-schema=ON"}}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Has to come first: it points probe at the recorded db, and the assignment further down
    // replaces that with the pool.
    Probes::SetUp();
    auto pool = platform::mysql::Pool::Open(server_->RootRecord());
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    // Replaces exec as well as db, so UPDATEs now reach the server and execs stays empty in these
    // tests.
    probe = PoolProbeDb(*pool);
    // Saves the values found at this moment. A SetUp after a change, without a TearDown between
    // them, would take the changed values for the original ones.
    for (const char* name : kConsumers) saved_[name] = consumer(name);
    for (const char* name : kSlowLog) saved_[name] = server_->QueryValue(std::string("SELECT @@GLOBAL.") + name);
  }
  // Every case leaves the server as it found it.
  void TearDown() override {
    for (const char* name : kConsumers) setConsumer(name, saved_[name]);
    server_->Exec("SET GLOBAL slow_query_log = " + saved_["slow_query_log"]);
    // log_output is a string and needs quotes; the other two settings are numbers.
    server_->Exec("SET GLOBAL log_output = '" + saved_["log_output"] + "'");
    server_->Exec("SET GLOBAL long_query_time = " + saved_["long_query_time"]);
    Probes::TearDown();
  }
  // Asks through server_ and not through the probe's pool, so the checks do not rely on the code
  // under test.
  static std::string consumer(const std::string& name) {
    return server_->QueryValue("SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = '" + name + "'");
  }
  static void setConsumer(const std::string& name, const std::string& value) {
    server_->Exec("UPDATE performance_schema.setup_consumers SET ENABLED = '" + value + "' WHERE NAME = '" + name + "'");
  }
  // The three arguments have the same type, so a wrong order would compile; it is the order of the
  // fields in the history test's cases. statements_digest is left alone.
  static void consumers(const std::string& historyLong, const std::string& current, const std::string& history) {
    setConsumer("events_statements_history_long", historyLong);
    setConsumer("events_statements_current", current);
    setConsumer("events_statements_history", history);
  }

  // The same list serves saving and restoring, so a consumer that a test changes must be in it or
  // it would keep the test's value.
  static constexpr const char* kConsumers[] = {"statements_digest", "events_statements_history_long",
                                               "events_statements_current", "events_statements_history"};
  static constexpr const char* kSlowLog[] = {"slow_query_log", "log_output", "long_query_time"};
  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, so it is valid
  // only between the two.
  static tests::MariaDb* server_;
  std::map<std::string, std::string> saved_;
};
tests::MariaDb* ProbesLive::server_ = nullptr;

TEST_F(ProbesLive, PerformanceSchemaOffOrOn) {
  // A second server, expected to run with performance_schema off, since the variable cannot be
  // switched on the suite's own server.
  auto pool = platform::mysql::Pool::Open(tests::MariaDb::Shared().RootRecord());
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  ProbeDb off = PoolProbeDb(*pool);
  // The server answers SELECT @@performance_schema with 0 here, so the message shows 0 and not
  // OFF.
  EXPECT_EQ(perfSchemaEnabled(off).text(), "PERFORMANCE_SCHEMA metrics not available: performance_schema = 0");
  EXPECT_EQ(perfSchemaEnabled(probe).text(), "");
  EXPECT_EQ(schemasCheck(probe), std::make_pair(true, true));
}

TEST_F(ProbesLive, DigestConsumerOffIsSwitchedOnOnlyWhenForced) {
  // Runs before the consumer is switched off, as a statement run afterwards would leave no digest.
  server_->Exec("SELECT 'zq-probes-digest'");  // a digest row to find
  setConsumer("statements_digest", "NO");
  // One capture for the whole test, so the counts below add up over all calls.
  tests::LogCapture logs(log::kInfo, true);
  EXPECT_FALSE(perfSchemaDigestsEnabled(probe, false, events)) << logs.Text();
  EXPECT_EQ(consumer("statements_digest"), "NO");
  // Drained here, so that the later check for an empty queue covers the forced call alone.
  auto got = drained();
  ASSERT_EQ(got.size(), 1u) << logs.Text();
  EXPECT_EQ(got[0].Message, "statements_digest consumer not enabled");

  // True needs both the switch and the second look: the consumer must then read YES and the digest
  // table must have a row.
  EXPECT_TRUE(perfSchemaDigestsEnabled(probe, true, events)) << logs.Text();
  EXPECT_EQ(consumer("statements_digest"), "YES");
  EXPECT_EQ(logs.Count("[INFO] enabled digest consumer"), 1u) << logs.Text();
  EXPECT_TRUE(drained().empty());
  // It stays on: asked again, nothing is switched.
  EXPECT_TRUE(perfSchemaDigestsEnabled(probe, true, events));
  // The text for an already enabled consumer has its words in another order and would not match.
  // The count stays 1 because the consumer now reads YES and the switch is not reached.
  EXPECT_EQ(logs.Count("enabled digest consumer"), 1u) << logs.Text();
}

// The current consumer decides whether the fallback can work. With history_long off and current
// on, the history table is chosen; with all off, the fallback stops at the current consumer, so
// the warning carries a single ENABLED value.
TEST_F(ProbesLive, HistoryConsumersDecideTheSampledTable) {
  struct Case {
    const char* name;
    std::string historyLong, current, history;
    bool force;
    std::string want;
    std::string warn;  // "" for none
  } cases[] = {
      {"all on", "YES", "YES", "YES", false, kSamplesTableHistoryLong, ""},
      {"the alternative table", "NO", "YES", "YES", false, kSamplesTableHistory, ""},
      {"all off", "NO", "NO", "NO", false, "",
       "[WARN] events_statements_history_long consumer not enabled ENABLED='NO'"},
      {"all off, forced", "NO", "NO", "NO", true, kSamplesTableHistoryLong, ""},
  };
  for (const auto& c : cases) {
    // The framework's own SetUp ran just before the first pass. Nothing has changed since, so
    // saving again keeps the same values.
    SetUp();
    consumers(c.historyLong, c.current, c.history);
    // Runs after the consumers are set, so with all of them on it leaves a row in history_long; an
    // empty table would count as a failure.
    server_->Exec("SELECT 'zq-probes-history'");
    tests::LogCapture logs(log::kInfo, true);
    EXPECT_EQ(perfSchemaSamplesEnabled(probe, c.force, false, events), c.want) << c.name << "\n" << logs.Text();
    if (!c.warn.empty()) {
      EXPECT_EQ(logs.Count(c.warn), 1u) << c.name << "\n" << logs.Text();
      EXPECT_EQ(drained().size(), 1u) << c.name;
    } else {
      EXPECT_TRUE(drained().empty()) << c.name << "\n" << logs.Text();
    }
    // The effect is read back from the server because execs sees nothing here. The history
    // consumer is not checked, as the switch does not include it.
    if (c.force) {
      EXPECT_EQ(logs.Count("[INFO] enabled sample consumers"), 1u) << logs.Text();
      EXPECT_EQ(consumer("events_statements_history_long"), "YES");
      EXPECT_EQ(consumer("events_statements_current"), "YES");
    }
    // Restores the consumers before the next pass saves them again. After the last pass the
    // framework calls TearDown once more, which writes the same values.
    TearDown();
  }
}

// A case sets only what the probe reads before it stops, so slow_query_log = 0 is enough for the
// first one. The last setting in each list decides the outcome and names the case in a failure.
TEST_F(ProbesLive, SlowLogSettings) {
  struct Case {
    std::vector<std::string> set;
    bool want;
    std::string level;
  } cases[] = {
      {{"slow_query_log = 0"}, false, "crit"},
      {{"slow_query_log = 1", "log_output = 'FILE,TABLE'"}, false, "crit"},
      {{"slow_query_log = 1", "log_output = 'FILE'", "long_query_time = 2"}, true, "warn"},
      {{"slow_query_log = 1", "log_output = 'FILE'", "long_query_time = 0"}, true, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    for (const auto& s : c.set) server_->Exec("SET GLOBAL " + s);
    EXPECT_EQ(slowLogVariablesEnabled(probe, events), c.want) << c.set.back();
    auto got = drained();
    ASSERT_EQ(got.size(), c.level.empty() ? 0u : 1u) << c.set.back();
    if (!got.empty()) {
      EXPECT_EQ(got[0].Level, c.level) << got[0].Message;
    }
    TearDown();
  }
  // probe still holds the pool of the last pass, since TearDown restores settings but leaves probe
  // as it is.
  auto file = getSlowLogSourceFile(probe);
  ASSERT_TRUE(file.ok()) << file.error().text();
  // The expected path comes from the same SlowLogPath, with values read through server_, so this
  // checks that the probe reads the right variables and passes them in the right order.
  EXPECT_EQ(*file, SlowLogPath(server_->QueryValue("SELECT @@GLOBAL.slow_query_log_file"),
                               server_->QueryValue("SELECT @@GLOBAL.datadir")));
  // Must hold for a relative and for an absolute slow_query_log_file, because a relative name is
  // joined to the data directory.
  EXPECT_EQ(file->front(), '/') << *file;
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
