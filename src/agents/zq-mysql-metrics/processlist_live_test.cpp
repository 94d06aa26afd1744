// The processlist collector on a real server: each source, the PROCESS
// check, a row-lock wait, waits and idle transactions, and the connection
// records of TCP sessions.
#include <gtest/gtest.h>

#include <thread>

#include "agents/checkin/checkin.h"
#include "agents/zq-mysql-metrics/aurora.h"
#include "agents/zq-mysql-metrics/collector_test_util.h"
#include "agents/zq-mysql-metrics/privileges.h"
#include "agents/zq-mysql-metrics/processlist.h"
#include "agents/zq-mysql-metrics/processlist_test_util.h"
#include "agents/zq-mysql-metrics/threadsleep.h"
#include "base/text.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/mariadb/mariadb.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using platform::mysql::Pool;

// A session of its own connection, running statements on its own thread.
class session {
 public:
  // Failures throw because gtest's ASSERT macros need a function that returns void, which a
  // constructor is not. The transaction begun here holds one connection, so the session's
  // statements share that connection and its locks.
  explicit session(platform::mysql::ConnectionRecord record) {
    auto p = Pool::Open(std::move(record));
    if (!p.ok()) throw std::runtime_error(p.error().text());
    pool_ = std::move(p).value();
    auto tx = pool_.Begin();
    if (!tx.ok()) throw std::runtime_error(tx.error().text());
    tx_ = std::move(tx).value();
  }
  // Blocks until a started statement has ended, so a session on SLEEP(5) can hold its test up for
  // that long. A std::thread destroyed while still joinable would end the process.
  ~session() {
    finish();
    pool_.Close();
  }
  // Waits for the statement started and ends the transaction.
  void finish() {
    // The join comes first because the statement on the thread uses the same transaction. A second
    // call, as when a test calls finish and the destructor follows, skips the join.
    if (thread_.joinable()) thread_.join();
    tx_.Rollback();
  }
  // Runs on the caller's thread, so it must not be called while a started statement is still using
  // the transaction.
  void exec(const std::string& sql) {
    if (auto r = tx_.Exec(sql); !r.ok()) throw std::runtime_error(r.error().text());
  }
  // Runs the statement on the session's thread; returns at once.
  void start(const std::string& sql) {
    // The lambda copies the text, since the caller's string may be gone before the thread reads
    // it. The result is dropped, so a statement cut short by KILL QUERY raises nothing. A second
    // start before finish would assign over a joinable thread, which ends the process.
    thread_ = std::thread([this, sql] { tx_.Exec(sql); });
  }

 private:
  Pool pool_;
  platform::mysql::Tx tx_;
  std::thread thread_;
};

