/*
 * Runs the processlist collector and its connection records against prepared answers to exact SQL
 * texts, on a clock the tests move by hand. The fixture's collector() answers the set-up's probes
 * and so decides which detectors are on; run() then swaps in a new listing and returns the one
 * sample it gives. Detector statements are prepared with their ids filled in, so a test also fixes
 * which connections are asked about, and these answers must be in place before run(). Events,
 * samples and records come out through queues that the tests drain, so a later check sees what
 * came after the last drain. The connection record tests drive conninfoRecords directly, in the
 * order BeginRun, a Candidate per connection, Send.
 */
#include "agents/zq-mysql-metrics/processlist.h"
#include "agents/zq-mysql-metrics/processlist_test_util.h"

#include <gtest/gtest.h>

#include <thread>

#include "agents/checkin/checkin.h"
#include "agents/zq-mysql-metrics/aurora.h"
#include "agents/zq-mysql-metrics/collector_test_util.h"
#include "agents/zq-mysql-metrics/privileges.h"
#include "agents/zq-mysql-metrics/threadsleep.h"
#include "base/codec.h"
#include "base/text.h"
#include "core/ident/ident.h"
#include "core/ts/ts.h"
#include "platform/mysql/errors.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using tests::Cell;
using tests::RecordedDb;
using tests::Table;

// A template with its ids in place, as the detectors send it.
std::string with(std::string_view tmpl, std::string_view ids) {
  // The templates are in printf style: "IN (%s)" with "1,2" becomes "IN (1,2)", and an escaped
  // "%%" shrinks to a single percent sign. The first of each is handled. A template without "%s"
  // makes replace throw, as find then gives no valid position.
  std::string s(tmpl);
  s.replace(s.find("%s"), 2, ids);
  if (size_t at = s.find("%%"); at != std::string::npos) s.erase(at, 1);
  return s;
}

// The order must match cells(), which lays out a row by position.
const std::vector<std::string> kPsColumns = {"PROCESSLIST_ID",    "PROCESSLIST_USER",    "PROCESSLIST_HOST",
                                             "PROCESSLIST_DB",    "PROCESSLIST_COMMAND", "PROCESSLIST_TIME",
                                             "PROCESSLIST_STATE", "PROCESSLIST_INFO",    "THREAD_ID"};

// A cell is text as the server sends it, and std::nullopt stands for SQL NULL. The tests fill the
// fields by position, so their order matters.
struct plRow {
  Cell id, user, host, db, command, time, state, info, thread;
};
std::vector<Cell> cells(const plRow& r) { return {r.id, r.user, r.host, r.db, r.command, r.time, r.state, r.info, r.thread}; }

// The error in `after`, if there is one, comes once the rows have been read, like a connection
// lost in the middle of a listing.
tests::Recorded psRows(const std::vector<plRow>& rows, base::Error after = {}) {
  std::vector<std::vector<Cell>> out;
  for (const plRow& r : rows) out.push_back(cells(r));
  return Table(kPsColumns, out, after);
}

// A connection busy with `sql` for `secs`, its thread id 1000 + id.
plRow busy(int id, int secs, const std::string& sql, const std::string& host = "10.0.0.9:4000") {
  return {std::to_string(id), "app", host, "shop", "Query", std::to_string(secs), "executing", sql,
          std::to_string(1000 + id)};
}

class ProcesslistTest : public processlistTestBase {
 protected:
  // Set-up on the P_S source with the detectors chosen by the answers.
  std::unique_ptr<processlistCollector> collector(bool lockIS = true, bool lockPS = false, bool waits = true,
                                                  ServerInfoQueue* serverInfo = nullptr) {
    // Set-up tries each detector statement with id 0. An answer keeps the detector even when it
    // has no rows, and the error turns it off, so the column names do not matter here.
    const base::Error no = tests::ServerError(1109, "42S02", "Unknown table");
    db->Answer(with(kLockQueryInfoSchema, "0"), lockIS ? Table({"a", "b", "c"}, {}) : tests::Failure(no));
    db->Answer(with(kLockQueryPerfSchema, "0"), lockPS ? Table({"a", "b", "c"}, {}) : tests::Failure(no));
    db->Answer(with(kWaitQuery, "0"), waits ? Table({"a", "b", "c"}, {}) : tests::Failure(no));
    // The listing needs at least one row, because "auto" passes over a performance_schema that
    // lists nothing.
    db->Answer(kPerfSchemaProcesslist, psRows({busy(1, 0, "SELECT 1")}));
    db->Answer("SELECT THREAD_ID, IP, PORT FROM performance_schema.socket_instances LIMIT 1",
               Table({"THREAD_ID", "IP", "PORT"}, {{"1001", "10.0.0.9", "4000"}}));
    auto c = std::make_unique<processlistCollector>(db, samples, events, serverInfo, nullptr, "none", clock);
    EXPECT_TRUE(c->setUp("auto", *state));
    return c;
  }
  core::telemetry::Sample run(processlistCollector& c, const std::vector<plRow>& rows, base::Error after = {},
                              base::Error* err = nullptr) {
    // Replaces the listing given before, so each call stands for the server's state at one moment.
    // The record limit of 0 below keeps connection records out of these runs.
    db->Answer(kPerfSchemaProcesslist, psRows(rows, after));
    return oneSample(c, clock.Now(), 0, err);
  }

