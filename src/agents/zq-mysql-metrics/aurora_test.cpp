/*
 * Runs the Aurora replica checker and the start-up detection against a RecordedDb, which is given
 * the answer or error for a statement before the code under test sends it. The checker tests go
 * through Update and compare the stored variables and the gauges in the sample. The detection
 * tests work on process-wide state, which their fixture resets around each of them. They run the
 * detection on a second thread, because its pause between two tries blocks on a fake clock that
 * the test thread has to advance.
 */
#include "agents/zq-mysql-metrics/aurora.h"

#include <gtest/gtest.h>

#include <future>

#include "agents/action/action.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using core::telemetry::Sample;
using tests::Cell;
using tests::RecordedDb;
using tests::Table;

// Aurora's own columns, as the table shows them.
const std::vector<std::string> kAuroraColumns = {"Server_id", "Session_id", "Cpu", "Replica_lag_in_msec",
                                                 "Current_replay_latency_in_usec", "Last_update_timestamp"};

using Points = std::map<std::string, double>;

// Reduces the sample to name and value so that one comparison of maps also catches a gauge that
// should be absent. The type is checked here because the returned map no longer carries it.
Points values(const Sample& s) {
  Points out;
  for (const auto& [name, sp] : s.Points) {
    EXPECT_EQ(sp.Type, 'g') << name;
    out[name] = sp.Value;
  }
  return out;
}

// Each case sends one whole table through Update. In the first, the averages cover the two replica
// rows only: CPU (4 + 6) / 2 = 5, lag (10 + 30) / 2 = 20 and latency (100 + 300) / 2 = 200, while
// the primary's 12.5 goes to its own gauge.
TEST(AuroraReplicaStatus, ReadingsOfTheReplicaTable) {
  struct Case {
    const char* name;
    std::vector<std::vector<Cell>> rows;
    VarMap reading;
    Points metrics;
  };
  // Without replica rows the maximum lag is still sent, as 0, and so is the primary's CPU even
  // when the table is empty. A replica whose cells are not numbers still counts as a replica, so
  // its averages appear as 0 instead of being left out.
  const std::vector<Case> cases = {
      {"a primary and two replicas",
       {{"writer-1", "MASTER_SESSION_ID", "12.5", "0", "0", "2026-12-26 22:00:00"},
        {"reader-1", "a1b2", "4", "10", "100", "2026-12-26 22:00:00"},
        {"reader-2", "c3d4", "6", "30", "300", std::nullopt}},
       {{"current_primary", "writer-1"}, {"num_replicas", "2"}},
       {{"aurora.status.primary.cpu", 12.5},
        {"aurora.status.replicas.avg_cpu", 5},
        {"aurora.status.replicas.avg_lag_ms", 20},
        {"aurora.status.replicas.max_lag_ms", 30},
        {"aurora.status.replicas.avg_replay_latency_us", 200}}},
      {"no replica rows: no averages",
       {{"writer-1", "MASTER_SESSION_ID", "3", "0", "0", std::nullopt}},
       {{"current_primary", "writer-1"}, {"num_replicas", "0"}},
       {{"aurora.status.primary.cpu", 3}, {"aurora.status.replicas.max_lag_ms", 0}}},
      {"texts that are no numbers count as 0",
       {{"writer-1", "MASTER_SESSION_ID", "n/a", "0", "0", ""}, {"reader-1", "x", "", "abc", std::nullopt, ""}},
       {{"current_primary", "writer-1"}, {"num_replicas", "1"}},
       {{"aurora.status.primary.cpu", 0},
        {"aurora.status.replicas.avg_cpu", 0},
        {"aurora.status.replicas.avg_lag_ms", 0},
        {"aurora.status.replicas.max_lag_ms", 0},
        {"aurora.status.replicas.avg_replay_latency_us", 0}}},
      // An empty new value is not stored.
      {"no rows at all", {}, {{"num_replicas", "0"}},
       {{"aurora.status.primary.cpu", 0}, {"aurora.status.replicas.max_lag_ms", 0}}},
      {"a later primary row replaces the earlier",
       {{"writer-1", "MASTER_SESSION_ID", "1", "0", "0", ""}, {"writer-2", "MASTER_SESSION_ID", "2", "0", "0", ""}},
       {{"current_primary", "writer-2"}, {"num_replicas", "0"}},
       {{"aurora.status.primary.cpu", 2}, {"aurora.status.replicas.max_lag_ms", 0}}},
  };
  for (const auto& c : cases) {
    // A new checker for each case is needed because all of them read at second 100: a shared one
    // would have lastTry 100 after the first case, and the window test would refuse the next
    // reading.
    auto db = std::make_shared<RecordedDb>();
    db->Answer(kAuroraStatement, Table(kAuroraColumns, c.rows));
    AuroraReplicaStatus aurora(db, nullptr);
    Sample s{1, 100, {}};
    CheckerUpdate u = aurora.Update(100, &s, false);
    ASSERT_FALSE(u.err) << c.name;
    EXPECT_EQ(aurora.GetVariables({}), c.reading) << c.name;
    EXPECT_EQ(values(s), c.metrics) << c.name;
  }
  action::ResetForTest();
}

