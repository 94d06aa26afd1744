/*
 * Checks the table-row and mutex collectors against a scripted database, with no waiting on real
 * time. A test stores answers under the exact SQL text, and the fixture fills and closes a tick
 * channel, runs one collector to its end on the test's own thread, then drains the samples it
 * sent. One tick stands for one second, so tick numbers show when a query ran and the unread ticks
 * show whether a collector quit early. The name-scrubbing helpers and the start-up probes, which
 * decide whether a collector is launched, are tested directly.
 */
#include "agents/zq-mysql-metrics/row.h"

#include <gtest/gtest.h>

#include "agents/action/action.h"
#include "agents/zq-mysql-metrics/collector_test_util.h"
#include "agents/dbagent/dbagent.h"
#include "agents/zq-mysql-metrics/mutex.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/variables.h"
#include "core/ts/ts.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using tests::RecordedDb;
using tests::Table;

// Answers and query counts are keyed by this text, so a change to the collector's SQL must be made
// here as well.
const char kRows[] =
    "SELECT TABLE_NAME, SUM(ROWS_READ), SUM(ROWS_CHANGED), SUM(ROWS_CHANGED_X_INDEXES) FROM "
    "`information_schema`.`TABLE_STATISTICS` GROUP BY TABLE_NAME ORDER BY NULL";
// One row is enough to show that the statistics can be read; the start-up test answers it with no
// rows, which counts as unavailable.
const char kRowProbe[] =
    "SELECT TABLE_SCHEMA, TABLE_NAME, ROWS_READ, ROWS_CHANGED, ROWS_CHANGED_X_INDEXES FROM "
    "`information_schema`.`TABLE_STATISTICS` LIMIT 1";
// The prefix 'wait/synch/mutex/innodb/' has 24 characters, so the substring from 25 on is the bare
// mutex name. Timers are in picoseconds and the division gives microseconds: 34567800 becomes
// 34.5678.
const char kMutexes[] =
    "SELECT SUBSTRING(EVENT_NAME,25) AS e, COUNT_STAR, SUM_TIMER_WAIT/1000000 AS wait_us FROM "
    "performance_schema.events_waits_summary_global_by_event_name WHERE COUNT_STAR>0 AND EVENT_NAME LIKE "
    "'wait/synch/mutex/innodb/%'";

// Digits are masked anywhere, but a word of hexadecimal letters only after an underscore:
// "cafe_babe" gives "cafe_?" while "deadbeef" stays. The word must be hexadecimal to its end, so
// "x_ffffg" is kept. Letters come out in lower case, other characters join the mask ("t-1.2" gives
// "t?"), and a run of underscores shrinks to one.
TEST(ScrubObjectName, MasksNumbersAndHexadecimalWords) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"orders", "orders"},       {"Orders2019", "orders?"},    {"order_items", "order_items"},
      {"user_ab12cd", "user_?"},  {"cafe_babe", "cafe_?"},      {"sales_2021_q1", "sales_?_q?"},
      {"My Table", "my?table"},   {"a__b", "a_?"},              {"x_ffffg", "x_ffffg"},
      {"__x", "_x"},              {"123", "?"},                 {"", ""},
      {"t-1.2", "t?"},            {"deadbeef", "deadbeef"},     {"log_DEADBEEF_x", "log_?_x"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubObjectName(c.in), c.out) << c.in;
}

// The run counts only if a character that is neither letter nor digit, or the end, follows it:
// "2021_q1" gives 4 and "AF-1" gives 2, but "ffffg" gives 0 because of the g.
TEST(SkipHex, LengthOfALeadingHexadecimalWord) {
  struct {
    const char* in;
    size_t n;
  } cases[] = {{"ab12cd", 6}, {"ffffg", 0}, {"2021_q1", 4}, {"q1", 0}, {"_x", 0}, {"", 0}, {"AF-1", 2}};
  for (const auto& c : cases) EXPECT_EQ(skipHex(c.in), c.n) << c.in;
}

// Runs a collector over a fixed number of ticks and keeps what it sent and what it left unread.
// The tests read the second of each query from the tick's timestamp, which is 1000 plus the tick
// number.
class CountdownTest : public collectorTest {
 protected:
  std::shared_ptr<RecordedDb> db = std::make_shared<RecordedDb>();
  void SetUp() override {
    host = 9;
    collectorTest::SetUp();
  }
  std::vector<core::telemetry::Sample> rows(int n) {
    return collect(n, [&](TickChannel& ticks, checkin::State& st) { getRowMetrics(samples, ticks, *db, st); },
                   "getRowMetrics");
  }
  std::vector<core::telemetry::Sample> mutexes(int n) {
    return collect(n, [&](TickChannel& ticks, checkin::State& st) { getMutexMetrics(samples, ticks, *db, st); },
                   "getMutexMetrics");
  }
  std::vector<core::telemetry::Sample> collect(int n, const std::function<void(TickChannel&, checkin::State&)>& fn,
                                               const std::string& name) {
    // Room for n ticks lets all of them be sent before the collector runs, since sender and
    // receiver share one thread. The close then ends a collector that would otherwise wait for
    // more.
    TickChannel ticks(n);
    for (int i = 0; i < n; ++i) ticks.Send(core::ts::Time(1000 + i));
    ticks.Close();
    auto st = checkin::StartWithTimeout(name, std::chrono::seconds(0));
    fn(ticks, *st);
    // Ticks still queued mean the collector returned by itself before the channel ran dry; 0 means
    // it read them all.
    left = ticks.size();
    std::vector<core::telemetry::Sample> out;
    while (auto s = samples.TryReceive()) out.push_back(std::move(*s));
    return out;
  }

