/*
 * Checks the heartbeat from its smallest parts up: the quoting of the table option, the choice of
 * a row, the variable words, the two loops, then validation and start-up. The loop tests queue
 * ticks, close the channel and call the loop on the test's own thread, so ticks and answers pair
 * up in order. The start-up tests use manual tickers and real tasks, so they wait for
 * subscriptions and then stop the tickers and join the tasks. A recorded database supplies the
 * answers and errors.
 */
#include "agents/zq-mysql-metrics/replication.h"

#include <gtest/gtest.h>

#include <thread>

#include "agents/action/action.h"
#include "agents/zq-mysql-metrics/collector_test_util.h"
#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/checkers.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/variables.h"
#include "core/ts/ts.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using tests::NameValues;
using tests::RecordedDb;
using tests::Table;

// The reader's statement for the option kavrimot.heartbeat. It looks back 300 seconds, and the
// server's own row is not filtered out in SQL, which is why the choice has to skip it.
const std::string kRead =
    "SELECT server_id, host_id, ts FROM `kavrimot`.`heartbeat` WHERE ts > (unix_timestamp() - 300.000000) "
    "ORDER BY server_id";

// A tick's time. The reader tests add 500ms because the reader runs half a second after the
// writer.
base::WallTime at(Ts seconds, base::Duration fraction = 0ms) { return core::ts::Time(seconds) + fraction; }

// An empty err marks an option that must be accepted. The split comes before any look at
// backquotes, so `x.y` falls into two halves that each hold one stray backquote, and each is
// doubled and quoted anew. The NUL case passes its length of 5, as the literal would otherwise end
// at the NUL and read as the valid d.t. Names of 64 and 65 characters stand on either side of the
// limit.
TEST(HeartbeatTable, QuotesEachPartOrRefusesIt) {
  const std::string long64(64, 'x');
  struct {
    std::string option, sql, err;
  } cases[] = {
      {"kavrimot.heartbeat", "`kavrimot`.`heartbeat`", ""},
      {"a`b.c", "`a``b`.`c`", ""},
      {"`x`.`y``z`", "`x`.`y``z`", ""},          // already quoted: kept
      {"`x.y`", "```x`.`y```", ""},              // split at the first '.'
      {"d.t.u", "`d`.`t.u`", ""},
      {"d.it's", "`d`.`it's`", ""},
      {"d." + long64, "`d`.`" + long64 + "`", ""},
      {"nodot", "", "no '.' between database and table"},
      {".t", "", "database: empty name"},
      {"d.", "", "table: empty name"},
      {"d.``", "", "table: empty name"},
      {std::string("d.t\0x", 5), "", "table: NUL in name"},
      {"d." + long64 + "x", "", "table: name longer than 64 characters"},
  };
  for (const auto& c : cases) {
    auto got = heartbeatTableSQL(c.option);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.option << ": " << got.error().text();
      EXPECT_EQ(*got, c.sql) << c.option;
    } else {
      ASSERT_FALSE(got.ok()) << c.option;
      EXPECT_EQ(got.error().text(), c.err) << c.option;
    }
  }
}

// The lag is now - ts - 0.5: at 1003.5 a row of 1000.0 gives 3.0 and one of 1002.75 gives 0.25. A
// row of 1003.0 gives exactly 0 and is not before now, so the earlier lag of 7.0 stays and
// relative remains 0.
TEST(DelayChoice, NewestOtherRowBeforeNow) {
  struct {
    const char* name;
    double now;
    std::vector<heartbeatRow> rows;
    double lagBefore, lag;
    uint32_t relative;
  } cases[] = {
      {"own row only", 1003.5, {{1, 9, 1003.0}}, 0, 0, 0},
      {"one primary", 1003.5, {{2, 9, 1000.0}}, 0, 3.0, 2},
      {"newer of two", 1003.5, {{2, 9, 1002.0}, {3, 9, 1002.75}}, 0, 0.25, 3},
      {"equal: the first", 1003.5, {{2, 9, 1002.0}, {3, 9, 1002.0}}, 0, 1.0, 2},
      {"not before now: previous kept", 1003.5, {{2, 9, 1003.0}}, 7.0, 7.0, 0},
  };
  for (const auto& c : cases) {
    // A choice lasts for one tick and the lag lives outside it, which lets a tick without a chosen
    // row keep the previous value.
    delayChoice choice{.now = c.now, .self = 1};
    double lag = c.lagBefore;
    for (const auto& r : c.rows) choice.offer(r, &lag);
    EXPECT_DOUBLE_EQ(lag, c.lag) << c.name;
    EXPECT_EQ(choice.relative, c.relative) << c.name;
  }
}

