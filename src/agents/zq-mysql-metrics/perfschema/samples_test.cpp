#include "agents/zq-mysql-metrics/perfschema/samples.h"

#include <gtest/gtest.h>

#include "agents/checkin/checkin.h"
#include "agents/queryagent/filter/query_error/query_error.h"
#include "agents/zq-mysql-metrics/perfschema/digest_mux.h"
#include "agents/zq-mysql-metrics/util/threadcache.h"
#include "base/text.h"
#include "tests/fakes/queryevent/queryevent.h"
#include "tests/fakes/queryid_provider/queryid_provider.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

using namespace std::chrono_literals;
namespace filter = queryagent::filter;
using core::telemetry::Sample;
using core::ts::Ts;

constexpr char kStartIS[] =
    "select unix_timestamp()-variable_value, unix_timestamp() from information_schema.global_status where "
    "variable_name='Uptime'";
constexpr char kStartPS[] =
    "select unix_timestamp()-variable_value, unix_timestamp() from performance_schema.global_status where "
    "variable_name='Uptime'";
constexpr char kText[] =
    "SELECT IFNULL(SQL_TEXT,'') FROM performance_schema.events_statements_history_long WHERE THREAD_ID=? AND "
    "EVENT_ID=?";

// 2026-12-27 12:00:00 UTC; the server started 1000 s before.
constexpr Ts kT = 1798372800;
constexpr uint64_t kStart = kT - 1000;

std::string passSql(uint64_t start, uint64_t watermark) {
  std::string s = base::Sprintf(
      "select thread_id, event_id, digest, IFNULL(current_schema,''), %d + timer_start / 1000000000000, "
      "floor((timer_end - timer_start) / 1000), timer_end, mysql_errno, warnings from "
      "performance_schema.events_statements_history_long where digest is not null and end_event_id is not null and "
      "timer_end > %d",
      start, watermark);
  if (watermark != 0) s += base::Sprintf(" and timer_end < (60000000000000+%d)", watermark);
  return s;
}

// One row of the pass statement.
struct stmt {
  std::string thread = "11";
  std::string event = "21";
  std::string digest = "d1";
  std::string schema = "shop";
  std::string ts = base::Sprint(kT - 5) + ".250000";
  std::string durationNs = "1500000";
  tests::Cell timerEnd = "2000";
  std::string errnum = "0";
  std::string warnings = "0";
};

tests::Recorded passRows(const std::vector<stmt>& rows) {
  std::vector<std::vector<tests::Cell>> out;
  for (const stmt& r : rows) {
    out.push_back({r.thread, r.event, r.digest, r.schema, r.ts, r.durationNs, r.timerEnd, r.errnum, r.warnings});
  }
  return tests::Table({"thread_id", "event_id", "digest", "IFNULL(current_schema,'')", "ts", "duration", "timer_end",
                       "mysql_errno", "warnings"},
                      std::move(out));
}

tests::Recorded startRow(uint64_t start, uint64_t now) {
  return tests::Table({"a", "b"}, {{std::to_string(start), std::to_string(now)}});
}

// Samples everything it sees.
class sampleAll final : public filter::Filter {
 public:
  filter::Result Check(base::WallTime, const filter::Event&, filter::Result in) override {
    return in.With(filter::kSample);
  }
};

constexpr uint64_t kId1 = 0x1111, kId2 = 0x2222;

class Sampler : public ::testing::Test {
 protected:
  Sampler() : logs(log::kDebug, true) {
    checkin::ResetForTest();
    zqIdToVerbType().reset();
    zqIdToVerbType().set(kId1, "select");
    zqIdToVerbType().set(kId2, "insert");
    provider->Set("d1", {kId1, "select", false});
    provider->Set("d2", {kId2, "insert", false});
    provider->Set("dpw", {0x3333, "create", true});
    zqIdToVerbType().set(0x3333, "create");
    provider->Set("dnew", {0x4444, "select", false});  // not tracked
    SetQueryTagQueue(&tags);
    previousCache = util::SetThreadCacheForTest(&threadCache);
    st = checkin::Start("GetSamplesPS");
    db->Answer(kStartIS, startRow(kStart, kT));
    db->Answer(kText, tests::Table({"IFNULL(SQL_TEXT,'')"}, {{"SELECT 1"}}));
  }
  ~Sampler() override {
    SetQueryTagQueue(nullptr);
    util::SetThreadCacheForTest(previousCache);
  }