  std::shared_ptr<RecordedDb> db = std::make_shared<RecordedDb>();
  base::FakeClock clock;
};

TEST(ProcesslistDigest, StatesLoseTheirNumbers) {
  stateDigester d;
  EXPECT_EQ(d.digestState("Waiting for 3 of 12 rows"), "Waiting for ? of ? rows");
  EXPECT_EQ(d.digestState("Sending data"), "Sending data");
  // The same state again must give the same text as the first time.
  EXPECT_EQ(d.digestState("Sending data"), "Sending data");
  EXPECT_EQ(d.digestState("12"), "?");
}

TEST(ProcesslistDigest, SuspectDigestsAreCountedNeverSent) {
  struct Case {
    const char* sql;
    const char* obfuscation;
    bool digest;
    const char* suspect;
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE b = 5", "auto", true, ""},
      {"SELECT a FROM t WHERE b = 5", "none", true, ""},
      {"SELECT a FROM t WHERE b = 5", "checksum", false, ""},
      {"INSERT INTO t (a) VALUES (1) WHERE x", "auto", false, "insert_where"},
      {"SET @a = 1 WHERE x", "auto", false, "set_where"},
      {"SELECT a FROM t WHERE b = 1 AND c = (x WHERE y)", "auto", false, "select_where_where"},
      {"SELECT a FROM t WHERE u = http://evil/x", "auto", false, "plaintext"},
      {"SELECT 1; INSERT INTO t VALUES (1) WHERE x", "auto", false, "insert_where"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " " + c.obfuscation);
    std::string scratch;
    digestedQuery q = digestQuery(c.sql, c.obfuscation, &scratch);
    // The id is there even when the text is withheld, so a suspect statement can still be counted.
    EXPECT_NE(q.id, 0u);
    EXPECT_EQ(!q.digest.empty(), c.digest);
    EXPECT_EQ(q.suspect, c.suspect);
  }
  std::string scratch;
  // An empty statement gets id 0, which therefore means no statement.
  EXPECT_EQ(digestQuery("", "none", &scratch).id, 0u);
}

TEST(ProcesslistConninfo, HashIsCrc64OfLittleEndianBytes) {
  // Zero has the same bytes in either order, so this value pins the CRC itself and the next one
  // pins the byte order.
  EXPECT_EQ(hashUint64(0), 0xb66a73654282cac0ULL);
  EXPECT_EQ(hashUint64(1), 0x6cd4e6ca85059580ULL);
}

TEST(ProcesslistConninfo, ValidIPAndPort) {
  // The port follows the last colon, so "fe80::1:3306" is address fe80::1 with port 3306, with or
  // without brackets. Ports run from 1 to 65535. Host names, a missing port and a bare "0" as the
  // address are refused.
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.5:3306", true},  {"[fe80::1]:3306", true}, {"fe80::1:3306", true}, {"10.0.0.5:0", false},
      {"10.0.0.5:70000", false}, {"db-client:51234", false}, {"localhost", false}, {"0:3306", false},
  };
  for (auto [text, valid] : cases) EXPECT_EQ(validIPAndPort(text), valid) << text;
}