// The Session_id column is missing from the answer altogether, not just empty in the row. The row
// must still be taken as the primary, so "w" is stored and 9 goes to the primary's CPU gauge.
TEST(AuroraReplicaStatus, ARowWithoutSessionIdIsThePrimary) {
  auto db = std::make_shared<RecordedDb>();
  db->Answer(kAuroraStatement, Table({"Server_id", "Cpu"}, {{"w", "9"}}));
  AuroraReplicaStatus aurora(db, nullptr);
  Sample s{1, 100, {}};
  ASSERT_FALSE(aurora.Update(100, &s, false).err);
  EXPECT_EQ(aurora.GetVariable("current_primary"), std::optional<std::string>("w"));
  EXPECT_EQ(s.Get("aurora.status.primary.cpu").Value, 9);
  action::ResetForTest();
}

// 1146 and 1109 both mean that the table is missing and 1142 that the privilege is; another server
// error, here 2013, must come through unchanged. A failed reading leaves the sample without
// points.
TEST(AuroraReplicaStatus, ServerErrorsBecomeTheTwoKnownErrors) {
  struct Case {
    base::Error err;
    base::Error want;
  };
  const base::Error other = tests::ServerError(2013, "HY000", "Lost connection");
  const std::vector<Case> cases = {
      {tests::ServerError(1146, "42S02", "Table 'mysql.ro_replica_status' doesn't exist"), AuroraMissingTableError()},
      {tests::ServerError(1109, "42S02", "Unknown table"), AuroraMissingTableError()},
      {tests::ServerError(1142, "42000", "SELECT command denied"), AuroraMissingPrivilegeError()},
      {other, other},
  };
  EXPECT_EQ(AuroraMissingTableError().text(), "table `mysql.ro_replica_status` doesn't exist");
  EXPECT_EQ(AuroraMissingPrivilegeError().text(), "no SELECT privilege for table `mysql.ro_replica_status`");
  for (const auto& c : cases) {
    auto db = std::make_shared<RecordedDb>();
    db->Fail(kAuroraStatement, c.err);
    AuroraReplicaStatus aurora(db, nullptr);
    Sample s{1, 100, {}};
    CheckerUpdate u = aurora.Update(100, &s, false);
    EXPECT_EQ(u.err, c.want) << c.err.text();
    EXPECT_TRUE(s.Points.empty());
  }
  // An error after the last row fails the reading.
  auto db = std::make_shared<RecordedDb>();
  // The primary's row is read correctly before the error arrives, yet no gauge may be in the
  // sample: points may be added only once the rows have ended without an error.
  db->Answer(kAuroraStatement, Table(kAuroraColumns, {{"w", "MASTER_SESSION_ID", "1", "0", "0", ""}}, other));
  AuroraReplicaStatus aurora(db, nullptr);
  Sample s{1, 100, {}};
  EXPECT_EQ(aurora.Update(100, &s, false).err, other);
  EXPECT_TRUE(s.Points.empty());
  action::ResetForTest();
}

// A known detection state makes setAuroraInstance return without a statement, so a result left
// over from one test would change the next. Resetting on both sides also shields tests outside
// this fixture.
class SetAuroraInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { SetAuroraInstanceForTest(common::Trilean()); }
  void TearDown() override { SetAuroraInstanceForTest(common::Trilean()); }

  // Runs setAuroraInstance on its own thread; with `retry` the test moves
  // the clock past the 5-second pause.
  uint8_t run(bool onHost, bool retry) {
    // The captured references stay valid because a future from std::async waits for its task when
    // it is destroyed, which happens before the parameters and the fixture go away.
    auto done = std::async(std::launch::async, [&] { setAuroraInstance(db, onHost, clock); });
    if (retry) {
      // The clock may move only once the task is parked; if it moved earlier, the pause would
      // begin afterwards and wait for an advance that does not come. The count of 1 shows that the
      // first try precedes the pause.
      EXPECT_TRUE(clock.AwaitParked(1));
      EXPECT_EQ(db.Count(kAuroraCountStatement), 1);
      clock.Advance(std::chrono::seconds(5));
    }
    // These ten seconds are real time, unlike the five on the fake clock. A ready future means the
    // detection has finished, so the state read next is its result.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return AuroraInstance().value();
  }

  // GoogleTest builds a new fixture for each test, so time and recorded statements start afresh.
  base::FakeClock clock;
  RecordedDb db;
};