// Only the listed words count: the empty text and a number other than 1, such as 2, are off.
TEST(VariableIsOn, TheFourWordsInAnyCase) {
  for (const char* on : {"1", "ON", "on", "Yes", "TRUE"}) EXPECT_TRUE(variableIsOn(on)) << on;
  for (const char* off : {"0", "OFF", "", "no", "2"}) EXPECT_FALSE(variableIsOn(off)) << off;
}

// The database is held by shared_ptr because runReplicationChecks takes one for tasks that go on
// after it returns.
class HeartbeatTest : public collectorTest {
 protected:
  std::shared_ptr<RecordedDb> db = std::make_shared<RecordedDb>();
  // Installs a variables checker that has already taken a reading. The server_id comes from it,
  // and replicationTask waits for that first reading before it does anything else.
  void variables(const std::vector<std::pair<std::string, tests::Cell>>& rows) {
    db->Answer(kVariablesStatement, NameValues(rows));
    auto vars = std::make_shared<MySQLVariables>(db, &events, 1);
    ASSERT_FALSE(vars->Update(100, nullptr, true).err);
    SetVariablesChecker(vars);
  }

  // Has to hold every tick of a test, since they are all sent before the loop starts to receive on
  // the same thread.
  TickChannel ticks{100};
};

// Three ticks meet three answers. The first row's host_id is the largest unsigned 64-bit number
// and must still be read. In the second answer the newest row, 1004.2, is the server's own and is
// passed over, so 1002.75 wins: 1003.5 - 1002.75 - 0.5 is 0.25 s, or 250000 microseconds.
TEST_F(HeartbeatTest, ReaderSendsTheDelayEachTickAndRepeatsTheLastOne) {
  auto rows = [](std::vector<std::vector<tests::Cell>> r) {
    return Table({"server_id", "host_id", "ts"}, std::move(r));
  };
  db->AnswerInTurn(kRead, {
                              rows({{"2", "18446744073709551615", "1000.000000"}}),
                              rows({{"1", "77", "1004.2"}, {"2", "5", "1002.0"}, {"3", "6", "1002.75"}}),
                              rows({{"1", "77", "1005.2"}}),
                          });
  ticks.Send(at(1003, 500ms));
  ticks.Send(at(1003, 500ms));
  ticks.Send(at(1005, 500ms));
  ticks.Close();
  getReplDelay(samples, ticks, events, *db, 1, "kavrimot.heartbeat");
  auto got = drain(samples);
  ASSERT_EQ(got.size(), 3u);
  const char* name = "mysql.status.replication_delay_us";
  // The tick of 1003.5 is stamped with its whole second, and the host is this agent's 77 rather
  // than the host_id of the row that was read.
  EXPECT_EQ(got[0].Timestamp, 1003u);
  EXPECT_EQ(got[0].Host, 77u);
  EXPECT_EQ(got[0].Get(name).Value, 3000000);
  EXPECT_EQ(got[0].Get(name).Type, 'g');
  EXPECT_EQ(got[1].Get(name).Value, 250000);
  EXPECT_EQ(got[2].Get(name).Value, 250000);  // only its own row: the last delay again
  EXPECT_EQ(got[2].Timestamp, 1005u);
  EXPECT_TRUE(drain(events).empty());
  EXPECT_EQ(checkinStatus("getReplDelay"), "OK");
}

// The first tick fails in the query and the second in reading the row, whose host_id is one above
// the unsigned 64-bit maximum. Neither ends the loop, and with no earlier delay to fall back on
// neither sends a sample.
TEST_F(HeartbeatTest, ReaderFailuresSendNothingAndRaiseOneEvent) {
  tests::LogCapture logs(log::kWarn, true);
  db->AnswerInTurn(kRead, {
                              tests::Failure(tests::ServerError(1146, "42S02", "Table doesn't exist")),
                              Table({"server_id", "host_id", "ts"}, {{"2", "18446744073709551616", "1.0"}}),
                              Table({"server_id", "host_id", "ts"}, {{"2", "5", "1.0"}}),
                          });
  for (Ts t : {10, 11, 12}) ticks.Send(at(t, 500ms));
  ticks.Close();
  getReplDelay(samples, ticks, events, *db, 1, "kavrimot.heartbeat");
  auto got = drain(samples);
  ASSERT_EQ(got.size(), 1u);  // the third tick only
  EXPECT_EQ(got[0].Timestamp, 12u);
  auto raised = drain(events);
  // Both failures are logged, but only the first raises an event, so a lasting fault does not send
  // one each second.
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].Type, "Replication Heartbeat Failure");
  EXPECT_EQ(raised[0].Level, "warn");
  // Finding the text at position 0 tests for a prefix. The message names the table as the option
  // wrote it, without the quoting.
  EXPECT_EQ(raised[0].Message.rfind("Can't SELECT heartbeat table kavrimot.heartbeat: Error 1146", 0), 0u)
      << raised[0].Message;
  EXPECT_EQ(logs.Count("[WARN] getReplDelay: "), 2u) << logs.Text();
  EXPECT_EQ(logs.Count("host_id: "), 1u) << logs.Text();
}