TEST_F(ProcesslistTest, GroupsRowsByCommandStateHostAndUser) {
  auto c = collector(false, false, false);
  core::telemetry::Sample s = run(*c, {
      {"1", "app.user-1", "10.0.0.5:51234", "shop", "Query", "4", "Waiting for 3 of 12 rows", "SELECT 1", "11"},
      {"2", "app.user-1", "[::1]:3306", std::nullopt, "Sleep", "7", "", std::nullopt, "12"},
      {"3", "web", "localhost", "shop", "Query", "5", "cleaned up", "SELECT b FROM u", "13"},
      {"4", "web", "10.0.0.5:51235", "shop", "Query", "-3", "executing", "SELECT 1", "14"},
      {"5", "repl", "10.0.0.6:1000", std::nullopt, "Binlog Dump", "100", "Master has sent all binlog", std::nullopt, "15"},
      {"6", std::string(40, 'u') + "a", "h", "x", std::nullopt, "1", "executing", std::nullopt, "16"},
      {"7", std::string(40, 'u') + "b", "h", "x", "Sleep", "1", std::nullopt, std::nullopt, "17"},
  });
  // The state becomes a key by way of its digest, in lower case and with underscores for spaces.
  EXPECT_EQ(value(s, "mysql.processlist.state.waiting_for_?_of_?_rows.count"), 1);
  EXPECT_EQ(value(s, "mysql.processlist.command.sleep.count"), 3);  // rows 2, 3 (cleaned up), 7
  // Rows 2, 3 and 7 give 7 + 5 + 1 = 13 seconds, in microseconds.
  EXPECT_EQ(value(s, "mysql.processlist.command.sleep.time_us"), 13e6);
  // Row 2 has an empty state and row 7 a NULL one. Row 3 is the third: "cleaned up" is counted as
  // no state.
  EXPECT_EQ(value(s, "mysql.processlist.state.null.count"), 3);
  EXPECT_EQ(value(s, "mysql.processlist.command.null.count"), 1);
  EXPECT_EQ(value(s, "mysql.processlist.command.binlog_dump.count"), 1);
  // Dots and dashes turn into underscores, since a dot would split the metric name.
  EXPECT_EQ(value(s, "mysql.processlist.users.app_user_1.count"), 2);
  // Cut to 32 bytes, the two users share one key.
  EXPECT_EQ(value(s, "mysql.processlist.users." + std::string(32, 'u') + ".count"), 2);
  // Totals count rows, not distinct keys: the seven rows fall under four user keys.
  EXPECT_EQ(value(s, "mysql.totals.processlist.users.count"), 7);
  EXPECT_EQ(value(s, "mysql.processlist.callers.10_0_0_5.count"), 2);
  EXPECT_EQ(value(s, "mysql.processlist.callers.10_0_0_5.time_us"), 4e6);  // Time -3 counts as 0
  // From "[::1]:3306" the port, the brackets and the leading colons go, which leaves "1".
  EXPECT_EQ(value(s, "mysql.processlist.callers.1.count"), 1);
  EXPECT_EQ(value(s, "mysql.processlist.callers.localhost.count"), 1);
  // "cleaned up" drops its statement; Time -3 keeps it.
  EXPECT_EQ(value(s, qname("SELECT 1", "count")), 2);
  EXPECT_EQ(value(s, qname("SELECT 1", "time_us")), 4e6);
  EXPECT_FALSE(s.Has(qname("SELECT b FROM u", "count")));
  // Rows 1 and 4, both running SELECT 1; the other rows have no statement or lost it.
  EXPECT_EQ(value(s, "mysql.totals.processlist.query.count"), 2);
  EXPECT_FALSE(s.Has("mysql.totals.processlist.suspectdigest.count"));
  // Rows 1, 2, 3 and 7 reach the thread table; Time -3, Binlog Dump and the
  // command-less row do not (and with no detector the run prunes them all).
  EXPECT_EQ(ThreadSleepCount(), 0u);
}

TEST_F(ProcesslistTest, ThreadTablesHoldListedConnectionsWhileDetectorsRun) {
  auto c = collector(true, false, true);
  // Just connection 1 is asked about, by connection id for locks and by thread id 1001 for waits.
  db->Answer(with(kLockQueryInfoSchema, "1"), Table({"a", "b", "c"}, {}));
  db->Answer(with(kWaitQuery, "1001"), Table({"a", "b", "c"}, {}));
  run(*c, {
      busy(1, 4, "SELECT 1"),
      {"2", "app", "10.0.0.5:1", "shop", "Sleep", "7", "", std::nullopt, "1002"},
      {"4", "web", "10.0.0.5:2", "shop", "Query", "-3", "executing", "SELECT 1", "1004"},
      {"5", "repl", "10.0.0.6:1000", std::nullopt, "Binlog Dump", "100", "x", std::nullopt, "1005"},
  });
  EXPECT_EQ(ThreadSleepCount(), 2u);
  // A sleeping connection keeps its Time in the table; a busy one is there with 0.
  EXPECT_EQ(ThreadSleepSeconds(2), 7u);
  EXPECT_EQ(ThreadSleepSeconds(1), 0u);
  // Connection 2 is no longer listed, so the complete listing prunes it.
  run(*c, {busy(1, 5, "SELECT 1")});
  EXPECT_EQ(ThreadSleepCount(), 1u);
}

TEST_F(ProcesslistTest, AnErrorAfterSomeRowsSendsTheSampleAndPrunesNothing) {
  auto c = collector(true, false, false);
  db->Answer(with(kLockQueryInfoSchema, "1"), Table({"a", "b", "c"}, {}));
  run(*c, {busy(1, 4, "SELECT 1"), busy(2, 4, "SELECT 1")});
  base::Error err;
  // The listing breaks off after connection 1, so the absence of connection 2 proves nothing and
  // its entry must stay. The row already read still counts.
  core::telemetry::Sample s = run(*c, {busy(1, 5, "SELECT 1")}, base::Error("read: connection reset"), &err);
  EXPECT_TRUE(err);
  EXPECT_EQ(value(s, "mysql.totals.processlist.query.count"), 1);
  EXPECT_EQ(ThreadSleepCount(), 2u);
  // A row that cannot be read sends nothing.
  db->Answer(kPerfSchemaProcesslist, psRows({{"x", "app", "h", "d", "Query", "1", "s", "SELECT 1", "1"}}));
  // The id "x" is not a number. Unlike a listing that breaks off, this run returns its error
  // without a sample.
  EXPECT_TRUE(c->generateProcessListStats(clock.Now(), 0));
  EXPECT_TRUE(drain(samples).empty());
}

