/*
 * Drives QueryMetricsPoller against a scripted database, ID provider and clock, then checks the
 * samples, tags, events, log lines and check-in state it leaves behind. The fixture owns the
 * queues and fakes; its poll() scripts the rows, runs one Poll at a chosen second and takes the
 * sample off the queue. Row counters are cumulative, so an expected rate is the difference between
 * two polls divided by the seconds between them. Tests that run the poller on a second task keep
 * step with it through the queues or the fake clock, not by sleeping.
 */
#include "agents/zq-mysql-metrics/perfschema/query_metrics.h"

#include <gtest/gtest.h>

#include "agents/checkin/checkin.h"
#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/perfschema/digest_mux.h"
#include "agents/zq-mysql-metrics/perfschema/summary.h"
#include "base/task.h"
#include "base/text.h"
#include "tests/fakes/queryid_provider/queryid_provider.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

using namespace std::chrono_literals;
using core::telemetry::Sample;

// One row of the poll statement.
struct digestRow {
  tests::Cell schema;
  // No value stands for SQL NULL. A NULL digest with an empty schema is the others row; a NULL
  // digest with a schema is a row the poller skips.
  tests::Cell digest;
  tests::Cell lastSeen;
  double count = 0;
  double timeUs = 0;
  double rowsSent = 0;
  // The counters above are doubles, so text such as "many", needed to provoke a scan error, has to
  // come in through this cell.
  tests::Cell countText = std::nullopt;  // replaces the count when set
};

// The order has to match kPollStatement, because the poller reads by position: schema, digest and
// last-seen time at 0 to 2, counters from 3. The scan errors checked below quote the name
// LAST_SEEN.
std::vector<std::string> pollColumns() {
  std::vector<std::string> c = {"IFNULL(SCHEMA_NAME,'')", "DIGEST", "LAST_SEEN"};
  for (size_t i = 0; i < kSummaryFields; ++i) c.push_back(base::Sprintf("SUM_%d", i));
  return c;
}

// The error in after is what the result reports once its rows have been read, which imitates a
// connection lost in mid-read.
tests::Recorded pollRows(const std::vector<digestRow>& rows, base::Error after = {}) {
  std::vector<std::vector<tests::Cell>> out;
  for (const auto& r : rows) {
    std::vector<tests::Cell> cells = {r.schema, r.digest, r.lastSeen};
    for (size_t i = 0; i < kSummaryFields; ++i) {
      // Counters without a field in digestRow stay 0, so the expected metrics are limited to
      // executions, time and rows sent.
      double v = i == kCountStar ? r.count : i == kSumTimerWait ? r.timeUs : i == kSumRowsSent ? r.rowsSent : 0;
      cells.push_back(base::Sprint(v));
    }
    // Cell 3 is COUNT_STAR, the first counter after the three leading columns, which is why the
    // scan error names column index 3.
    if (r.countText) cells[3] = r.countText;
    out.push_back(std::move(cells));
  }
  return tests::Table(pollColumns(), std::move(out), std::move(after));
}

using scriptedProvider = tests::ScriptedProvider;

// The digests cover both accepted lengths, 32 and 64 characters; RowsThatAreSkipped uses 40 for a
// refused one.
const std::string kD1 = std::string(32, '1');
const std::string kD2 = std::string(64, '2');
const std::string kD3 = std::string(32, '3');
constexpr uint64_t kId1 = 0x1111, kId2 = 0x2222, kId3 = 0x3333;
const char kSeen1[] = "2026-12-27 01:00:00";
// Ten seconds after kSeen1. A poll binds one second less than the largest LAST_SEEN taken so far,
// so this value gives a next bound of 01:00:09.
const char kSeen2[] = "2026-12-27 01:00:10";

// For example, q(0x1111, ".tput") is host.queries.q.0000000000001111.tput.
std::string q(uint64_t id, const char* suffix) { return base::Sprintf("host.queries.q.%016x%s", id, suffix); }