class LiveProcesslist : public processlistTestBase {
 protected:
  static void SetUpTestSuite() {
    // One server serves the whole suite. The options switch on the instruments and consumers the
    // tests read: sockets for client addresses, transaction events for idle transactions, and the
    // sleep condition so that SLEEP shows as a wait. skip-name-resolve keeps client hosts numeric,
    // which the key callers.127_0_0_1 relies on.
    server_ = new tests::MariaDb({.options = {
                                      "performance-schema=ON",
                                      "performance-schema-instrument='wait/io/socket/sql/%=ON'",
                                      "performance-schema-instrument='transaction=ON'",
                                      "performance-schema-instrument='wait/synch/cond/sql/Item_func_sleep::cond=ON'",
                                      "performance-schema-consumer-events-waits-current=ON",
                                      "performance-schema-consumer-events-statements-current=ON",
                                      "performance-schema-consumer-events-statements-history=ON",
                                      "performance-schema-consumer-events-transactions-current=ON",
                                      "skip-name-resolve",
                                  }});
    server_->Exec("CREATE DATABASE shop");
    server_->Exec("CREATE TABLE shop.t (id INT PRIMARY KEY, x INT) ENGINE=InnoDB");
    server_->Exec("INSERT INTO shop.t VALUES (1, 0), (2, 0)");
    server_->Exec("CREATE USER app@'%' IDENTIFIED BY 'pw'");
    server_->Exec("GRANT ALL ON shop.* TO app@'%'");
    server_->Exec("CREATE USER mon@'%' IDENTIFIED BY 'pw'");
    server_->Exec("GRANT PROCESS ON *.* TO mon@'%'");  // no performance_schema
    server_->Exec("CREATE USER weak@'%' IDENTIFIED BY 'pw'");
    server_->Exec("GRANT SELECT ON shop.* TO weak@'%'");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // An empty user means root by the server's root record, which the last test counts as a
  // connection without TCP; a named user goes over TCP. The check is EXPECT because a function
  // that returns a value cannot use ASSERT.
  std::shared_ptr<util::Db> db(const std::string& user = "") {
    auto p = Pool::Open(user.empty() ? server_->RootRecord() : server_->TcpRecord(user, "pw"));
    EXPECT_TRUE(p.ok());
    return util::PoolDb(std::move(p).value());
  }
  core::telemetry::Sample runOnce(processlistCollector& c, uint32_t limit = 0) {
    return oneSample(c, base::DefaultClock().Now(), limit);
  }

  static tests::MariaDb* server_;
};
tests::MariaDb* LiveProcesslist::server_ = nullptr;

TEST_F(LiveProcesslist, EachSourceCountsASleepingStatement) {
  // The three sources share this one sleep, so they must all see it within its 3 seconds.
  session sleeper(server_->TcpRecord("app", "pw"));
  sleeper.start("SELECT SLEEP(3)");
  for (const char* source : {"performance_schema", "information_schema", "processlist"}) {
    SCOPED_TRACE(source);
    processlistCollector c(db(), samples, events, nullptr, nullptr, "none");
    // The source is named outright, so one that fails cannot be hidden by the fallback of "auto".
    ASSERT_TRUE(c.setUp(source, *state));
    core::telemetry::Sample s;
    ASSERT_TRUE(tests::Eventually([&] {
      s = runOnce(c);
      return s.Has(qname("SELECT SLEEP(3)", "count"));
    }));
    // Lower bounds, since the server lists other connections as well. The command total reaches 2
    // with the sleeper and the collector's own connection.
    EXPECT_GE(value(s, "mysql.processlist.users.app.count"), 1);
    EXPECT_GE(value(s, "mysql.processlist.callers.127_0_0_1.count"), 1);
    EXPECT_GE(value(s, "mysql.totals.processlist.command.count"), 2);
  }
}

TEST_F(LiveProcesslist, AutoFallsToInformationSchemaWithoutPerformanceSchemaGrant) {
  processlistCollector c(db("mon"), samples, events, nullptr, nullptr, "auto");
  ASSERT_TRUE(c.setUp("auto", *state));
  EXPECT_EQ(c.sourceStatement(), kInfoSchemaProcesslist);
  // The connection counted for mon is the collector's own.
  EXPECT_GE(value(runOnce(c), "mysql.processlist.users.mon.count"), 1);
}

TEST_F(LiveProcesslist, UserWithoutProcessEndsTheTaskWithOneEvent) {
  processlistCollector c(db("weak"), samples, events, nullptr, nullptr, "auto");
  // Without PROCESS a server lists just the user's own threads, so set-up refuses the source
  // instead of measuring a partial list.
  EXPECT_FALSE(c.setUp("information_schema", *state));
  std::vector<api_client::Event> got = drain(events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "MySQL User Lacks Privileges");
  EXPECT_EQ(got[0].Level, "warn");
  EXPECT_EQ(state->Get(), checkin::kWarn);
}

TEST_F(LiveProcesslist, RowLockNamesTheWaiterAndTheHolder) {
  // The holder sleeps long enough for a slow (sanitized, loaded) run to
  // see both sides, and is cut short once it has.
  const std::string holds = "SELECT SLEEP(40)", waits = "UPDATE shop.t SET x = x + 1 WHERE id = 1";
  processlistCollector c(db(), samples, events, nullptr, nullptr, "none");
  ASSERT_TRUE(c.setUp("performance_schema", *state));
  // Checked before any lock is taken, so that a failure further down points to the detection and
  // not to a detector that set-up turned off.
  ASSERT_FALSE(c.lockQuery().empty());
  ASSERT_FALSE(c.waitQuery().empty());
  session holder(server_->TcpRecord("app", "pw"));
  // The row lock lasts as long as the transaction, not the statement. The sleep that follows gives
  // the holder a running statement for its "lock" count to go under.
  holder.exec("SELECT * FROM shop.t WHERE id = 1 FOR UPDATE");
  holder.start(holds);
  session waiter(server_->TcpRecord("app", "pw"));
  // The waiter must not give up while the polling below, also 30 s long, still looks for it.
  waiter.exec("SET SESSION innodb_lock_wait_timeout = 30");
  waiter.start(waits);
  // InnoDB refreshes what information_schema.innodb_trx and innodb_lock_waits
  // show only once they have gone unread for 100 ms: runs back to back would
  // read the same (perhaps empty) picture for good, so they are spaced out as
  // the agent's are.
  core::telemetry::Sample s;
  bool seen = tests::Eventually(
      [&] {
        std::this_thread::sleep_for(200ms);
        s = runOnce(c);
        // Both sides must show in the same sample, since the counts below are read from the last
        // one.
        return s.Has(qname(waits, "locked")) && s.Has(qname(holds, "lock"));
      },
      30s);
  std::string lockNames;
  for (const auto& [name, p] : s.Points) {
    if (name.find(".lock") != std::string::npos) lockNames += name + " ";
  }
  // The failure message reads innodb_trx too, so it needs the same pause to get a fresh picture.
  // Its queries run only if the expectation fails.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(seen) << "lock metrics: " << lockNames << "; transactions: "
                    << server_->QueryValue("SELECT GROUP_CONCAT(CONCAT(trx_id, ' ', trx_state, ' ', "
                                           "trx_mysql_thread_id)) FROM information_schema.innodb_trx")
                    << "; sessions: "
                    << server_->QueryValue("SELECT GROUP_CONCAT(CONCAT(ID, ' ', COMMAND, ' ', IFNULL(STATE, '-'), ' ', "
                                           "IFNULL(INFO, '-')) SEPARATOR ' | ') FROM information_schema.PROCESSLIST");
  if (seen) {
    EXPECT_EQ(value(s, qname(waits, "locked")), 1);
    EXPECT_EQ(value(s, qname(holds, "lock")), 1);
    EXPECT_EQ(value(s, "mysql.totals.processlist.query.locked"), 1);
  }
  // The comparison is with the whole statement, so this query, which merely contains the text,
  // does not find itself.
  std::string sleeper =
      server_->QueryValue("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO = '" + holds + "'");
  // KILL QUERY ends the sleep but leaves the connection and its transaction, so the row stays
  // locked until the rollback in finish.
  if (!sleeper.empty()) server_->Exec("KILL QUERY " + sleeper);
  // Locals are destroyed in reverse order, so the waiter's destructor would join its UPDATE while
  // the holder still had the row, and sit there until the lock wait timed out.
  holder.finish();  // lets the waiter through
}

TEST_F(LiveProcesslist, IdleTransactionAndWaitFigures) {
  // One second lets the idle session qualify soon after its SELECT.
  maxIdleTransactionThreshold = 1s;
  processlistCollector c(db(), samples, events, nullptr, nullptr, "none");
  ASSERT_TRUE(c.setUp("performance_schema", *state));
  session idle(server_->TcpRecord("app", "pw"));
  // Reads one row and leaves the transaction open; that row is the rows_sent of 1 below.
  idle.exec("SELECT * FROM shop.t WHERE id = 2");
  // Asked before the sleeper connects, because LIMIT 1 could then pick either of two app threads.
  const std::string tid = server_->QueryValue(
      "SELECT t.THREAD_ID FROM performance_schema.threads t WHERE t.PROCESSLIST_USER = 'app' LIMIT 1");
  session sleeper(server_->TcpRecord("app", "pw"));
  sleeper.start("SELECT SLEEP(4)");
  const std::string prefix = "mysql.trx.idle.thread_ids." + tid + ".";
  core::telemetry::Sample s;
  bool waits = false;
  ASSERT_TRUE(tests::Eventually([&] {
    s = runOnce(c);
    // Kept across runs, so the wait may show in an earlier sample than the idle transaction. The
    // transaction's figures must be in the last one.
    for (const auto& [name, p] : s.Points) waits = waits || name.find(".waits.") != std::string::npos;
    return s.Has(prefix + "trx_runtime") && waits;
  }, 8s));
  EXPECT_EQ(value(s, prefix + "rows_sent"), 1);
  EXPECT_EQ(s.Get(prefix + "trx_runtime").Type, core::telemetry::kTypeCount);
}

TEST_F(LiveProcesslist, RecordsGoForTcpSessionsOnly) {
  for (const char* source : {"performance_schema", "information_schema"}) {
    SCOPED_TRACE(source);
    ServerInfoQueue serverInfo(512);
    processlistCollector c(db(), samples, events, &serverInfo, nullptr, "none");
    ASSERT_TRUE(c.setUp(source, *state));
    session tcp(server_->TcpRecord("app", "pw"));
    // Sets the connection's current database, which its record must carry.
    tcp.exec("USE shop");
    tcp.start("SELECT SLEEP(5)");
    session local(server_->RootRecord());
    local.start("SELECT SLEEP(5)");
    // A connection's record goes once (and again only after 15 s), so the
    // first run must see the statement already running.
    ASSERT_TRUE(tests::Eventually([&] {
      // The sessions of the previous source waited out their sleeps when destroyed, so the 2
      // counts this round's statements.
      return server_->QueryValue(
                 "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(5)'") == "2";
    }));
    std::vector<common::MetricAgentData> sent;
    ASSERT_TRUE(tests::Eventually([&] {
      // The limit of 66 is passed straight in, so the minute without records that the loop keeps
      // after set-up does not apply here.
      runOnce(c, 66);
      for (auto& m : drain(serverInfo)) sent.push_back(std::move(m));
      for (const auto& m : sent) {
        if (m.DecodeConninfo().query_id == queryIdOf("SELECT SLEEP(5)")) return true;
      }
      return false;
    }));
    for (const auto& m : sent) {
      common::Conninfo ci = m.DecodeConninfo();
      EXPECT_TRUE(validIPAndPort(m.Name)) << m.Name;
      // rfind from position 0 is a starts-with test.
      EXPECT_EQ(m.Name.rfind("127.0.0.1:", 0), 0u) << m.Name;
      // Root connects here by the root record alone, both as the local session and as the
      // collector, so a record with this user would belong to a connection without TCP.
      EXPECT_NE(ci.user, "root");
      if (ci.user == "app") {
        EXPECT_EQ(ci.db, "shop");
      }
    }
  }
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