TEST_F(ProcesslistTest, LongRunningQueryRaisesOneEventPerStretch) {
  // The time must exceed the threshold: 91 seconds raises an event, 90 does not.
  longRunningEventThreshold = 90s;
  auto c = collector(false, false, false);
  const std::string sql = "SELECT SLEEP(200)";
  run(*c, {busy(7, 91, sql)});
  std::vector<api_client::Event> got = drain(events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "Long Running Query");
  EXPECT_EQ(got[0].Level, "info");
  EXPECT_EQ(got[0].Digest, queryIdOf(sql));
  EXPECT_EQ(got[0].Duration, 91);
  EXPECT_EQ(got[0].Metric, base::Sprintf("host.queries.q.%016x.time_us", queryIdOf(sql)));
  EXPECT_EQ(got[0].Message, base::Sprintf("Query %016x from user 'app' on database 'shop' has been running for 91 seconds.",
                                          queryIdOf(sql)));
  // Connection 7 is still in the stretch already reported, and connection 8 is exactly at the
  // threshold.
  run(*c, {busy(7, 92, sql), busy(8, 90, sql)});
  EXPECT_TRUE(drain(events).empty());
  // A Time below the threshold ends the stretch, so the next run at 95 seconds counts as a new one
  // and raises a second event.
  run(*c, {busy(7, 1, sql)});
  run(*c, {busy(7, 95, sql)});
  EXPECT_EQ(drain(events).size(), 1u);
}

TEST_F(ProcesslistTest, LockDetectorNamesWaitersAndHolders) {
  const std::string a = "UPDATE t SET x = 1 WHERE id = 1", b = "SELECT * FROM t FOR UPDATE";
  auto c = collector(true, false, false);
  // Connection 11 (statement a) waits in trx 600 for trx 500 of connection 10 (statement b).
  db->Answer(with(kLockQueryInfoSchema, "10,11"), Table({"a", "b", "c"}, {{"500", "600", "11"}}));
  // The lock rows name the waiter's connection but give the blocker by transaction alone, so a
  // second statement turns 500 into connection 10.
  db->Answer(std::string(kTrxConnQuery) + "500)", Table({"trx_id", "conn"}, {{"500", "10"}}));
  core::telemetry::Sample s = run(*c, {busy(10, 5, b), busy(11, 3, a)});
  EXPECT_EQ(value(s, qname(a, "locked")), 1);
  EXPECT_EQ(value(s, qname(b, "lock")), 1);
  EXPECT_EQ(value(s, "mysql.totals.processlist.query.lock"), 1);
  EXPECT_EQ(value(s, "mysql.totals.processlist.query.locked"), 1);
  // Known now: no second look-up.
  run(*c, {busy(10, 6, b), busy(11, 4, a)});
  EXPECT_EQ(db->Count(std::string(kTrxConnQuery) + "500)"), 1);

  // Three waiters of one statement, a blocker no one knows, and a connection that both waits and blocks.
  db->Answer(with(kLockQueryInfoSchema, "20,21,22,23"),
             Table({"a", "b", "c"}, {{"900", "901", "20"}, {"900", "902", "21"}, {"901", "903", "22"}, {std::nullopt, std::nullopt, "23"}}));
  // Transaction 900 belongs to no connection found here, so its holder cannot be named.
  // Transaction 901 needs no look-up, as the first lock row ties it to connection 20.
  db->Answer(std::string(kTrxConnQuery) + "900)", Table({"trx_id", "conn"}, {}));
  s = run(*c, {busy(20, 5, a), busy(21, 5, a), busy(22, 5, a), busy(23, 5, a)});
  // 20 waits and (as trx 901's connection) blocks 22: it counts in neither.
  EXPECT_EQ(value(s, qname(a, "locked")), 3);
  // The three locked ones are 21, 22 and 23; the last counts although its transaction ids are
  // NULL. With 900 unresolved and 20 left out, no holder remains to be counted.
  EXPECT_FALSE(s.Has(qname(a, "lock")));
  EXPECT_FALSE(s.Has("mysql.totals.processlist.query.lock"));
}

TEST_F(ProcesslistTest, LockDetectorNamesAtMostOneHundredConnections) {
  for (int n : {150, 100}) {
    SCOPED_TRACE(n);
    // Both sizes ask with the same 100 ids, so without the reset the second round would count the
    // first one's query as well.
    db->Reset();
    auto c = collector(true, false, false);
    std::vector<plRow> rows;
    std::string ids;
    for (int i = 1; i <= n; ++i) {
      rows.push_back(busy(i, 2, "SELECT 1"));
      // Only the first 100 connections go into the statement, however long the list is.
      if (i <= 100) ids += (i > 1 ? "," : "") + std::to_string(i);
    }
    db->Answer(with(kLockQueryInfoSchema, ids), Table({"a", "b", "c"}, {}));
    tests::LogCapture logs(log::kInfo);
    run(*c, rows);
    EXPECT_EQ(db->Count(with(kLockQueryInfoSchema, ids)), 1);
    // The message comes when the limit is reached, not just when it is passed, so exactly 100
    // connections log it too.
    EXPECT_EQ(logs.Count("too many long-running queries, using LD for 100 instead of " + std::to_string(n)), 1u);
  }
}