  std::unique_ptr<StatementSampler> make(size_t maxLength = 4096, size_t maxImportant = 16384) {
    auto chain = filter::NewFilterChain({std::make_shared<filter::query_error::ErrorFilter>(),
                                         std::make_shared<sampleAll>(), std::make_shared<AgentQueryFilter>()});
    return std::make_unique<StatementSampler>(db, kHistoryLongTable, samples, querySamples, chain, maxLength,
                                              maxImportant, provider, st,
                                              SamplerEnv{.clock = &clock, .host = 77, .samplingOff = [this] {
                                                           return off;
                                                         }});
  }
  // A tick at t with these rows for the pass at watermark wm; returns the gauges.
  Sample tick(StatementSampler& s, Ts t, uint64_t start, uint64_t wm, const std::vector<stmt>& rows) {
    db->Answer(passSql(start, wm), passRows(rows));
    EXPECT_TRUE(s.Tick(t));
    auto got = samples.TryReceive();
    EXPECT_TRUE(got) << "no gauges at " << t;
    return got.value_or(Sample{});
  }
  // A sampler past its first pass, at watermark 1000.
  std::unique_ptr<StatementSampler> synced(size_t maxLength = 4096, size_t maxImportant = 16384) {
    auto s = make(maxLength, maxImportant);
    tick(*s, kT, kStart, 0, {stmt{.timerEnd = "1000"}});
    return s;
  }
  std::vector<std::shared_ptr<api_client::QuerySample>> drain() {
    std::vector<std::shared_ptr<api_client::QuerySample>> out;
    while (auto q = querySamples.TryReceive()) out.push_back(*q);
    return out;
  }
  std::vector<dbagent::QueryTag> drainTags() {
    std::vector<dbagent::QueryTag> out;
    while (auto t = tags.TryReceive()) out.push_back(*t);
    return out;
  }
  static double g(const Sample& s, const char* name) {
    return s.Get(std::string("agents.zq_mysql_metrics.") + name).Value;
  }

  tests::LogCapture logs;
  base::FakeClock clock;
  core::uptime::Counter counter{clock};
  util::ThreadCache threadCache{3, {core::memcache::WithCounter(counter, clock)}};
  util::ThreadCache* previousCache = nullptr;
  std::shared_ptr<tests::RecordedDb> db = std::make_shared<tests::RecordedDb>();
  std::shared_ptr<tests::ScriptedProvider> provider = std::make_shared<tests::ScriptedProvider>();
  SamplesQueue samples{400};
  QuerySamplesQueue querySamples{256};
  QueryTagQueue tags{4096};
  std::shared_ptr<checkin::State> st;
  bool off = false;
};

