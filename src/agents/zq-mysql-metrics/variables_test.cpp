/*
 * Drives the variables checker against recorded answers, one Update per chosen timestamp, and
 * looks at the change map, the readable values and the log. The cases cover volatile variables,
 * performance_schema consumers, the release of Wait, NULL values and the reading window. An answer
 * stays in place until it is replaced, so a test records again only what changes between readings.
 */
#include "agents/zq-mysql-metrics/variables.h"

#include <gtest/gtest.h>

#include <future>

#include "agents/action/action.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using tests::NameValues;
using tests::RecordedDb;
using tests::Table;

// The usable flag is process-wide, so it is cleared before and after each test; otherwise one
// test's setting would make the next one send the consumer statement.
class MySQLVariablesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPerfSchemaUsable(false); }
  void TearDown() override {
    SetPerfSchemaUsable(false);
    // TimedQuery starts action timers during each reading, so the action state is reset between
    // tests as well.
    action::ResetForTest();
  }

  std::shared_ptr<RecordedDb> db = std::make_shared<RecordedDb>();
  EventsQueue events{40};
};

TEST_F(MySQLVariablesTest, VolatileVariablesAreReadableButNeverInAChangeMap) {
  MySQLVariables vars(db, &events, 15);
  // Three readings one second apart, inside a window of 15 seconds; the forced flag makes each of
  // them query again.
  for (Ts t = 100; t < 103; ++t) {
    db->Answer(kVariablesStatement, NameValues({{"max_connections", "151"},
                                                {"gtid_executed", "uuid:1-" + std::to_string(t)},
                                                {"gtid_binlog_pos", "0-1-" + std::to_string(t)},
                                                {"timestamp", std::to_string(t)}}));
    CheckerUpdate u = vars.Update(t, nullptr, true);
    ASSERT_FALSE(u.err);
    EXPECT_FALSE(u.changes.count("gtid_executed"));
    EXPECT_FALSE(u.changes.count("gtid_binlog_pos"));
    EXPECT_FALSE(u.changes.count("timestamp"));
    EXPECT_EQ(vars.GetVariable("gtid_binlog_pos"), std::optional<std::string>("0-1-" + std::to_string(t)));
  }
  // The list of stored variables holds only the ordinary one, although all four names were in the
  // answer.
  EXPECT_EQ(vars.GetVariables({}), (VarMap{{"max_connections", "151"}}));
}

TEST_F(MySQLVariablesTest, SetBlacklistedVariableLastsUntilTheNextReading) {
  db->Answer(kVariablesStatement, NameValues({{"max_connections", "151"}, {"last_gtid", "0-1-5"}}));
  MySQLVariables vars(db, &events, 1);
  ASSERT_FALSE(vars.Update(100, nullptr, false).err);
  // Not a volatile name, so the call is ignored and the value read from the server, 151, stays.
  vars.SetBlacklistedVariable("max_connections", "7");
  vars.SetBlacklistedVariable("last_gtid", "0-1-9");
  // This name was not in the answer; setting it adds it until the next reading clears the store.
  vars.SetBlacklistedVariable("gtid_owned", "x");
  EXPECT_EQ(vars.GetVariable("max_connections"), std::optional<std::string>("151"));
  EXPECT_EQ(vars.GetVariable("last_gtid"), std::optional<std::string>("0-1-9"));
  EXPECT_EQ(vars.GetVariable("gtid_owned"), std::optional<std::string>("x"));
  // The same answer is read again: last_gtid returns to the server's value and gtid_owned, which
  // the server did not list, disappears.
  ASSERT_FALSE(vars.Update(101, nullptr, false).err);
  EXPECT_EQ(vars.GetVariable("last_gtid"), std::optional<std::string>("0-1-5"));
  EXPECT_EQ(vars.GetVariable("gtid_owned"), std::nullopt);
}