TEST_F(ProcesslistTest, BadConnectionTurnsADetectorOffForGood) {
  auto c = collector(true, false, true);
  // A lost connection counts as a bad connection and turns the lock detector off after one try.
  // The plain error given for the waits leaves that detector on, so it is asked again in the
  // second run.
  db->Fail(with(kLockQueryInfoSchema, "1"),
           base::Error("Lost connection to server during query", platform::mysql::kErrServerLost)
               .WithKind(base::ErrorKind::kOther, platform::mysql::kClientErrorType));
  db->Fail(with(kWaitQuery, "1001"), base::Error("Error 1146: no such table"));
  tests::LogCapture logs;
  run(*c, {busy(1, 2, "SELECT 1")});
  run(*c, {busy(1, 3, "SELECT 1")});
  EXPECT_EQ(db->Count(with(kLockQueryInfoSchema, "1")), 1);
  EXPECT_EQ(db->Count(with(kWaitQuery, "1001")), 2);
  EXPECT_EQ(logs.Count("LD query failed with ErrBadConn, disabling Lock Detector:"), 1u);
  EXPECT_EQ(logs.Count("Waits query failed:"), 2u);
  EXPECT_TRUE(c->lockQuery().empty());
}

TEST_F(ProcesslistTest, MySQL8LockVariantGoesByThreadIds) {
  const std::string a = "UPDATE t SET x = 1 WHERE id = 1", b = "SELECT * FROM t FOR UPDATE";
  auto c = collector(false, true, false);
  ASSERT_TRUE(c->lockQueryIsPerfSchema());
  // The third column holds a thread id here, 1011 for connection 11, while the look-up of the
  // blocker still answers with a connection id. Both must lead to the right statement.
  db->Answer(with(kLockQueryPerfSchema, "1010,1011"), Table({"a", "b", "c"}, {{"500", "600", "1011"}}));
  db->Answer(std::string(kTrxConnQuery) + "500)", Table({"trx_id", "conn"}, {{"500", "10"}}));
  core::telemetry::Sample s = run(*c, {busy(10, 5, b), busy(11, 3, a)});
  EXPECT_EQ(value(s, qname(a, "locked")), 1);
  EXPECT_EQ(value(s, qname(b, "lock")), 1);
}

TEST_F(ProcesslistTest, WaitsSumPerStatementAndTypeCappedAtOneSecond) {
  auto c = collector(false, false, true);
  // TIMER_WAIT is in picoseconds. The first wait, 2.5 s, is cut to 1,000,000 µs and the second is
  // 1 µs, so the two threads running SELECT 1 sum to 1,000,001 µs. Thread 1003 is not in the
  // listing, so its wait is logged and left out.
  db->Answer(with(kWaitQuery, "1001,1002"),
             Table({"THREAD_ID", "EVENT_NAME", "TIMER_WAIT"},
                   {{"1001", "wait/io/table/sql/handler", "2500000000000"},
                    {"1002", "wait/io/table/sql/handler", "1000000"},
                    {"1003", "wait/io/table/sql/handler", "1"}}));
  tests::LogCapture logs;
  core::telemetry::Sample s = run(*c, {busy(1, 3, "SELECT 1"), busy(2, 3, "SELECT 1")});
  // The wait's part of the name is an id made from the event name without its "wait/" prefix and
  // with underscores for slashes.
  const std::string p = base::Sprintf("host.queries.q.%016x.waits.%016x.", queryIdOf("SELECT 1"),
                                      core::ident::IDFromString("io_table_sql_handler"));
  EXPECT_EQ(value(s, p + "time_us"), 1'000'001);
  EXPECT_EQ(value(s, p + "count"), 2);
  EXPECT_EQ(logs.Count("Could not find queryID for thread id 1003"), 1u);
}

TEST_F(ProcesslistTest, IdleTransactionsAskForConnectionsAsleepLongEnough) {
  struct Case {
    base::Duration threshold;
    const char* ids;
  };
  // 0.5 s truncates to 0: every listed connection, busy ones included.
  const Case cases[] = {{10s, "1009,1010"}, {500ms, "1001,1008,1009,1010"}};
  for (const Case& k : cases) {
    reset();
    db->Reset();
    maxIdleTransactionThreshold = k.threshold;
    auto c = collector(false, false, true);
    db->Answer(with(kWaitQuery, "1001"), Table({"a", "b", "c"}, {}));
    const std::string sql = std::string(kIdleTrxQuery) + k.ids + ") GROUP BY trx.thread_id";
    // The figures are taken by position, as these column names do not matter. The NULL in the last
    // column must come out as 0 rows sent.
    db->Answer(sql, Table({"thread_id", "c", "e", "trx_runtime", "x", "ex", "af", "se"},
                          {{"1010", "2", "9", "12.5", "0.1", "30", "2", std::nullopt}}));
    auto sleeping = [](int id, int secs) {
      return plRow{std::to_string(id), "app", "10.0.0.9:1", "shop", "Sleep", std::to_string(secs), "", std::nullopt,
                   std::to_string(1000 + id)};
    };
    core::telemetry::Sample s = run(*c, {busy(1, 3, "SELECT 1"), sleeping(8, 9), sleeping(9, 10), sleeping(10, 11)});
    EXPECT_EQ(db->Count(sql), 1) << k.ids;
    EXPECT_EQ(value(s, "mysql.trx.idle.thread_ids.1010.trx_runtime"), 12.5);
    EXPECT_EQ(value(s, "mysql.trx.idle.thread_ids.1010.rows_examined"), 30);
    EXPECT_EQ(value(s, "mysql.trx.idle.thread_ids.1010.rows_sent"), 0);
    EXPECT_EQ(s.Get("mysql.trx.idle.thread_ids.1010.rows_affected").Type, core::telemetry::kTypeCount);
  }
}