class Poller : public ::testing::Test {
 public:
  // Check-in states, the verb map and the tag queue pointer are process-wide, so they are set
  // afresh here; otherwise IDs and states from an earlier test would show up in this one.
  Poller() : logs(log::kInfo, true) {
    checkin::ResetForTest();
    zqIdToVerbType().reset();
    SetQueryTagQueue(&tags);
    st = checkin::Start("getQueryMetricsPS");
    provider->Set(kD1, {kId1, "select", false});
    provider->Set(kD2, {kId2, "select", false});
    provider->Set(kD3, {kId3, "", false});  // no verb
  }
  // Runs before the members are destroyed, so the global pointer is cleared while tags still
  // exists.
  ~Poller() override { SetQueryTagQueue(nullptr); }

  // A test passes useDb to put a wrapper such as slowDb around the recorded database. Host 77 is
  // the value the samples and events are checked for.
  std::unique_ptr<QueryMetricsPoller> make(PollerOptions o = {}, std::shared_ptr<util::Db> useDb = nullptr) {
    PollerEnv env;
    env.clock = &clock;
    env.host = 77;
    return std::make_unique<QueryMetricsPoller>(samples, provider, events, useDb ? useDb : db, nullptr, o, st, env);
  }
  // Polls at t with these rows and returns the sample (none: no sample).
  std::optional<Sample> poll(QueryMetricsPoller& p, core::ts::Ts t, const std::vector<digestRow>& rows) {
    db->Answer(kPollStatement, pollRows(rows));
    p.Poll(t);
    // TryReceive does not wait, so a poll that sends nothing yields an empty optional instead of
    // hanging the test.
    return samples.TryReceive();
  }
  // The bound of the last poll statement.
  std::string lastBound() {
    auto args = db->SentArgs();
    // Holds for polls, which bind a time as text. The probe binds the integer 0, on which this
    // std::get would throw.
    return std::get<std::string>(args.back().at(0).value());
  }
  std::vector<dbagent::QueryTag> drainTags() {
    std::vector<dbagent::QueryTag> out;
    while (auto t = tags.TryReceive()) out.push_back(*t);
    return out;
  }

  tests::LogCapture logs;
  base::FakeClock clock;
  SamplesQueue samples{400};
  EventsQueue events{40};
  QueryTagQueue tags{4096};
  std::shared_ptr<tests::RecordedDb> db = std::make_shared<tests::RecordedDb>();
  std::shared_ptr<scriptedProvider> provider = std::make_shared<scriptedProvider>();
  std::shared_ptr<checkin::State> st;
};