  size_t left = 0;
};

TEST_F(CountdownTest, RowsQueryEveryMinuteAndResendWithEachTick) {
  // Both order tables scrub to "orders_?", so their rows are added up: 10+5 rows read, 2+1
  // changed, 4+2 changed times indexes.
  db->Answer(kRows, Table({"TABLE_NAME", "r", "c", "x"},
                          {{"orders_2019", "10", "2", "4"}, {"orders_2020", "5", "1", "2"}, {std::nullopt, "1", "0", "0"}}));
  // Ticks 0 to 60 are 61 ticks, the smallest number that includes a second query a minute after
  // the first.
  auto got = rows(61);
  EXPECT_EQ(db->Count(kRows), 2);  // ticks 0 and 60
  ASSERT_EQ(got.size(), 61u);
  // Between queries the last values go out again under the time of the current tick, so there is
  // one sample for each tick.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Timestamp, 1000 + i);
  EXPECT_EQ(got[30].Get("host.tables.orders_?.rows_read").Value, 15);
  EXPECT_EQ(got[30].Get("host.tables.orders_?.rows_changed").Value, 3);
  EXPECT_EQ(got[30].Get("host.tables.orders_?.rows_changed_x_idx").Value, 6);
  EXPECT_EQ(got[30].Get("host.tables.orders_?.rows_read").Type, 'g');
  EXPECT_EQ(got[30].Get("host.tables..rows_read").Value, 1);  // a NULL name reads as empty
  EXPECT_EQ(checkinStatus("getRowMetrics"), "OK");
}

TEST_F(CountdownTest, RowsFailuresWaitAMinuteAndEmptyResultsFive) {
  tests::LogCapture logs(log::kWarn, true);
  // The four answers are used in turn: a server error, a value "x" that can't be read as a number,
  // no rows, and at last a good row.
  db->AnswerInTurn(kRows, {tests::Failure(tests::ServerError(1146, "42S02", "no table")),
                           Table({"TABLE_NAME", "r", "c", "x"}, {{"t", "x", "1", "1"}}),
                           Table({"TABLE_NAME", "r", "c", "x"}, {}), Table({"TABLE_NAME", "r", "c", "x"}, {{"t", "1", "1", "1"}})});
  // The two failures cost 60 ticks each and the empty result 300, so the good answer comes at tick
  // 420, the last of 421, with timestamp 1420.
  auto got = rows(60 + 60 + 300 + 1);
  EXPECT_EQ(db->Count(kRows), 4);  // ticks 0, 60, 120, 420
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Timestamp, 1420u);
  EXPECT_EQ(logs.Count("[WARN] getRowMetrics: no table row stats found"), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("[WARN] getRowMetrics: sql: Scan error on column index 1"), 1u) << logs.Text();
}

TEST_F(CountdownTest, RowsStopAboveTenThousandPoints) {
  std::vector<std::vector<tests::Cell>> many;
  // The letters vary with i modulo 26, then i/26 modulo 20, then i/520, so no two of the 3334
  // names are equal and none can merge. They hold no digits or underscores for the scrubber to
  // mask.
  for (int i = 0; i < 3334; ++i) many.push_back({"t" + std::string(1, 'a' + i % 26) + std::string(1, 'g' + i / 26 % 20) + std::string(1, 'g' + i / 520), "1", "1", "1"});
  db->Answer(kRows, Table({"TABLE_NAME", "r", "c", "x"}, many));
  tests::LogCapture logs(log::kWarn, true);
  // Three metrics for each of 3334 tables make 10002, just over the limit. The collector gives up
  // at the first tick, sends nothing and leaves the other two ticks unread.
  auto got = rows(3);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(left, 2u);
  EXPECT_EQ(logs.Count("Disabling row metrics, 10002 > 10000 objects"), 1u) << logs.Text();
}