TEST_F(ProcesslistTest, SetUpChoosesTheSource) {
  // P_S lists nothing, I_S works: I_S with the PROCESS check, lock query kept.
  db->Answer(with(kLockQueryInfoSchema, "0"), Table({"a"}, {}));
  db->Fail(with(kWaitQuery, "0"), base::Error("no"));
  // An empty listing is not an error, yet it makes "auto" move on to the next source.
  db->Answer(kPerfSchemaProcesslist, psRows({}));
  db->Answer(kInfoSchemaProcesslist, Table({"ID"}, {{"1"}}));
  // An answer without rows passes the check; what fails it is an error, such as the 1227 in the
  // next test.
  db->Answer(kPrivilegeCheck, Table({"Type", "Name", "Status"}, {}));
  processlistCollector c(db, samples, events, nullptr, nullptr, "auto", clock);
  ASSERT_TRUE(c.setUp("auto", *state));
  EXPECT_EQ(c.sourceStatement(), kInfoSchemaProcesslist);
  EXPECT_EQ(c.lockQuery(), kLockQueryInfoSchema);
  EXPECT_EQ(db->Count(kPrivilegeCheck), 1);

  // Aurora (or not known to be otherwise) drops the I_S lock query.
  SetAuroraInstanceForTest(common::Trilean(common::Trilean::kUnknown));
  processlistCollector aurora(db, samples, events, nullptr, nullptr, "auto", clock);
  ASSERT_TRUE(aurora.setUp("auto", *state));
  EXPECT_TRUE(aurora.lockQuery().empty());
}

TEST_F(ProcesslistTest, MissingProcessPrivilegeEndsTheTaskWithOneEvent) {
  db->Answer(with(kLockQueryInfoSchema, "0"), Table({"a"}, {}));
  db->Answer(with(kWaitQuery, "0"), Table({"a"}, {}));
  db->Fail(kPrivilegeCheck, tests::ServerError(1227, "42000", "Access denied; you need the PROCESS privilege"));
  // The second collector is a new one, so that the event has gone out must be remembered outside
  // the collector. Otherwise a task that is started again would repeat it.
  for (int i = 0; i < 2; ++i) {
    processlistCollector c(db, samples, events, nullptr, nullptr, "auto", clock);
    EXPECT_FALSE(c.setUp("information_schema", *state));
  }
  std::vector<api_client::Event> got = drain(events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "MySQL User Lacks Privileges");
  EXPECT_EQ(state->Get(), checkin::kWarn);
}

TEST_F(ProcesslistTest, ShowFullProcesslistDropsExtraColumnsAndTheLockQuery) {
  db->Answer(with(kLockQueryInfoSchema, "0"), Table({"a"}, {}));
  db->Fail(with(kWaitQuery, "0"), base::Error("no"));
  db->Answer(kPrivilegeCheck, Table({"Type", "Name", "Status"}, {}));
  // The ninth column is Progress here, where the performance_schema listing has the thread id. It
  // must be dropped, not read as one.
  db->Answer(kShowProcesslist,
             Table({"Id", "User", "Host", "db", "Command", "Time", "State", "Info", "Progress"},
                   {{"5", "app", "localhost", std::nullopt, "Query", "2", "init", "SELECT 1", "0.000"}}));
  processlistCollector c(db, samples, events, nullptr, nullptr, "auto", clock);
  ASSERT_TRUE(c.setUp("processlist", *state));
  // The probe of the lock query succeeded, so it is this source that drops it.
  EXPECT_TRUE(c.lockQuery().empty());
  EXPECT_FALSE(c.generateProcessListStats(clock.Now(), 0));
  std::vector<core::telemetry::Sample> got = drain(samples);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Get("mysql.processlist.callers.localhost.count").Value, 1);
}