// The polls are 10 s apart. kD1 in shop goes from 10 to 30 executions, 2 a second, and its new
// schema brings 50, 5 a second, so the family has 7. shop has 2 from kD1 and 1 from kD2. The verb
// select has 7 + 1 = 8, and the others row, from 4 to 14, lifts the total to 9.
TEST_F(Poller, RatesPerQuerySchemaVerbAndTotal) {
  auto p = make();
  auto first = poll(*p, 1000,
                    {{"shop", kD1, kSeen1, 10, 100}, {"shop", kD2, kSeen2, 5, 50}, {"", std::nullopt, kSeen1, 4, 8}});
  ASSERT_TRUE(first);
  // The bound of a poller that has not taken a row yet.
  EXPECT_EQ(lastBound(), "2012-08-30 23:00:00");
  // The first poll has no base: only the poller's own metrics.
  for (const auto& [name, s] : first->Points) EXPECT_EQ(name.rfind("agents.zq_mysql_metrics.", 0), 0u) << name;
  EXPECT_EQ(first->Host, 77u);
  EXPECT_EQ(first->Timestamp, 1000u);
  // The others row counts as a row read but not as a tracked query, hence 3 and 2.
  EXPECT_EQ(first->Get("agents.zq_mysql_metrics.rds.row_count").Value, 3);
  EXPECT_EQ(first->Get("agents.zq_mysql_metrics.queries.tracked_count").Value, 2);
  EXPECT_EQ(st->Get(), "OK");
  EXPECT_EQ(drainTags(), (std::vector<dbagent::QueryTag>{{kId1, "db", "shop"}, {kId2, "db", "shop"}}));

  auto second = poll(*p, 1010,
                     {{"shop", kD1, kSeen2, 30, 300, 40},
                      {"shop", kD2, kSeen2, 15, 50},
                      {"Other DB", kD1, kSeen2, 50},  // a new schema of a known DIGEST
                      {"", kD3, kSeen2, 20},          // a new DIGEST, no verb
                      {"", std::nullopt, kSeen2, 14, 8}});
  ASSERT_TRUE(second);
  EXPECT_EQ(lastBound(), "2026-12-27 01:00:09");
  // A query that ran without added time reports time_us 1, as kD2 does. That 1 is not summed: shop
  // stays at 20 from kD1 alone, not 21.
  const std::map<std::string, double> want = {
      {q(kId1, ".tput"), 2 + 5},
      {q(kId1, ".time_us"), 20},
      {q(kId1, ".rows_sent.tput"), 4},
      {q(kId2, ".tput"), 1},
      {q(kId2, ".time_us"), 1},
      {q(kId3, ".tput"), 2},
      {q(kId3, ".time_us"), 1},
      {"host.dbs.shop.tput", 3},
      {"host.dbs.shop.time_us", 20},
      {"host.dbs.shop.rows_sent.tput", 4},
      {"host.dbs.other_db.tput", 5},
      {"host.dbs.other_db.time_us", 1},
      {"host.dbs.null_database.tput", 2},
      {"host.dbs.null_database.time_us", 1},
      {"host.dbs.unknown_database.tput", 1},
      {"host.dbs.unknown_database.time_us", 1},
      {"host.verbs.select.tput", 8},
      {"host.verbs.select.time_us", 20},
      {"host.verbs.select.rows_sent.tput", 4},
      {"host.totals.queries.tput", 9},  // the others row is in the total; kD3 (no verb) is not
      {"host.totals.queries.time_us", 20},
      {"host.totals.queries.rows_sent.tput", 4},
  };
  std::map<std::string, double> got;
  for (const auto& [name, s] : second->Points) {
    if (name.rfind("agents.", 0) == 0) continue;
    EXPECT_EQ(s.Type, 'c') << name;
    got[name] = s.Value;
  }
  EXPECT_EQ(got, want);
  // Tags go out for new pairs of family and schema; the pairs tagged in the first poll are not
  // repeated. The schema is sent in its scrubbed form, other_db for "Other DB".
  EXPECT_EQ(drainTags(), (std::vector<dbagent::QueryTag>{{kId1, "db", "other_db"}, {kId3, "db", "null_database"}}));
  // One question covers two polls and two schemas, so the answer is kept per digest.
  EXPECT_EQ(provider->Asked(kD1), 1);
}

TEST_F(Poller, GetQueryMetricsPollsOnEveryTickUntilTheTicksEnd) {
  db->Answer(kPollStatement, pollRows({{"shop", kD1, kSeen1, 10}}));
  base::Chan<base::WallTime> ticks(1);
  base::Task t = base::Spawn("getQueryMetricsPS", [&] {
    GetQueryMetrics(samples, provider, events, ticks, db, std::chrono::minutes(5), 0.5, false, nullptr, false, st,
                    PollerEnv{.clock = &clock, .host = 77});
  });
  // Waiting for the sample before sending the next tick keeps the two tasks in step, and each
  // sample can be matched to its second.
  ticks.Send(core::ts::Time(1000));
  auto first = samples.Receive();
  ticks.Send(core::ts::Time(1001));
  auto second = samples.Receive();
  // Closing the ticks is what makes GetQueryMetrics return; without it the Join would wait
  // forever.
  ticks.Close();
  t.Join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Timestamp, 1000u);
  EXPECT_EQ(second->Timestamp, 1001u);
  EXPECT_EQ(db->Count(kPollStatement), 3);  // the probe and two polls
}

TEST_F(Poller, RowsThatAreSkipped) {
  auto p = make();
  const std::string unknown(32, 'f');
  std::vector<digestRow> rows = {
      {"shop", kD1, kSeen1, 0},             // no executions
      {"shop", std::string(40, 'a'), kSeen1, 3},  // neither 32 nor 64 characters
      {"shop", std::nullopt, kSeen1, 3},    // no DIGEST but a schema
      {"shop", unknown, kSeen1, 3},         // the provider has no family
  };
  poll(*p, 1000, rows);
  auto s = poll(*p, 1001, rows);
  ASSERT_TRUE(s);
  // Counts rows read, including those skipped afterwards.
  EXPECT_EQ(s->Get("agents.zq_mysql_metrics.rds.row_count").Value, 4);
  for (const auto& [name, x] : s->Points) EXPECT_EQ(name.rfind("agents.", 0), 0u) << name;
  EXPECT_EQ(provider->Asked(unknown), 2);  // asked again on each poll
  // A row without executions is dropped before the provider is asked.
  EXPECT_EQ(provider->Asked(kD1), 0);
}