// The first tick inserts and each later one updates. INSERT IGNORE leaves a row that already has
// this server_id as it is, so a restarted writer does not fail on its own old row; the next update
// then brings ts and host_id up to date.
TEST_F(HeartbeatTest, WriterInsertsOnceThenUpdates) {
  const std::string insert = "INSERT IGNORE INTO `kavrimot`.`heartbeat`(server_id, host_id, ts) VALUES(4, 77, 20.000000)";
  const std::string update = "UPDATE `kavrimot`.`heartbeat` SET ts = %s, host_id = 77 WHERE server_id = 4";
  const std::string update21 = base::Sprintf(update, "21.000000");
  const std::string update22 = base::Sprintf(update, "22.000000");
  const std::string update23 = base::Sprintf(update, "23.000000");
  db->Answer(insert, Table({}, {}));
  // Unlike a failed insert, failed updates do not stop the writer: it goes on through 21 and 22 to
  // the good update at 23, which leaves the check-in at OK. The two failures raise a single event.
  db->Fail(update21, tests::ServerError(1142, "42000", "UPDATE command denied"));
  db->Fail(update22, tests::ServerError(1205, "HY000", "Lock wait timeout exceeded"));
  db->Answer(update23, Table({}, {}));
  for (Ts t : {20, 21, 22, 23}) ticks.Send(at(t));
  ticks.Close();
  pingReplDelay(ticks, events, *db, 4, "kavrimot.heartbeat");
  EXPECT_EQ(db->Count(insert), 1);
  EXPECT_EQ(db->Count(update23), 1);
  auto raised = drain(events);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].Message.rfind("Can't UPDATE heartbeat table kavrimot.heartbeat: Error 1142", 0), 0u);
  EXPECT_EQ(checkinStatus("pingReplDelay"), "OK");
}

TEST_F(HeartbeatTest, FailedInsertEndsTheWriter) {
  tests::LogCapture logs(log::kWarn, true);
  db->Fail("INSERT IGNORE INTO `kavrimot`.`heartbeat`(server_id, host_id, ts) VALUES(4, 77, 20.000000)",
           tests::ServerError(1142, "42000", "INSERT command denied"));
  for (Ts t : {20, 21}) ticks.Send(at(t));
  ticks.Close();
  pingReplDelay(ticks, events, *db, 4, "kavrimot.heartbeat");
  EXPECT_EQ(ticks.size(), 1u);  // the writer left after its first tick
  auto raised = drain(events);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].Message.rfind("Can't INSERT heartbeat table kavrimot.heartbeat: Error 1142", 0), 0u);
  EXPECT_EQ(logs.Count("[WARN] couldn't INSERT heartbeat Error 1142"), 1u) << logs.Text();
  // The writer left before it reported any state, so there is no check-in under its name.
  EXPECT_EQ(checkinStatus("pingReplDelay"), "");
}

