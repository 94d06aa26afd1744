/*
 * Drives the collector synchronously over prepared ticks and checks what it queried, sent, logged
 * and reported as check-in status. The fixture supplies a recorded database and a scripted status
 * checker, so a test controls the Open_tables reading tick by tick. The number of ticks left in
 * the channel shows when the collector gave up. Options and the high-alert flag are shared
 * globals, which the tests set before they run the collector.
 */
#include "agents/zq-mysql-metrics/tables.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "agents/action/action.h"
#include "agents/zq-mysql-metrics/collector_test_util.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/checkers.h"
#include "agents/zq-mysql-metrics/options.h"
#include "core/ts/ts.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using tests::RecordedDb;
using tests::Table;

const char kShow[] = "SHOW OPEN TABLES";

// Open_tables as given, one value per reading; the last one repeats.
class openTablesStatus final : public VariableChecker {
 public:
  explicit openTablesStatus(std::deque<std::optional<std::string>> values) : values_(std::move(values)) {}
  std::optional<std::string> GetVariable(const std::string& name) override {
    std::lock_guard<std::mutex> l(mu_);
    if (name != "Open_tables" || values_.empty()) return std::nullopt;
    std::optional<std::string> v = values_.front();
    // The last value stays in the queue, so a single entry serves a run of any length. A reading
    // is used up only on ticks that get as far as asking for it, not on those outside the host's
    // second.
    if (values_.size() > 1) values_.pop_front();
    return v;
  }
  VarMap GetVariables(const std::vector<std::string>&) override { return {}; }
  CheckerUpdate Update(Ts, core::telemetry::Sample*, bool) override { return {}; }
  base::Error Wait() override { return base::Error(); }

 private:
  std::mutex mu_;
  std::deque<std::optional<std::string>> values_;
};

class OpenTablesTest : public collectorTest {
 protected:
  std::shared_ptr<RecordedDb> db = std::make_shared<RecordedDb>();
  void SetUp() override {
    // The tests expect this id in the samples' Host and use it as the seed of the host's second.
    host = 12345;
    collectorTest::SetUp();
  }
  void openTables(std::deque<std::optional<std::string>> values) {
    SetStatusChecker(std::make_shared<openTablesStatus>(std::move(values)));
  }
  // Runs the collector over n ticks from `first`; returns the ticks it left.
  size_t run(Ts first, int n, util::Db* via = nullptr) {
    // Sized for the whole run because the ticks are sent before the collector starts to receive.
    // Closing the channel ends the collector once it has taken the last one.
    TickChannel ticks(n);
    for (int i = 0; i < n; ++i) ticks.Send(core::ts::Time(first + i));
    ticks.Close();
    getOpenTables(samples, events, ticks, via ? *via : *db);
    return ticks.size();
  }

};

// "Orders" and "orders " fall on one key: count 1 + 1 = 2, used 1 + 2 = 3, locked 0 + 1 = 1. With
// table "t" that makes two keys of three gauges, hence the 6 metrics.
TEST_F(OpenTablesTest, CountsUsedAndLockedPerKeyAddingNamesThatNormaliseAlike) {
  showOpenTables = 1;
  openTables({"12"});
  db->Answer(kShow, Table({"Database", "Table", "In_use", "Name_locked"},
                          {{"shop", "Orders", "1", "0"}, {"shop", "orders ", "2", "1"}, {"shop", "t", "0", "0"},
                           {"shop", std::nullopt, "0", "0"}}));
  // With a period of 1 the tick itself is the one candidate second, so a single tick is enough for
  // a run.
  run(100, 1);
  auto s = samples.TryReceive();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Timestamp, 100u);
  EXPECT_EQ(s->Host, 12345u);
  const std::string k = "mysql.tables." + metricagent::ObjectNameToMetricComponent("shop") + "_orders.open.";
  EXPECT_EQ(s->Get(k + "count").Value, 2);
  EXPECT_EQ(s->Get(k + "used").Value, 3);
  EXPECT_EQ(s->Get(k + "locked").Value, 1);
  EXPECT_EQ(s->Get(k + "count").Type, 'g');
  EXPECT_EQ(s->GetNumMetrics(), 6u);  // the NULL row was skipped
  EXPECT_EQ(checkinStatus("getOpenTables"), "OK");
}

TEST_F(OpenTablesTest, RunsOnceAPeriodAtTheHostsSecondUnlessOnHighAlert) {
  showOpenTables = 60;
  openTables({"12"});
  db->Answer(kShow, Table({"Database", "Table", "In_use", "Name_locked"}, {}));
  const Ts due = core::ts::RandomlyWithinNext(6000, 60, {12345});
  // The 120 ticks cover two whole periods, 6000 to 6059 and 6060 to 6119, with one run in each. An
  // empty result still yields a sample, which carries the timestamp checked below.
  run(6000, 120);
  EXPECT_EQ(db->Count(kShow), 2);
  auto s = samples.TryReceive();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Timestamp, due);

  db->Reset();
  db->Answer(kShow, Table({"Database", "Table", "In_use", "Name_locked"}, {}));
  HighAlert().Set(true);
  run(6000, 5);
  EXPECT_EQ(db->Count(kShow), 5);
}