// Each of these answers settles the matter on the first try, including the denied one, which
// leaves the state unknown. A wrongly started pause would show as well: nothing advances the clock
// here, so the future would not become ready.
TEST_F(SetAuroraInstanceTest, TheAnswersOfTheCountStatement) {
  tests::LogCapture logs(log::kInfo, true);
  struct Case {
    const char* name;
    std::optional<base::Error> err;  // none: a count
    uint8_t want;
    int statements;
  };
  const std::vector<Case> cases = {
      {"a count", std::nullopt, common::Trilean::kTrue, 1},
      {"no such table", tests::ServerError(1146, "42S02", "Table doesn't exist"), common::Trilean::kFalse, 1},
      {"unknown table", tests::ServerError(1109, "42S02", "Unknown table"), common::Trilean::kFalse, 1},
      {"denied", tests::ServerError(1142, "42000", "SELECT command denied"), common::Trilean::kUnknown, 1},
  };
  for (const auto& c : cases) {
    // SetUp runs once for the whole loop, so each case has to clear the state itself; otherwise
    // the true of the first case would keep the later ones from sending anything.
    SetAuroraInstanceForTest(common::Trilean());
    db.Reset();
    if (c.err) {
      db.Fail(kAuroraCountStatement, *c.err);
    } else {
      db.Answer(kAuroraCountStatement, Table({"count(*)"}, {{"2"}}));
    }
    EXPECT_EQ(run(false, false), c.want) << c.name;
    EXPECT_EQ(db.Count(kAuroraCountStatement), c.statements) << c.name;
  }
  EXPECT_EQ(logs.Count("IsAuroraInstance"), 0u);
}

// Error 2013 is tried again, so both tries fail, each with its own warning, and one closing line
// follows. A second pause after the last try would block, as run advances the clock only once.
TEST_F(SetAuroraInstanceTest, TwoFailedTriesFiveSecondsApartLeaveItUndetermined) {
  tests::LogCapture logs(log::kInfo, true);
  db.Fail(kAuroraCountStatement, tests::ServerError(2013, "HY000", "Lost connection"));
  const base::MonoTime start = clock.Monotonic();
  EXPECT_EQ(run(false, true), common::Trilean::kUnknown);
  EXPECT_EQ(db.Count(kAuroraCountStatement), 2);
  EXPECT_EQ(clock.Monotonic() - start, std::chrono::seconds(5));
  EXPECT_EQ(logs.Count("[WARN] IsAuroraInstance query error: Error 2013"), 2u);
  EXPECT_EQ(logs.Count("[INFO] IsAuroraInstance failed"), 1u);

  // A failure that is no server error; then the second try succeeds.
  SetAuroraInstanceForTest(common::Trilean());
  db.Reset();
  logs.Clear();
  db.Fail(kAuroraCountStatement, base::Error("sql: database is closed"));
  // Started by hand instead of through run, because the prepared answer has to be exchanged while
  // the task is parked between its two tries.
  auto done = std::async(std::launch::async, [&] { setAuroraInstance(db, false, clock); });
  ASSERT_TRUE(clock.AwaitParked(1));
  // A count of 0 still makes the server Aurora: the success of the statement decides, not the
  // number it returns.
  db.Answer(kAuroraCountStatement, Table({"count(*)"}, {{"0"}}));
  clock.Advance(std::chrono::seconds(5));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(AuroraInstance().IsTrue());
  EXPECT_EQ(logs.Count("[WARN] IsAuroraInstance error: sql: database is closed"), 1u);
}

// On-host capture settles the state as false without asking the server. The second half sets the
// state to true first and passes onHost as false, so only the known state can keep the statement
// from being sent.
TEST_F(SetAuroraInstanceTest, OnHostOrAlreadyKnownSendsNothing) {
  EXPECT_EQ(run(true, false), common::Trilean::kFalse);
  EXPECT_TRUE(db.Sent().empty());
  SetAuroraInstanceForTest(common::Trilean(common::Trilean::kTrue));
  EXPECT_EQ(run(false, false), common::Trilean::kTrue);
  EXPECT_TRUE(db.Sent().empty());
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