TEST_F(MySQLVariablesTest, ConsumersAreVariablesWhenPerformanceSchemaIsUsable) {
  SetPerfSchemaUsable(true);
  db->Answer(kVariablesStatement, NameValues({{"performance_schema", "ON"}}));
  db->Answer(kConsumersStatement, Table({"NAME", "ENABLED"}, {{"events_statements_current", "YES"},
                                                              {"events_statements_history_long", "NO"}}));
  MySQLVariables vars(db, &events, 1);
  ASSERT_FALSE(vars.Update(100, nullptr, false).err);
  EXPECT_EQ(vars.GetVariable("performance_schema_events_statements_current"), std::optional<std::string>("YES"));

  db->Answer(kConsumersStatement, Table({"NAME", "ENABLED"}, {{"events_statements_current", "NO"},
                                                              {"events_statements_history_long", "NO"}}));
  CheckerUpdate u = vars.Update(101, nullptr, false);
  ASSERT_FALSE(u.err);
  // Only the consumer that switched is reported, with its old and new value and the times of the
  // two readings, 100 and 101.
  EXPECT_EQ(u.changes, (ChangeMap{{"performance_schema_events_statements_current", {"YES", "NO", 100, 101}}}));

  // A failed consumer statement: logged, the consumers vanish, and come back.
  tests::LogCapture logs(log::kWarn);
  db->Fail(kConsumersStatement, tests::ServerError(1142, "42000", "SELECT command denied"));
  u = vars.Update(102, nullptr, false);
  ASSERT_FALSE(u.err);
  // Both consumers were missing from this reading, so each is a change to an empty value, while
  // the update itself succeeds.
  EXPECT_EQ(u.changes.size(), 2u);
  EXPECT_EQ(u.changes.at("performance_schema_events_statements_current").Current, "");
  EXPECT_EQ(logs.Count("could not query performance_schema.setup_consumers: Error 1142"), 1u);
  db->Answer(kConsumersStatement, Table({"NAME", "ENABLED"}, {{"events_statements_current", "NO"}}));
  u = vars.Update(103, nullptr, false);
  // The consumer went from missing to "NO", so its previous value is empty.
  EXPECT_EQ(u.changes.at("performance_schema_events_statements_current").Previous, "");
}

TEST_F(MySQLVariablesTest, WaitReturnsAfterTheFirstCompleteReading) {
  MySQLVariables vars(db, &events, 1);
  // Waits on a second thread, started before any reading, so that the test can see when it is
  // released.
  auto early = std::async(std::launch::async, [&] { return vars.Wait(); });
  // A failed statement and a reading with a bad row leave waiters waiting.
  db->Fail(kVariablesStatement, tests::ServerError(2013, "HY000", "Lost connection"));
  EXPECT_TRUE(vars.Update(100, nullptr, false).err);
  tests::Recorded bad = NameValues({{"a", "1"}, {"b", "2"}});
  // A NULL in the name column makes the second row unreadable, while the first row is still
  // stored.
  bad.rows[1][0] = std::nullopt;
  db->Answer(kVariablesStatement, bad);
  CheckerUpdate u = vars.Update(101, nullptr, false);
  ASSERT_FALSE(u.err);  // the good rows count
  EXPECT_EQ(vars.GetVariable("a"), std::optional<std::string>("1"));
  // Here the row is good but the rows end with an error, which also makes the reading incomplete.
  db->Answer(kVariablesStatement, Table({"Variable_name", "Value"}, {{"a", "1"}}, tests::ServerError(2013, "HY000", "x")));
  ASSERT_FALSE(vars.Update(102, nullptr, false).err);
  // After three incomplete readings the waiter must still be blocked; the short timeout is the
  // expected result.
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  db->Answer(kVariablesStatement, NameValues({{"a", "1"}, {"b", "2"}}));
  ASSERT_FALSE(vars.Update(103, nullptr, false).err);
  // The long limit is only an upper bound, as the complete reading at 103 releases the waiter.
  ASSERT_EQ(early.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(early.get());
  EXPECT_FALSE(vars.Wait());  // at once afterwards
}

// The NULL is read as an empty text, and an empty value for a name not yet stored is no change:
// only port is counted, and init_file stays unknown.
TEST_F(MySQLVariablesTest, ANullVariableIsEmptyAndSoNotStoredWhenNew) {
  db->Answer(kVariablesStatement, NameValues({{"init_file", std::nullopt}, {"port", "3306"}}));
  MySQLVariables vars(db, &events, 1);
  CheckerUpdate u = vars.Update(100, nullptr, false);
  EXPECT_EQ(u.changes.size(), 1u);
  EXPECT_EQ(vars.GetVariable("init_file"), std::nullopt);
}

TEST_F(MySQLVariablesTest, ReadsOncePerWindowUnlessForced) {
  db->Answer(kVariablesStatement, NameValues({{"port", "3306"}}));
  MySQLVariables vars(db, &events, 15);
  int read = 0;
  // The start, 1800000000, is a multiple of 15, so the 15 timestamps up to 1800000014 share one
  // window: the first reads and the other 14 do not.
  for (Ts t = 1800000000; t < 1800000015; ++t) read += vars.Update(t, nullptr, false).updated;
  EXPECT_EQ(read, 1);
  EXPECT_EQ(db->Count(kVariablesStatement), 1);
  // Forcing reads again although this window has already had its reading.
  EXPECT_TRUE(vars.Update(1800000003, nullptr, true).updated);
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