TEST_F(Sampler, TheFirstPassOnlySetsTheWatermarkThenStatementsBecomeSamples) {
  auto s = make();
  Sample first = tick(*s, kT, kStart, 0, {stmt{.timerEnd = "5000"}, stmt{.timerEnd = "7000"}});
  EXPECT_EQ(g(first, "samples.row_count"), 2);
  EXPECT_EQ(g(first, "samples_sent.tput"), 0);
  EXPECT_EQ(first.Points.size(), 11u);
  EXPECT_EQ(first.Timestamp, kT);
  EXPECT_EQ(first.Host, 77u);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(st->Get(), "OK");

  util::SetThreadUserOrigin(11, "app", "10.0.0.7:51234");
  db->AnswerInTurn(kText, {tests::Table({"IFNULL(SQL_TEXT,'')"}, {{"SELECT * FROM items WHERE a = 1"}})});
  Sample second = tick(*s, kT + 1, kStart, 7000,
                       {stmt{.timerEnd = "8000"}, stmt{.thread = "12", .event = "22", .digest = "d2", .schema = "",
                                                      .timerEnd = "7500", .errnum = "1062", .warnings = "2"}});
  // The first row fetched its text; the second's text answer is the last one, repeated.
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  const api_client::QuerySample& a = *got[0];
  EXPECT_EQ(a.Query, kId1);
  EXPECT_EQ(a.Database, "shop");
  EXPECT_EQ(a.User, "app");
  EXPECT_EQ(a.Origin, "10.0.0.7:51234");
  EXPECT_EQ(a.Host, 77u);
  EXPECT_EQ(a.Ts, kT - 5);
  EXPECT_DOUBLE_EQ(a.Latency, 0.0015);
  EXPECT_EQ(std::string(a.Text->begin(), a.Text->end()), "SELECT * FROM items WHERE a = 1");
  EXPECT_FALSE(a.Truncated);
  EXPECT_EQ(a.SampleError, "");
  EXPECT_EQ(a.SampleWarnings, 0u);
  const api_client::QuerySample& b = *got[1];
  EXPECT_EQ(b.Database, "null_database");
  EXPECT_EQ(b.User, "");  // thread 12 is not in the cache
  EXPECT_EQ(b.SampleError, "1062");
  EXPECT_EQ(b.SampleWarnings, 2u);
  EXPECT_EQ(g(second, "samples_sent.tput"), 2);
  EXPECT_EQ(g(second, "samples_important.tput"), 1);  // the error

  // The ids went as bound parameters, in decimal.
  auto sent = db->Sent();
  auto args = db->SentArgs();
  std::vector<platform::mysql::Args> textArgs;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].ends_with("WHERE THREAD_ID=? AND EVENT_ID=?")) textArgs.push_back(args[i]);
  }
  ASSERT_EQ(textArgs.size(), 2u);
  EXPECT_EQ(std::get<std::string>(textArgs[0].at(0).value()), "11");
  EXPECT_EQ(std::get<std::string>(textArgs[0].at(1).value()), "21");
  EXPECT_EQ(std::get<std::string>(textArgs[1].at(0).value()), "12");
  // The next pass starts above the largest timer_end, 8000, though 7500 came last.
  tick(*s, kT + 2, kStart, 8000, {stmt{.timerEnd = "8500"}});
  for (const auto& q : sent) EXPECT_EQ(q.rfind("/*zqopts=sampleexplain*/ ", 0), 0u) << q;
}

TEST_F(Sampler, APassWithoutRowsReadsTheStartTimeAgain) {
  auto s = make();
  tick(*s, kT, kStart, 0, {});
  EXPECT_EQ(db->Count(kStartIS), 1);
  tick(*s, kT + 1, kStart, 0, {stmt{.timerEnd = "3000"}});
  EXPECT_EQ(db->Count(kStartIS), 2);
  tick(*s, kT + 2, kStart, 3000, {stmt{.timerEnd = "3100"}});
  EXPECT_EQ(db->Count(kStartIS), 2);
}

TEST_F(Sampler, TimestampsComeOntoTheAgentsClock) {
  struct Case {
    const char* name;
    uint64_t serverNow;    // the server's time at the read
    std::string ts;        // the statement's start as the server computes it
    uint64_t wantStart;    // the start time in the pass statement
    std::optional<Ts> want;  // none: failed-ts
  };
  const double wrap = 18446744;
  const std::vector<Case> cases = {
      {"same clock", kT, base::Sprint(kT - 5), kStart, kT - 5},
      {"60 s ahead is ignored", kT + 60, base::Sprint(kT - 5), kStart, kT - 5},
      {"90 s ahead", kT + 90, base::Sprint(kT - 95), kStart - 90, kT - 95},
      {"90 s behind", kT - 90, base::Sprint(kT + 85), kStart + 90, kT + 85},
      {"one timer wrap", kT, base::Sprintf("%.3f", kT - 10 - wrap), kStart, kT - 10},
      {"two wraps", kT, base::Sprintf("%.3f", kT - 10 - 2 * wrap), kStart, kT - 10},
      {"more than 300 s ahead", kT, base::Sprint(kT + 302), kStart, std::nullopt},
      {"over three days old", kT, base::Sprint(kT + 300 - 259201), kStart, std::nullopt},
      {"six wraps", kT, base::Sprintf("%.3f", kT - 10 - 6 * wrap), kStart, std::nullopt},
  };
  for (const Case& c : cases) {
    checkin::ResetForTest();
    st = checkin::Start("GetSamplesPS");
    db->Answer(kStartIS, startRow(kStart, c.serverNow));
    auto s = make();
    // Rows of the first pass after a synchronisation set the number of wraps.
    tick(*s, kT, c.wantStart, 0, {stmt{.ts = c.ts, .timerEnd = "1000"}});
    Sample gauges = tick(*s, kT + 1, c.wantStart, 1000, {stmt{.ts = c.ts, .timerEnd = "1100"}});
    auto got = drain();
    if (c.want) {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0]->Ts, *c.want) << c.name;
    } else {
      EXPECT_TRUE(got.empty()) << c.name;
      EXPECT_EQ(g(gauges, "samples_failedts.tput"), 1) << c.name;
    }
  }
}