// The task's loop on the fake clock: a run a second, no records in the
// minute after set-up, then the records; a quit ends it.
TEST_F(ProcesslistTest, LoopRunsEachSecondAndRecordsWaitAMinute) {
  ServerInfoQueue serverInfo(512);
  // Set-up ends 100 ms past a second: the first run starts at once.
  clock.Set(std::chrono::time_point_cast<std::chrono::seconds>(clock.Now()) + 1s + 100ms);
  // Called for the answers it prepares; the collector it returns is discarded, since the test
  // needs one on the slow listing below.
  collector(false, false, false, &serverInfo);  // the set-up's answers
  // Each listing takes 1 ms, the shortest run as the throttler counts it, so
  // the runs keep to the grid.
  struct slowListing final : util::Db {
    slowListing(util::Db& db, base::FakeClock& clock) : db_(db), clock_(clock) {}
    using util::Db::Query;
    base::Result<std::unique_ptr<util::ResultSet>> Query(std::string_view sql,
                                                         const platform::mysql::Args& args) override {
      // Time passes for the listing alone, so other statements take none on the fake clock.
      if (sql.ends_with(kPerfSchemaProcesslist)) clock_.Advance(1ms);
      return db_.Query(sql, args);
    }
    util::Db& db_;
    base::FakeClock& clock_;
  };
  auto c = std::make_unique<processlistCollector>(std::make_shared<slowListing>(*db, clock), samples, events,
                                                  &serverInfo, nullptr, "none", clock);
  // Set-up runs on the test's thread and must be done before the loop starts on its own.
  ASSERT_TRUE(c->setUp("performance_schema", *state));
  db->Answer(kPerfSchemaProcesslist, psRows({busy(1, 3, "SELECT 1")}));
  base::Signal quit;
  std::thread task([&] { c->loop(&quit, *state); });
  // Runs start 100 ms past each second: the one of second 61 after set-up is
  // the first whose previous run (second 60) ended the pause.
  const uint32_t setUp = core::ts::FromTime(clock.Now());
  int runs = 0, records = 0;
  for (uint32_t last = 0; last < setUp + 61 && runs < 100;) {
    // Two threads share the clock, so each pass goes in step: wait until the loop sleeps, move the
    // time to exactly when it is due, then wait until it sleeps again. After that the queues can
    // be drained without a race.
    ASSERT_TRUE(clock.AwaitParked(1));
    clock.Advance(clock.NextDue() - clock.Monotonic());
    ASSERT_TRUE(clock.AwaitParked(1));  // back in its wait: the run is done
    for (const auto& sample : drain(samples)) {
      last = sample.Timestamp;
      ++runs;
    }
    // Overwritten in each pass, so after the loop it holds the records of the last run alone; the
    // check below covers the earlier ones.
    records = static_cast<int>(drain(serverInfo).size());
    if (last < setUp + 61) {
      EXPECT_EQ(records, 0) << "second " << last - setUp;
    }
  }
  EXPECT_EQ(runs, 62);  // seconds 0 to 61: the first run starts at once
  // One connection is listed, so it gives one record.
  EXPECT_EQ(records, 1);
  EXPECT_EQ(state->Get(), checkin::kOK);
  // Wakes the loop from its wait, since nothing moves the fake clock any more; the join would hang
  // without it.
  quit.Fire();
  task.join();
}

// Connection records.

class ConninfoTest : public ProcesslistTest {
 protected:
  // Has room for more than the 200 candidates of the largest test, so a full queue plays no part
  // here.
  ServerInfoQueue serverInfo{512};
};

TEST_F(ConninfoTest, LimitFollowsTheSpacingAfterThePause) {
  conninfoRecords r(&serverInfo, nullptr, db);
  const base::WallTime t0 = clock.Now();
  r.StartPause(t0);
  EXPECT_EQ(r.RecordLimit(t0 + 1s), 0u);
  EXPECT_EQ(r.RecordLimit(t0 + 60s), 0u);  // ends the pause
  struct Step {
    base::Duration after;
    uint32_t limit;
  };
  // The limit is 66 records per second since the previous call, with the spacing held between 1
  // and 2 seconds. So 1.5 s gives 99 and 3 s gives 132 instead of 198. No time passed, or a clock
  // set back, still gives 66.
  const Step steps[] = {{1s, 66}, {1500ms, 99}, {3s, 132}, {0s, 66}, {-1s, 66}};
  base::WallTime at = t0 + 60s;
  for (const Step& s : steps) {
    // Each spacing is added to the last moment, because the limit compares with the call before it
    // and not with the start.
    at += s.after;
    EXPECT_EQ(r.RecordLimit(at), s.limit);
  }
}

TEST_F(ConninfoTest, SendsTheLongestRunningFirstAndNotAgainFor15Seconds) {
  conninfoRecords r(&serverInfo, nullptr, db);
  const base::WallTime t0 = clock.Now();
  r.BeginRun(66, t0);
  for (int i = 1; i <= 200; ++i) {
    // 37 and 200 share no factor, so the 200 connections get the times 0 to 199 once each and out
    // of order: 37, 74, 111 and so on. The 66 longest are then those from 134 to 199.
    r.Candidate({static_cast<uint64_t>(i), "app", "10.0.0.1:" + std::to_string(1000 + i), std::nullopt, "Query", 7,
                 static_cast<uint32_t>((i * 37) % 200), 0});
  }
  EXPECT_FALSE(r.Send());
  std::vector<common::MetricAgentData> sent = drain(serverInfo);
  ASSERT_EQ(sent.size(), 66u);
  // Starts at the maximum so that the first record passes the descending check.
  uint32_t prev = UINT32_MAX;
  for (const auto& m : sent) {
    common::Conninfo ci = m.DecodeConninfo();
    // The candidates had no database, and the record needs some text for it.
    EXPECT_EQ(ci.db, "null_database");
    EXPECT_EQ(ci.query_id, 7u);
    EXPECT_LE(ci.time, prev);
    EXPECT_GE(ci.time, 200u - 66u);
    prev = ci.time;
  }
  // Within 15 s nothing again; after, the busy ones but not the sleepers.
  const uint64_t first = std::stoull(sent[0].DecodeConninfo().conn_id);
  const uint64_t second = std::stoull(sent[1].DecodeConninfo().conn_id);
  for (auto [after, expect] : {std::pair{10s, 0u}, std::pair{16s, 1u}}) {
    r.BeginRun(66, t0 + after);
    r.Candidate({first, "app", "10.0.0.1:1001", "shop", "Query", 7, 199, 0});
    r.Candidate({second, "app", "10.0.0.1:1002", "shop", "Sleep", 0, 199, 0});
    EXPECT_FALSE(r.Send());
    EXPECT_EQ(drain(serverInfo).size(), expect);
  }
}