TEST_F(Poller, ProbeFallsBackToTheOlderStatementOn1054) {
  // The scripted failure is the server's answer for an unknown column, the one error that makes
  // the probe change statements instead of waiting to retry.
  db->AnswerInTurn(kPollStatement, {tests::Failure(tests::ServerError(1054, "42S22", "Unknown column 'SCHEMA_NAME'"))});
  db->Answer(kPollStatementPre569, pollRows({{"", kD1, kSeen1, 3}}));
  auto p = make();
  base::Chan<base::WallTime> ticks(1);
  ASSERT_TRUE(p->Probe(ticks));
  EXPECT_EQ(logs.Count("[INFO] GetQueryMetrics: using pre-5.6.9 query"), 1u) << logs.Text();
  EXPECT_EQ(std::get<int64_t>(db->SentArgs()[0].at(0).value()), 0);  // the probe's bound
  p->Poll(1000);
  db->Answer(kPollStatementPre569, pollRows({{"", kD1, kSeen1, 5}}));
  p->Poll(1001);
  // Takes the first poll's sample off the queue; the rate is in the second, (5 - 3) over one
  // second.
  samples.TryReceive();
  auto s = samples.TryReceive();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get("host.dbs.null_database.tput").Value, 2);
  // The newer statement is sent once, by the probe. The older one is sent three times: by the same
  // probe after the switch and by the two polls.
  EXPECT_EQ(db->Count(kPollStatement), 1);
  EXPECT_EQ(db->Count(kPollStatementPre569), 3);
}

// Eleven attempts have ten waits between them, so the loop steps through ten and the task ends by
// itself after the last failure.
TEST_F(Poller, ProbeGivesUpAfterElevenFailuresWaitingThirtySecondsBetween) {
  db->Fail(kPollStatement, tests::ServerError(1142, "42000", "SELECT command denied"));
  auto p = make();
  base::Chan<base::WallTime> ticks(1);
  std::atomic<bool> done{false}, result{true};
  base::Task t = base::Spawn("probe", [&] {
    result = p->Probe(ticks);
    done = true;
  });
  for (int wait = 1; wait <= 10; ++wait) {
    // Returns once the probe is waiting on the fake clock. Advancing earlier could move time
    // before the wait begins and leave the probe waiting.
    ASSERT_TRUE(clock.AwaitPending(1)) << wait;
    EXPECT_EQ(db->Count(kPollStatement), wait);
    clock.Advance(29s);
    // TrySend keeps the test from blocking if the one-slot queue is still full.
    ticks.TrySend(clock.Now());  // ticks during the wait are dropped
    EXPECT_EQ(db->Count(kPollStatement), wait);
    clock.Advance(1s);
  }
  t.Join();
  EXPECT_FALSE(result);
  EXPECT_EQ(db->Count(kPollStatement), 11);
  // Ten, not eleven: this warning comes with the failures that are followed by a wait.
  EXPECT_EQ(logs.Count("[WARN] GetQueryMetrics error: Error 1142 (42000): SELECT command denied"), 10u);
  EXPECT_EQ(st->Get(), "Error");
}

TEST_F(Poller, ProbeEndsWhenTheTicksEndDuringItsWait) {
  db->Fail(kPollStatement, tests::ServerError(2013, "HY000", "Lost connection"));
  auto p = make();
  base::Chan<base::WallTime> ticks(1);
  bool result = true;
  base::Task t = base::Spawn("probe", [&] { result = p->Probe(ticks); });
  ASSERT_TRUE(clock.AwaitPending(1));
  // The clock is not advanced, so the probe can return only because the closed queue woke it.
  ticks.Close();
  t.Join();
  EXPECT_FALSE(result);
  EXPECT_EQ(db->Count(kPollStatement), 1);
}