TEST_F(Sampler, RowsOfOnePassWithDifferentWrapsPauseSamplingFor300Ticks) {
  auto s = synced();
  const std::string wrapped = base::Sprintf("%.3f", kT - 10 - 18446744.0);
  Sample gauges = tick(*s, kT + 1, kStart, 1000,
                       {stmt{.timerEnd = "1100"}, stmt{.ts = wrapped, .timerEnd = "1200"},
                        stmt{.timerEnd = "1300"}});
  EXPECT_EQ(g(gauges, "samples.row_count"), 3);
  EXPECT_EQ(g(gauges, "samples_sent.tput"), 1);  // the row before the mismatch
  EXPECT_EQ(st->Get(), "Error");
  EXPECT_TRUE(0 < logs.Count("performance_schema.events_statements_history_long: inconsistent timestamp rollover "
                            "[1!=0], a rollover just occurred? pausing samples for 5m"))
      << logs.Text();
  const size_t sent = db->Sent().size();
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(s->Tick(kT + 2 + i));
  EXPECT_EQ(db->Sent().size(), sent);
  EXPECT_FALSE(samples.TryReceive());
  // Then a new synchronisation and a pass from watermark 0.
  db->Answer(kStartIS, startRow(kStart, kT + 302));
  tick(*s, kT + 302, kStart, 0, {stmt{.timerEnd = "9000"}});
  EXPECT_EQ(db->Count(kStartIS), 2);
}

TEST_F(Sampler, TheUptimeComesFromPerformanceSchemaWhenInformationSchemaHasNone) {
  for (int number : {1109, 1146, 3167}) {
    db->Reset();
    db->Answer(kText, tests::Table({"t"}, {{"SELECT 1"}}));
    db->Fail(kStartIS, tests::ServerError(number, "42S02", "no table"));
    db->Answer(kStartPS, startRow(kStart, kT));
    auto s = make();
    tick(*s, kT, kStart, 0, {stmt{}});
    tick(*s, kT + 1, kStart, 2000, {stmt{.timerEnd = "2100"}});
    EXPECT_EQ(db->Count(kStartIS), 1) << number;  // not asked again
    EXPECT_EQ(db->Count(kStartPS), 1) << number;

    // Neither: the sampler ends.
    db->Fail(kStartPS, tests::ServerError(number, "42S02", "no table"));
    auto t = make();
    EXPECT_FALSE(t->Tick(kT));
    EXPECT_EQ(st->Get(), "Error");
    EXPECT_TRUE(0 < logs.Count("GetSamplesPS fatal error: cannot get Uptime from I_S nor P_S")) << logs.Text();
  }
}

TEST_F(Sampler, AFailedUptimeReadPausesFor30Ticks) {
  db->Fail(kStartIS, tests::ServerError(2013, "HY000", "Lost connection to server during query"));
  auto s = make();
  EXPECT_TRUE(s->Tick(kT));
  EXPECT_EQ(st->Get(), "Error");
  for (int i = 1; i <= 30; ++i) EXPECT_TRUE(s->Tick(kT + i));
  EXPECT_EQ(db->Count(kStartIS), 1);
  EXPECT_FALSE(samples.TryReceive());
  db->Answer(kStartIS, startRow(kStart, kT));
  tick(*s, kT + 31, kStart, 0, {stmt{}});
  EXPECT_EQ(db->Count(kStartIS), 2);
}

// The recorded server, with a start-time read that takes 6 s.
class slowStartDb final : public util::Db {
 public:
  slowStartDb(std::shared_ptr<tests::RecordedDb> db, base::FakeClock& clock) : db_(std::move(db)), clock_(clock) {}
  using util::Db::Query;
  base::Result<std::unique_ptr<util::ResultSet>> Query(std::string_view sql,
                                                       const platform::mysql::Args& args) override {
    if (sql.find("global_status") != std::string_view::npos) clock_.Advance(6s);
    return db_->Query(sql, args);
  }