TEST_F(CountdownTest, MutexesQueryEveryMinuteAndSendOnlyThen) {
  // The rows cover a full entry, a NULL wait, a zero wait and a zero count.
  db->Answer(kMutexes, Table({"e", "COUNT_STAR", "wait_us"},
                             {{"buf_pool_mutex", "12", "34.5678"}, {"log_sys_mutex", "3", std::nullopt},
                              {"fil_system_mutex", "4", "0.0000"}, {"idle", "0", "5"}}));
  // Unlike the row metrics, nothing is repeated between queries: 61 ticks give two samples, at
  // 1000 and 1060.
  auto got = mutexes(61);
  EXPECT_EQ(db->Count(kMutexes), 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Timestamp, 1060u);
  const std::string p = "mysql.mutex.innodb.";
  EXPECT_EQ(got[0].Get(p + "buf_pool_mutex.count").Value, 12);
  EXPECT_EQ(got[0].Get(p + "buf_pool_mutex.count").Type, 'd');
  EXPECT_DOUBLE_EQ(got[0].Get(p + "buf_pool_mutex.wait_us").Value, 34.5678);
  EXPECT_TRUE(got[0].Has(p + "log_sys_mutex.count"));
  EXPECT_FALSE(got[0].Has(p + "log_sys_mutex.wait_us"));
  EXPECT_FALSE(got[0].Has(p + "fil_system_mutex.wait_us"));
  EXPECT_FALSE(got[0].Has(p + "idle.count"));
  // Two metrics come from buf_pool_mutex and one count each from log_sys_mutex and
  // fil_system_mutex. A NULL or zero wait is left out, and a zero count drops the whole mutex even
  // though its wait is 5.
  EXPECT_EQ(got[0].GetNumMetrics(), 4u);
  EXPECT_EQ(checkinStatus("getMutexMetrics"), "OK");
}

TEST_F(CountdownTest, MutexesEmptyWaitLongerAndAMissingTableEndsThem) {
  // An empty result is asked again after 301 ticks and a passing error after 60, while error 1109
  // for an unknown table ends the collector.
  db->AnswerInTurn(kMutexes, {Table({"e", "COUNT_STAR", "wait_us"}, {}),
                              tests::Failure(tests::ServerError(1205, "HY000", "timeout")),
                              tests::Failure(tests::ServerError(1109, "42S02", "Unknown table"))});
  tests::LogCapture logs(log::kWarn, true);
  // The 366 ticks are numbered 0 to 365. The collector returns at tick 361, so 362 to 365 stay in
  // the channel.
  auto got = mutexes(301 + 60 + 5);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(db->Count(kMutexes), 3);  // ticks 0, 301, 361
  EXPECT_EQ(left, 4u);
  EXPECT_EQ(logs.Count("[WARN] getMutexMetrics: no mutex metrics, try enabling"), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("P_S.events_waits_summary_global_by_event_name table not found, mutex stats disabled"), 1u);
}

// Both launchers get empty probe answers here. The option "true" turns that into an event and a
// warning, "auto" stays silent, and "false" doesn't even probe. With performance_schema unusable
// the mutex launcher raises the event without a query.
TEST_F(CountdownTest, StartUpProbesRaiseTheEventOnlyWhenAskedForExplicitly) {
  struct {
    const char* name;
    bool row;
    const char* option;
    bool perfSchema;
    // Null means that no event may be raised.
    const char* event;
    int probes;
  } cases[] = {
      {"rows auto", true, "auto", false, nullptr, 1},
      {"rows true", true, "true", false, "Row Metrics Unavailable", 1},
      {"rows false", true, "false", false, nullptr, 0},
      {"mutex true, P_S unusable", false, "true", false, "Mutex Metrics Unavailable", 0},
      {"mutex true, no rows", false, "true", true, "Mutex Metrics Unavailable", 1},
      {"mutex auto", false, "auto", true, nullptr, 1},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so events, options and query counts of the case before must not
    // carry over.
    reset();
    db->Reset();
    SetPerfSchemaUsable(c.perfSchema);
    db->Answer(kRowProbe, Table({"a", "b", "c", "d", "e"}, {}));
    db->Answer(kMutexes, Table({"e", "COUNT_STAR", "wait_us"}, {}));
    auto global = core::polytick::NewManual();
    tests::LogCapture logs(log::kWarn, true);
    if (c.row) {
      ASSERT_FALSE(enableRowMetrics.Set(c.option));
      launchRowMetrics(*global, db, events);
    } else {
      ASSERT_FALSE(enableMutexMetrics.Set(c.option));
      launchMutexMetrics(*global, db, events);
    }
    EXPECT_EQ(db->Count(c.row ? kRowProbe : kMutexes), c.probes) << c.name;
    auto e = events.TryReceive();
    EXPECT_EQ(e.has_value(), c.event != nullptr) << c.name;
    // Compares only when an event both came and was expected; a mismatch is already reported
    // above, and a null name must not reach the comparison.
    if (e && c.event) {
      EXPECT_EQ(e->Type, c.event);
      EXPECT_EQ(logs.Count(c.row ? "[WARN] Table row metrics requested but unavailable, enable by setting userstat=1"
                                 : "[WARN] Mutex Metrics Unavailable"),
                1u)
          << logs.Text();
    }
  }
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