// The rows in the cases carry kSeen2 or an unreadable time. Had a failed read moved the bound, the
// next statement would bind 01:00:09; it has to stay at 00:59:59, so that rows missed by the
// failed read are selected again.
TEST_F(Poller, FailedReadsKeepTheBound) {
  auto p = make();
  poll(*p, 1000, {{"shop", kD1, kSeen1, 10}});
  EXPECT_EQ(lastBound(), "2012-08-30 23:00:00");

  struct Case {
    const char* name;
    tests::Recorded rows;
    // Whether the poll still sends a sample. It does when the result had a row, even an unreadable
    // one, and does not when the error came with no rows or in place of a result.
    bool sample;
    const char* log;
  };
  const Case cases[] = {
      {"a row that cannot be read",
       pollRows({{"shop", kD1, kSeen2, 20}, {"shop", kD2, kSeen2, 0, 0, 0, "many"}}), true,
       "[WARN] GetQueryMetrics PS scan failed: sql: Scan error on column index 3"},
      {"a LAST_SEEN that is no time", pollRows({{"shop", kD1, "yesterday", 20}}), true,
       "[WARN] GetQueryMetrics PS scan failed: sql: Scan error on column index 2, name \"LAST_SEEN\": "
       "unsupported time value \"yesterday\""},
      {"an iteration error after rows", pollRows({{"shop", kD1, kSeen2, 30}}, base::Error("connection lost")), true,
       "[WARN] incomplete PS scan: connection lost"},
      {"an iteration error without rows", pollRows({}, base::Error("connection lost")), false,
       "[WARN] incomplete PS scan: connection lost"},
      {"the statement fails", tests::Failure(tests::ServerError(2006, "HY000", "MySQL server has gone away")), false,
       "[WARN] PS metrics query failed: Error 2006 (HY000): MySQL server has gone away"},
  };
  core::ts::Ts t = 1001;
  for (const auto& c : cases) {
    logs.Clear();
    db->Answer(kPollStatement, c.rows);
    p->Poll(t++);
    EXPECT_EQ(samples.TryReceive().has_value(), c.sample) << c.name;
    EXPECT_EQ(logs.Count(c.log), 1u) << c.name << "\n" << logs.Text();
    EXPECT_EQ(st->Get(), "Error") << c.name;
    // The bound shows in the arguments of the following statement, so an extra poll is needed to
    // see it.
    poll(*p, t++, {});  // a poll without rows moves nothing either
    EXPECT_EQ(lastBound(), "2026-12-27 00:59:59") << c.name;
  }
}

// The counter swings between 100 and 50, one second apart. Going down is a regression and gives 50
// from the fresh deriver; going up again gives 100 - 50 = 50 from the same deriver.
TEST_F(Poller, RegressionsGetAFreshDeriverAndOnlyFiveAreLogged) {
  auto p = make();
  core::ts::Ts t = 1000;
  poll(*p, t++, {{"shop", kD1, kSeen1, 100}});
  // Seven regressions against a log limit of five; the metric is still reported for the last two.
  for (int i = 0; i < 7; ++i) {
    auto down = poll(*p, t++, {{"shop", kD1, kSeen1, 50}});
    ASSERT_TRUE(down);
    EXPECT_EQ(down->Get("agents.zq_mysql_metrics.rds.regressions").Value, 1) << i;
    EXPECT_EQ(down->Get(q(kId1, ".tput")).Value, 50) << "a fresh deriver counts the whole row since the last poll";
    auto up = poll(*p, t++, {{"shop", kD1, kSeen1, 100}});
    EXPECT_EQ(up->Get(q(kId1, ".tput")).Value, 50);
    EXPECT_FALSE(up->Has("agents.zq_mysql_metrics.rds.regressions"));
  }
  EXPECT_EQ(logs.Count("REG: digest="), 5u) << logs.Text();
  // maxTs is the poll's bound, one second before the largest LAST_SEEN.
  EXPECT_EQ(logs.Count("[INFO] REG: digest=" + kD1 + " schema=shop lastTs=2026-12-27 01:00:00 maxTs=2026-12-27 "
                       "00:59:59 zqid=0000000000001111"),
            5u)
      << logs.Text();
  EXPECT_EQ(logs.Count("prev=100"), 5u);
  EXPECT_EQ(logs.Count(" new=50"), 5u);
}