 private:
  std::shared_ptr<tests::RecordedDb> db_;
  base::FakeClock& clock_;
};

TEST_F(Sampler, ASlowUptimeReadIsDroppedAndTriedAgainAfter30Ticks) {
  auto chain = filter::NewFilterChain({std::make_shared<sampleAll>()});
  StatementSampler s(std::make_shared<slowStartDb>(db, clock), kHistoryLongTable, samples, querySamples, chain, 4096,
                     16384, provider, st, SamplerEnv{.clock = &clock, .host = 77, .samplingOff = [] { return false; }});
  EXPECT_TRUE(s.Tick(kT));
  EXPECT_EQ(st->Get(), "Warn");
  EXPECT_TRUE(0 < logs.Count("GetSamplesPS uptime query took too long, retrying in 30s")) << logs.Text();
  for (int i = 1; i <= 30; ++i) EXPECT_TRUE(s.Tick(kT + i));
  EXPECT_EQ(db->Count(kStartIS), 1);
  EXPECT_FALSE(samples.TryReceive());
  EXPECT_TRUE(s.Tick(kT + 31));
  EXPECT_EQ(db->Count(kStartIS), 2);
}

TEST_F(Sampler, AHostileTimerEndIsAFailedReadAndNeverReachesAStatement) {
  for (const char* bad : {"12a", "-1", "", " 12", "1e5", "18446744073709551616", "000000000000000000001",
                          "1000; DROP TABLE t"}) {
    auto s = synced();
    Sample gauges = tick(*s, kT + 1, kStart, 1000, {stmt{.timerEnd = "1100"}, stmt{.timerEnd = bad}});
    EXPECT_EQ(g(gauges, "samples.row_count"), 2) << bad;
    EXPECT_EQ(g(gauges, "samples_sent.tput"), 1) << bad;
    EXPECT_EQ(st->Get(), "Error") << bad;
    EXPECT_TRUE(0 < logs.Count("GetSamples PS scan failed: sql: Scan error on column index 6")) << logs.Text();
    // The watermark is the largest good value.
    tick(*s, kT + 2, kStart, 1100, {stmt{.timerEnd = "1200"}});
    std::vector<std::string> passes;
    for (const auto& q : db->Sent()) {
      if (q.find("select thread_id") != std::string::npos) passes.push_back(q);
    }
    EXPECT_EQ(passes.back(), "/*zqopts=sampleexplain*/ " + passSql(kStart, 1100)) << bad;
    drain();
  }
  auto s = synced();
  tick(*s, kT + 1, kStart, 1000, {stmt{.timerEnd = std::nullopt}});
  EXPECT_EQ(st->Get(), "Error");
}

TEST_F(Sampler, ATimerEndNotAboveTheWatermarkEndsThePass) {
  auto s = synced();
  Sample gauges = tick(*s, kT + 1, kStart, 1000,
                       {stmt{.timerEnd = "99999"}, stmt{.timerEnd = "5000"}, stmt{.timerEnd = "900"},
                        stmt{.timerEnd = "100000"}});
  // 5000 after 99999 has fewer digits and is ordinary; 900 cannot be.
  EXPECT_EQ(g(gauges, "samples_sent.tput"), 2);
  EXPECT_TRUE(0 < logs.Count("Unexpected timer_end:900 original_latest_timer_end:1000 latest_timer_end:99999"))
      << logs.Text();
  EXPECT_EQ(st->Get(), "Error");
  tick(*s, kT + 2, kStart, 99999, {stmt{.timerEnd = "100000"}});
}

TEST_F(Sampler, TextsAreCutOrMarkedByTheirLength) {
  struct Case {
    const char* name;
    std::string text;
    std::string errnum;  // an error makes the sample important
    size_t wantLength;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"5000 with 4096", std::string(5000, 'a'), "0", 4096, true},
      {"exactly 4096", std::string(4096, 'a'), "0", 4096, false},
      {"exactly 1024", std::string(1024, 'a'), "0", 1024, true},
      {"1023", std::string(1023, 'a'), "0", 1023, false},
      {"ends in ...", "SELECT ...", "0", 10, true},
      {"important 5000", std::string(5000, 'a'), "1064", 5000, false},
      {"important 17000", std::string(17000, 'a'), "1064", 16384, true},
  };
  for (const Case& c : cases) {
    auto s = synced();
    db->AnswerInTurn(kText, {tests::Table({"t"}, {{c.text}})});
    tick(*s, kT + 1, kStart, 1000, {stmt{.timerEnd = "1100", .errnum = c.errnum}});
    auto got = drain();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0]->Text->size(), c.wantLength) << c.name;
    EXPECT_EQ(got[0]->Truncated, c.truncated) << c.name;
  }
}