// Each case must end alike: the flag off, one event, a "Warn" check-in and no reader subscribed.
// The first server_id, 4294967296, is 2 to the power 32 and so one too large for 32 bits.
TEST_F(HeartbeatTest, ValidationFailuresHandTheDelayBack) {
  struct {
    const char* name;
    std::string serverId;
    std::string table;
    bool tableMissing;
    std::vector<std::string> logged;
  } cases[] = {
      {"server_id over 32 bits", "4294967296", "kavrimot.heartbeat", false,
       {"[WARN] invalid @@server_id: cannot parse: "}},
      {"no such table", "3", "kavrimot.heartbeat", true,
       {"[WARN] Error querying heartbeat table: Error 1146",
        "[WARN] no replication heartbeat table configured by the name kavrimot.heartbeat"}},
      {"no dot", "3", "heartbeat", false,
       {"Error querying heartbeat table: no '.' between database and table",
        "configured by the name heartbeat"}},
  };
  for (const auto& c : cases) {
    reset();
    db->Reset();
    variables({{"server_id", c.serverId}, {"binlog_format", "MIXED"}});
    if (c.tableMissing) {
      db->Fail("SELECT * FROM `kavrimot`.`heartbeat`", tests::ServerError(1146, "42S02", "no table"));
    }
    // Set again for each case, because the failure before it turned the flag off.
    replHeartbeat = true;
    tests::LogCapture logs(log::kWarn, true);
    auto global = core::polytick::NewManual();
    auto half = core::polytick::NewManual();
    runReplicationChecks(samples, *global, *half, events, db, c.table, false);
    for (const auto& line : c.logged) EXPECT_EQ(logs.Count(line), 1u) << c.name << "\n" << logs.Text();
    EXPECT_FALSE(ReplHeartbeatOn()) << c.name;
    auto raised = drain(events);
    ASSERT_EQ(raised.size(), 1u) << c.name;
    EXPECT_EQ(raised[0].Type, "Replication Heartbeat Not Configured");
    EXPECT_EQ(raised[0].Level, "info");
    EXPECT_EQ(raised[0].Message.rfind("Heartbeat table could not be reached. If you want to set it up see https", 0),
              0u);
    EXPECT_EQ(checkinStatus("runReplicationChecks"), "Warn") << c.name;
    EXPECT_FALSE(half->IsSubscribed("runReplicationChecksHalf")) << c.name;
  }
}

TEST_F(HeartbeatTest, ReadOnlyServerStartsOnlyTheReader) {
  for (bool readOnly : {true, false}) {
    reset();
    db->Reset();
    variables({{"server_id", "3"}});
    db->Answer("SELECT * FROM `kavrimot`.`heartbeat`", Table({"server_id", "host_id", "ts"}, {}));
    db->Answer(kRead, Table({"server_id", "host_id", "ts"}, {}));
    replHeartbeat = true;
    auto global = core::polytick::NewManual();
    auto half = core::polytick::NewManual();
    runReplicationChecks(samples, *global, *half, events, db, "kavrimot.heartbeat", readOnly);
    // The reader subscribes on its own task after the call has returned, so the test polls for up
    // to 500 times 2 ms, about a second.
    for (int i = 0; i < 500 && !half->IsSubscribed("runReplicationChecksHalf"); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(half->IsSubscribed("runReplicationChecksHalf"));
    if (!readOnly) {
      for (int i = 0; i < 500 && !global->IsSubscribed("runReplicationChecksOne"); ++i)
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(global->IsSubscribed("runReplicationChecksOne"), !readOnly);
    EXPECT_TRUE(ReplHeartbeatOn());
    // The order matters: the loops return only when their ticks end, so a join before the stops
    // would not finish. The flag and the check-in are read after the join because the reader's
    // task changes them as it ends.
    global->Stop();
    half->Stop();
    metricagent::JoinRobustTasksForTest();
    EXPECT_FALSE(ReplHeartbeatOn());  // the reader ended
    EXPECT_EQ(checkinStatus("getReplDelay").rfind("Exited", 0), 0u);
  }
}

// One of the two variables being on is enough to disable writes; the log shows them as
// read_only/innodb_read_only.
TEST_F(HeartbeatTest, TheStartUpTaskReadsReadOnlyFromTheVariables) {
  tests::LogCapture logs(log::kInfo, true);
  variables({{"server_id", "3"}, {"read_only", "OFF"}, {"innodb_read_only", "ON"}});
  db->Answer("SELECT * FROM `kavrimot`.`heartbeat`", Table({"server_id", "host_id", "ts"}, {}));
  db->Answer(kRead, Table({"server_id", "host_id", "ts"}, {}));
  replHeartbeat = true;
  auto global = core::polytick::NewManual();
  auto half = core::polytick::NewManual();
  replicationTask(*global, *half, db);
  EXPECT_EQ(logs.Count("[INFO] Heartbeat: read-only server, disabling writes [OFF/ON]"), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("replication heartbeat routines started"), 1u);
  // The start-up task has exited by now while the reader it started lives on, as the subscription
  // below shows.
  EXPECT_EQ(checkinStatus("runReplicationChecks").rfind("Exited", 0), 0u);
  for (int i = 0; i < 500 && !half->IsSubscribed("runReplicationChecksHalf"); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(half->IsSubscribed("runReplicationChecksHalf"));
  EXPECT_FALSE(global->IsSubscribed("runReplicationChecksOne"));
  global->Stop();
  half->Stop();
  // The tasks were given the tickers by reference, so they must be finished before the tickers go
  // out of scope.
  metricagent::JoinRobustTasksForTest();
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