// Advances the fake clock while the poll statement runs.
class slowDb final : public util::Db {
 public:
  slowDb(std::shared_ptr<tests::RecordedDb> db, base::FakeClock& clock) : db_(std::move(db)), clock_(clock) {}
  using util::Db::Query;
  base::Result<std::unique_ptr<util::ResultSet>> Query(std::string_view sql,
                                                        const platform::mysql::Args& args) override {
    // The poller times its statement on this same clock, so every statement appears to take 900 ms
    // without the test waiting.
    clock_.Advance(900ms);
    return db_->Query(sql, args);
  }

 private:
  std::shared_ptr<tests::RecordedDb> db_;
  base::FakeClock& clock_;
};

// Ten polls of 900 ms pass because the average still reads 0. The eleventh sees the real average,
// sends no sample and starts the pause.
TEST_F(Poller, ASlowPollSkipsTheSleepTime) {
  PollerOptions o;
  // At one poll a second, 5 s means that five polls are skipped.
  o.psSleepTime = 5s;
  auto p = make(o, std::make_shared<slowDb>(db, clock));
  db->Answer(kPollStatement, pollRows({}));
  core::ts::Ts t = 1000;
  for (int i = 0; i < 10; ++i) {
    p->Poll(t++);
    auto s = samples.TryReceive();
    ASSERT_TRUE(s) << "the average reads 0 for its first 10 values";
    EXPECT_EQ(s->Get("agents.zq_mysql_metrics.rds.query_time_us").Value, 900000);
  }
  p->Poll(t++);
  EXPECT_FALSE(samples.TryReceive());
  EXPECT_EQ(logs.Count("[WARN] temporarily disabling PERFORMANCE_SCHEMA: runtime = 900.000ms"), 1u) << logs.Text();
  EXPECT_EQ(st->Get(), "Error");
  for (int i = 0; i < 5; ++i) p->Poll(t++);
  // Still the eleven statements from before the pause: the five polls above returned without
  // querying.
  EXPECT_EQ(db->Count(kPollStatement), 11);
  p->Poll(t++);
  EXPECT_EQ(db->Count(kPollStatement), 12);
  EXPECT_TRUE(samples.TryReceive()) << "the average starts again from 0";
}

// n polls of a server whose others row takes `others` statements a second
// and one query `query` a second. Returns the polls' samples.
std::vector<Sample> pollOthers(Poller* f, QueryMetricsPoller& p, int from, int to, double others, double query) {
  std::vector<Sample> out;
  for (int n = from; n <= to; ++n) {
    // The counters are the rate times n and the time is 1000 + n, so successive polls show
    // constant rates: with query 10, polls 3 and 4 read 30 and 40. A later call has to carry on
    // from the next n, or the counters would fall and look like regressions.
    f->db->Answer(kPollStatement,
                  pollRows({{"shop", kD1, kSeen1, query * n}, {"", std::nullopt, kSeen1, others * n}}));
    p.Poll(static_cast<core::ts::Ts>(1000 + n));
    auto s = f->samples.TryReceive();
    if (s) out.push_back(*s);
  }
  return out;
}

struct othersEvents {
  int configuration = 0;
  int privileges = 0;
  std::string lastMessage;
};

othersEvents drainEvents(EventsQueue& events) {
  othersEvents out;
  // Empties the queue, so the counts cover the events since the previous drain.
  while (auto e = events.TryReceive()) {
    EXPECT_EQ(e->Level, "warn");
    EXPECT_EQ(e->Host, 77u);
    EXPECT_EQ(e->UUID.size(), 32u);
    if (e->Type == "PERFORMANCE_SCHEMA configuration") ++out.configuration;
    if (e->Type == "MySQL User Lacks Privileges") ++out.privileges;
    out.lastMessage = e->Message;
  }
  return out;
}

// With 100 others and 10 query statements a second the share is 100 / 110, or 0.909, printed as
// 91%.
const char kShare[] =
    "Default row catching about 91% of all queries. Consider increasing value of performance_schema_digests_size.";