TEST_F(Sampler, RowsAreCountedByWhatBecameOfThem) {
  auto s = synced();
  db->AnswerInTurn(kText, {tests::Table({"t"}, {{"SELECT 1"}}), tests::Table({"t"}, {}),
                           tests::Failure(tests::ServerError(1146, "42S02", "gone")), tests::Table({"t"}, {{""}})});
  Sample gauges = tick(*s, kT + 1, kStart, 1000,
                       {stmt{.timerEnd = "1100"},                    // sent
                        stmt{.digest = "unknown", .timerEnd = "1101"},  // query ID 0
                        stmt{.digest = "dnew", .timerEnd = "1102"},     // not tracked
                        stmt{.digest = "dpw", .timerEnd = "1103"},      // sensitive: no text statement
                        stmt{.timerEnd = "1104"},                    // no row
                        stmt{.timerEnd = "1105"},                    // the text statement failed
                        stmt{.timerEnd = "1106"}});                  // an empty text
  EXPECT_EQ(g(gauges, "samples.row_count"), 7);
  EXPECT_EQ(g(gauges, "samples_sent.tput"), 1);
  EXPECT_EQ(g(gauges, "samples_failedid.tput"), 1);
  EXPECT_EQ(g(gauges, "samples_untracked.tput"), 1);
  EXPECT_EQ(g(gauges, "samples_failedtext.tput"), 4);
  EXPECT_EQ(db->Count(kText), 4);
  EXPECT_TRUE(0 < logs.Count("PS sql text query failed: Error 1146")) << logs.Text();
  EXPECT_EQ(logs.Count("PS sql text query failed"), 1);  // not for "no rows"
  EXPECT_EQ(st->Get(), "OK");
}

TEST_F(Sampler, AFullQuerySamplesQueueCountsFailedSendsAndThePassGoesOn) {
  QuerySamplesQueue small(1);
  auto chain = filter::NewFilterChain({std::make_shared<sampleAll>()});
  StatementSampler s(db, kHistoryLongTable, samples, small, chain, 4096, 16384, provider, st,
                     SamplerEnv{.clock = &clock, .host = 77, .samplingOff = [] { return false; }});
  tick(s, kT, kStart, 0, {stmt{.timerEnd = "1000"}});
  db->Answer(kText, tests::Table({"t"}, {{"SELECT 1"}}));
  Sample gauges = tick(s, kT + 1, kStart, 1000,
                       {stmt{.timerEnd = "1100"}, stmt{.timerEnd = "1200"}, stmt{.timerEnd = "1300"}});
  EXPECT_EQ(g(gauges, "samples_sent.tput"), 1);
  EXPECT_EQ(g(gauges, "samples_failedsend.tput"), 2);
  EXPECT_EQ(st->Get(), "OK");
}

TEST_F(Sampler, WhileSamplingIsOffNothingIsReadAndTheFirstPassAfterOnlySetsTheWatermark) {
  auto s = synced();
  off = true;
  const size_t sent = db->Sent().size();
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(s->Tick(kT + i));
  EXPECT_EQ(db->Sent().size(), sent);
  EXPECT_FALSE(samples.TryReceive());
  off = false;
  tick(*s, kT + 6, kStart, 0, {stmt{.timerEnd = "5000"}});
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(db->Count(kStartIS), 2);
}

TEST_F(Sampler, AFailedPassStatementSynchronisesAgain) {
  auto s = synced();
  db->Fail(passSql(kStart, 1000), tests::ServerError(1317, "70100", "Query execution was interrupted"));
  EXPECT_TRUE(s->Tick(kT + 1));
  EXPECT_FALSE(samples.TryReceive());  // no gauges
  EXPECT_EQ(st->Get(), "Error");
  EXPECT_TRUE(0 < logs.Count("PS samples query failed: Error 1317")) << logs.Text();
  tick(*s, kT + 2, kStart, 0, {stmt{}});
  EXPECT_EQ(db->Count(kStartIS), 2);
}