TEST_F(ConninfoTest, SocketTableCompletesThreadAddresses) {
  conninfoRecords r(&serverInfo, nullptr, db);
  // An IPv4 address written as IPv6 loses its "::ffff:" prefix, and a true IPv6 address gets
  // brackets before the port. An empty address with port 0 marks a unix socket client. Port -1
  // cannot be valid, so that row is discarded with a log line.
  db->Answer("SELECT THREAD_ID, IP, PORT FROM performance_schema.socket_instances WHERE THREAD_ID IN (11,12,13,14)",
             Table({"THREAD_ID", "IP", "PORT"},
                   {{"11", "::ffff:10.1.2.3", "3306"}, {"12", "fe80::1", "3306"}, {"13", "", "0"}, {"14", "x", "-1"}}));
  r.BeginRun(66, clock.Now());
  // Connections 1 to 4 run for 9, 8, 7 and 6 seconds, so the look-up and the sent records go in
  // the order of threads 11 to 14.
  for (int i = 1; i <= 4; ++i) r.Candidate({static_cast<uint64_t>(i), "app", "localhost", "d", "Query", 0, 10u - i, 10u + i});
  tests::LogCapture logs;
  EXPECT_FALSE(r.Send());
  std::vector<common::MetricAgentData> sent = drain(serverInfo);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Name, "10.1.2.3:3306");
  EXPECT_EQ(sent[1].Name, "[fe80::1]:3306");
  EXPECT_EQ(r.lastSummary().unix, 1u);
  EXPECT_EQ(r.lastSummary().discarded, 1u);
  EXPECT_EQ(logs.Count("Invalid thrId(true,14"), 1u);
}

TEST_F(ConninfoTest, NamesResolveAndUnixClientsAreNeverSent) {
  std::pair<common::ResolveStatus, std::string> answer{common::kResolvePending, ""};
  // The resolver reads `answer` by reference, so changing it between rounds plays a look-up that
  // finishes in the background.
  conninfoRecords r(&serverInfo, nullptr, db, [&](std::string_view) { return answer; });
  // With this set, connection 2 counts as a unix client at once; in the test above the same host
  // is looked up in the socket table.
  r.SetBareLocalHost(true);
  base::WallTime t = clock.Now();
  for (int i = 0; i < 3; ++i) {
    r.BeginRun(66, t);
    r.Candidate({1, "app", "db-client:51234", "d", "Query", 0, 5, 0});
    r.Candidate({2, "app", "localhost", "d", "Query", 0, 5, 0});
    EXPECT_FALSE(r.Send());
    answer = {common::kResolved, "10.1.2.3"};
    t += 1s;
  }
  std::vector<common::MetricAgentData> sent = drain(serverInfo);
  ASSERT_EQ(sent.size(), 1u);  // pending, then sent; not again within 15 s
  // The resolver gives the address alone; the port is the one in the client's host text.
  EXPECT_EQ(sent[0].Name, "10.1.2.3:51234");
  EXPECT_EQ(r.lastSummary().total, 0u);  // the unix client is no candidate any more
}

TEST_F(ConninfoTest, FullQueueEndsTheRunAndPausesAMinute) {
  ServerInfoQueue small(10);
  db->Answer(kPerfSchemaProcesslist, psRows({busy(1, 0, "SELECT 1")}));
  // Prepares the set-up's own listing, so the 80 rows have to be given after it.
  auto c = collector(false, false, false, &small);
  std::vector<plRow> rows;
  for (int i = 1; i <= 80; ++i) rows.push_back(busy(i, i, "SELECT 1", "10.0.0.9:" + std::to_string(2000 + i)));
  db->Answer(kPerfSchemaProcesslist, psRows(rows));
  tests::LogCapture logs(log::kInfo);
  // The limit cuts the 80 connections to 66, and the queue takes 10 of them. The next one finds it
  // full, which ends the run with an error the loop can tell apart from others.
  EXPECT_TRUE(isMetricDataChannelFull(c->generateProcessListStats(clock.Now(), 66)));
  EXPECT_EQ(drain(small).size(), 10u);
  EXPECT_EQ(c->records().lastSummary().sent, 10u);
  EXPECT_EQ(logs.Count("MetricAgentConninfo: 66 total, 10 sent"), 1u);
  // The loop's reaction: a minute without records, then the summaries at INFO again.
  c->records().ChannelFull(clock.Now());
  EXPECT_EQ(c->records().RecordLimit(clock.Now() + 30s), 0u);
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