TEST_F(OpenTablesTest, CapStopsAndLeewayResumesAnnouncedUnlessTheDefaultPeriod) {
  for (int64_t period : {60, 300}) {
    reset();
    db->Reset();
    // Leftover samples of the previous round are discarded.
    while (samples.TryReceive()) {
    }
    showOpenTables = period;
    HighAlert().Set(true);  // every tick
    // Traced against a cap of 1000 and a leeway of 10: 1000.9 is truncated to 1000 and runs, 1001
    // stops, 991 is still above 990 and stays stopped, and 990 resumes. The stop falls on the
    // second tick, 101, and the restart on the fourth, 103.
    openTables({"1000.9", "1001", "991", "990", "990"});
    db->Answer(kShow, Table({"Database", "Table", "In_use", "Name_locked"}, {}));
    run(100, 5);
    EXPECT_EQ(db->Count(kShow), 3) << period;  // 1000.9, 990, 990
    auto raised = drain(events);
    if (period == 300) {
      EXPECT_TRUE(raised.empty());
      continue;
    }
    ASSERT_EQ(raised.size(), 2u);
    EXPECT_EQ(raised[0].Type, "MySQL Open Tables Tracking Stopped");
    EXPECT_EQ(raised[0].Start, 101u);
    EXPECT_EQ(raised[0].Level, "info");
    EXPECT_EQ(raised[1].Type, "MySQL Open Tables Tracking Started");
    EXPECT_EQ(raised[1].Start, 103u);
    EXPECT_EQ(raised[1].Message, "Open tables count lower than configured cap. Started tracking open tables.");
  }
}

TEST_F(OpenTablesTest, NotReadyWaitsAndNonNumbersEndTheCollector) {
  for (const char* bad : {"many", "inf", "nan"}) {
    reset();
    db->Reset();
    showOpenTables = 1;
    tests::LogCapture logs(log::kWarn, true);
    // The first two readings count as not ready and leave the collector waiting. The third ends
    // it, so one of the four ticks remains. Infinity and NaN are included because a parser may
    // accept them as numbers; the finiteness check then turns them down.
    openTables({std::nullopt, "", bad});
    EXPECT_EQ(run(100, 4), 1u) << bad;  // left on the third tick
    EXPECT_EQ(db->Count(kShow), 0);
    EXPECT_EQ(logs.Count(std::string("SHOW STATUS's Open_tables value '") + bad +
                         "' is non-parsable. disabling SHOW OPEN TABLES"),
              1u)
        << logs.Text();
    EXPECT_EQ(checkinStatus("getOpenTables"), "Error");
  }
}

TEST_F(OpenTablesTest, ASlowRunEndsTheCollectorOutsideTheHighAlertPeriod) {
  for (bool high : {false, true}) {
    reset();
    db->Reset();
    base::FakeClock clock;
    base::ScopedDefaultClock scoped(clock);
    // A run takes 1.5 s on the fake clock, over the limit of one second. Outside high alert the
    // first tick queries, the second finds the long run and gives up, and the third is left in the
    // channel. On high alert the duration is reset each time and all three ticks query.
    slowDb slow(*db, clock, 1500ms);
    showOpenTables = 1;
    HighAlert().Set(high);
    openTables({"5"});
    db->Answer(kShow, Table({"Database", "Table", "In_use", "Name_locked"}, {}));
    tests::LogCapture logs(log::kInfo, true);
    const size_t left = run(100, 3, &slow);
    if (high) {
      EXPECT_EQ(db->Count(kShow), 3);
      EXPECT_EQ(checkinStatus("getOpenTables"), "OK");
    } else {
      EXPECT_EQ(db->Count(kShow), 1);
      EXPECT_EQ(left, 1u);
      EXPECT_EQ(logs.Count("disabling SHOW OPEN TABLES: runtime = 1.5"), 1u) << logs.Text();
      EXPECT_EQ(checkinStatus("getOpenTables"), "Warn");
    }
  }
}

TEST_F(OpenTablesTest, StatementErrorsAreLoggedOnceAndTheCollectorGoesOn) {
  showOpenTables = 1;
  openTables({"5"});
  db->Fail(kShow, tests::ServerError(1227, "42000", "Access denied"));
  tests::LogCapture logs(log::kWarn, true);
  // The repeated error is logged once although the statement is tried on all three ticks. A failed
  // statement sends no sample, not even an empty one.
  run(100, 3);
  EXPECT_EQ(db->Count(kShow), 3);
  EXPECT_EQ(logs.Count("[WARN] getOpenTables: Error 1227"), 1u) << logs.Text();
  EXPECT_FALSE(samples.TryReceive().has_value());
}

TEST_F(OpenTablesTest, ZeroOrNegativePeriodDisables) {
  for (int64_t period : {0, -5}) {
    showOpenTables = period;
    tests::LogCapture logs(log::kInfo, true);
    // Both ticks remain because the period is tested before the first receive.
    EXPECT_EQ(run(100, 2), 2u);
    EXPECT_EQ(logs.Count("SHOW OPEN TABLES is disabled"), 1u);
  }
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