// At one poll a second, 86400 polls are a day. The first event comes at poll 61, the next at poll
// 86400, and there is none in between.
TEST_F(Poller, OthersRowWithoutTruncateRaisesAnEventAfterSixtyPollsAndThenDaily) {
  auto p = make();
  pollOthers(this, *p, 1, 60, 100, 10);
  EXPECT_EQ(drainEvents(events).configuration, 0);
  auto s = pollOthers(this, *p, 61, 61, 100, 10);
  othersEvents e = drainEvents(events);
  EXPECT_EQ(e.configuration, 1);
  EXPECT_EQ(e.lastMessage, kShare);
  EXPECT_NEAR(s[0].Get("agents.zq_mysql_metrics.rds.others_ratio").Value, 100.0 / 110, 1e-9);
  EXPECT_EQ(st->Get(), "Error");
  pollOthers(this, *p, 62, 86399, 100, 10);
  EXPECT_EQ(drainEvents(events).configuration, 0);
  EXPECT_EQ(db->Count(kTruncateStatement), 0);
  pollOthers(this, *p, 86400, 86400, 100, 10);
  EXPECT_EQ(drainEvents(events).configuration, 1);
}

TEST_F(Poller, OthersRowIsTruncatedEverySixtyPollsWhileItStaysLarge) {
  // An empty result without an error makes the truncate succeed.
  db->Answer(kTruncateStatement, tests::Table({}, {}));
  PollerOptions o;
  o.psTruncateEventsSummary = true;
  auto p = make(o);
  pollOthers(this, *p, 1, 60, 100, 10);
  EXPECT_EQ(db->Count(kTruncateStatement), 0);
  auto s = pollOthers(this, *p, 61, 61, 100, 10);
  EXPECT_EQ(db->Count(kTruncateStatement), 1);
  EXPECT_EQ(s[0].Get("agents.zq_mysql_metrics.rds.events_truncated").Value, 1);
  // A truncate clears the poller's maps, and the sample of the same poll already shows no tracked
  // queries.
  EXPECT_EQ(s[0].Get("agents.zq_mysql_metrics.queries.tracked_count").Value, 0);
  EXPECT_EQ(drainEvents(events).configuration + drainEvents(events).privileges, 0);
  EXPECT_EQ(provider->Asked(kD1), 1);
  // The second truncate falls on poll 120, the last of this range, so the metric is on its last
  // sample and not on its first.
  auto more = pollOthers(this, *p, 62, 120, 100, 10);
  EXPECT_EQ(provider->Asked(kD1), 2) << "the maps start afresh";
  EXPECT_EQ(db->Count(kTruncateStatement), 2);
  EXPECT_TRUE(more.back().Has("agents.zq_mysql_metrics.rds.events_truncated"));
  EXPECT_FALSE(more.front().Has("agents.zq_mysql_metrics.rds.events_truncated"));
}

// A refused truncate turns the feature off for this poller. It then behaves as if the option were
// unset, and the daily configuration event takes over.
TEST_F(Poller, AFailedTruncateRaisesThePrivilegeEventOnceAndNeverTruncatesAgain) {
  db->Fail(kTruncateStatement, tests::ServerError(1142, "42000", "DROP command denied to user 'mon'@'localhost'"));
  PollerOptions o;
  o.psTruncateEventsSummary = true;
  auto p = make(o);
  pollOthers(this, *p, 1, 61, 100, 10);
  othersEvents e = drainEvents(events);
  EXPECT_EQ(e.privileges, 1);
  // The privilege event extends the share message with the server's error, so one event tells
  // both.
  EXPECT_EQ(e.lastMessage, std::string(kShare) +
                               " TRUNCATE P_S.events_statements_summary_by_digest failed, disabling feature: Error "
                               "1142 (42000): DROP command denied to user 'mon'@'localhost'");
  EXPECT_EQ(st->Get(), "Error");
  pollOthers(this, *p, 62, 86400, 100, 10);
  e = drainEvents(events);
  EXPECT_EQ(e.privileges, 0);
  EXPECT_EQ(e.configuration, 1);
  EXPECT_EQ(db->Count(kTruncateStatement), 1);
}

TEST_F(Poller, NoOthersRowDecisionAtOrBelowAThousandStatements) {
  PollerOptions o;
  o.psTruncateEventsSummary = true;
  auto p = make(o);
  // 100 polls of 10.5 statements a second: the halving-free sum stays at or below 1000.
  pollOthers(this, *p, 1, 96, 10, 0.4);
  EXPECT_EQ(db->Count(kTruncateStatement), 0);
  EXPECT_EQ(drainEvents(events).configuration, 0);
  EXPECT_EQ(st->Get(), "OK");
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::perfschema