TEST(GetSamples, ABlankTableReturnsAtOnceAndTheTicksDriveTheRest) {
  tests::LogCapture logs(log::kInfo, true);
  SamplesQueue samples(10);
  QuerySamplesQueue querySamples(10);
  base::Chan<base::WallTime> ticks(1);
  auto db = std::make_shared<tests::RecordedDb>();
  checkin::ResetForTest();
  auto st = checkin::Start("GetSamplesPS");
  GetSamples(db, "", ticks, samples, querySamples, {}, 4096, 16384, nullptr, st);
  EXPECT_TRUE(0 < logs.Count("GetSamples() called with blank sampleTable")) << logs.Text();

  db->Fail(kStartIS, tests::ServerError(1146, "42S02", "no table"));
  db->Fail(kStartPS, tests::ServerError(1146, "42S02", "no table"));
  ticks.Send(core::ts::Time(kT));
  GetSamples(db, kHistoryLongTable, ticks, samples, querySamples, {}, 4096, 16384, nullptr, st,
             SamplerEnv{.host = 1, .samplingOff = [] { return false; }});
  EXPECT_TRUE(0 < logs.Count("using performance_schema.events_statements_history_long for samples")) << logs.Text();
}

// The filter on its own, with a plain event.
class AgentQueryFilterTest : public ::testing::Test {
 protected:
  AgentQueryFilterTest() { SetQueryTagQueue(&tags); }
  ~AgentQueryFilterTest() override { SetQueryTagQueue(nullptr); }
  QueryTagQueue tags{4096};
};

TEST_F(AgentQueryFilterTest, SendsTheStatementsTagsAndDropsTheAgentsOwn) {
  struct Case {
    const char* name;
    tests::QueryEventData event;
    filter::Result in;
    filter::Result want;
    std::vector<dbagent::QueryTag> tags;
  };
  const std::vector<Case> cases = {
      {"user, db, origin and comment tags",
       {.database = "Shop-1", .origin = "10.0.0.7:51234", .queryId = 5, .text = "/* app=Web */ SELECT 1 /* Route=a-b */",
        .user = "App"},
       filter::kSample,
       filter::kSample,
       {{5, "user", "app"}, {5, "db", "shop_1"}, {5, "origin", "10_0_0_7"}, {5, "app", "web"},
        {5, "route", "a_b"}}},
      {"the marker comment drops after the user, db and origin tags",
       {.database = "shop", .queryId = 6, .text = "/*zqopts=sampleexplain*/ SELECT 1", .user = "app"},
       filter::kSample | filter::kImportant,
       filter::kSample | filter::kImportant | filter::kDrop,
       {{6, "user", "app"}, {6, "db", "shop"}}},
      {"placeholder names are no tags",
       {.database = "null_database", .queryId = 7, .text = "SELECT 1", .user = "unknown_user"},
       filter::kSample,
       filter::kSample,
       {}},
      {"blank_user and unknown_database",
       {.database = "unknown_database", .queryId = 7, .text = "SELECT 1", .user = "blank_user"},
       filter::kSample,
       filter::kSample,
       {}},
      {"not chosen: untouched",
       {.database = "shop", .queryId = 8, .text = "/*zqopts=sampleexplain*/ SELECT 1", .user = "app"},
       filter::kImportant,
       filter::kImportant,
       {}},
  };
  AgentQueryFilter f;
  for (const Case& c : cases) {
    tests::FakeQueryEvent e(c.event);
    EXPECT_EQ(f.Check({}, e, c.in), c.want) << c.name;
    std::vector<dbagent::QueryTag> got;
    while (auto t = tags.TryReceive()) got.push_back(*t);
    EXPECT_EQ(got, c.tags) << c.name;
  }
  // Without a queue nothing is sent, and the marker still drops.
  SetQueryTagQueue(nullptr);
  tests::FakeQueryEvent marker({.queryId = 6, .text = "/*zqopts=sampleexplain*/ SELECT 1", .user = "app"});
  EXPECT_EQ(f.Check({}, marker, filter::kSample), filter::Result(filter::kSample | filter::kDrop));
  EXPECT_EQ(tags.size(), 0u);
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::perfschema
