// The size, open-tables, row, mutex and heartbeat collectors against real
// MariaDB 10.11 servers.
#include <gtest/gtest.h>

#include <thread>

#include "agents/action/action.h"
#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/checkers.h"
#include "agents/zq-mysql-metrics/collector_test_util.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/mutex.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/replication.h"
#include "agents/zq-mysql-metrics/row.h"
#include "agents/zq-mysql-metrics/sizes.h"
#include "agents/zq-mysql-metrics/status.h"
#include "agents/zq-mysql-metrics/tables.h"
#include "agents/zq-mysql-metrics/tasks.h"
#include "agents/zq-mysql-metrics/variables.h"
#include "base/task.h"
#include "core/ts/ts.h"
#include "tests/fixtures/child.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/mariadb/mariadb.h"
#include "tests/fixtures/mariadb_replica/mariadb_replica.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
namespace mysql = platform::mysql;
using core::telemetry::Sample;

const char kDelay[] = "mysql.status.replication_delay_us";
// The heartbeat table in its own database (the tests of one program share a
// server).
void makeHeartbeatTable(const tests::MariaDb& server, const std::string& db) {
  // Without IF NOT EXISTS a database name can be used once per server. The primary key keeps one
  // row per server id, and DECIMAL(20,6) holds a Unix time to the microsecond.
  server.Exec("CREATE DATABASE " + db);
  server.Exec("CREATE TABLE " + db +
              ".heartbeat (server_id INT UNSIGNED NOT NULL PRIMARY KEY, host_id BIGINT UNSIGNED NOT NULL, "
              "ts DECIMAL(20,6) NOT NULL)");
}

// Each call opens a new pool with new sessions. Tests use this to pick up a changed global
// setting, or to give two loops separate connections.
std::shared_ptr<util::Db> dbFor(const mysql::ConnectionRecord& record) {
  auto pool = mysql::Pool::Open(record);
  if (!pool.ok()) throw std::runtime_error(pool.error().text());
  return util::PoolDb(*pool);
}

class CollectorsLive : public collectorTest {
 protected:
  // Ticks at 1000, 1001, ...; the queue is closed.
  static std::unique_ptr<TickChannel> ticksFrom(int n) {
    // Room for n ticks, so the sends complete with nobody reading yet. The collector then runs on
    // the test's thread through the ticks and returns once the closed channel is used up;
    // ticksFrom(2) gives 1000 and 1001.
    auto ticks = std::make_unique<TickChannel>(n);
    for (int i = 0; i < n; ++i) ticks->Send(core::ts::Time(1000 + i));
    ticks->Close();
    return ticks;
  }
};

TEST_F(CollectorsLive, SizesOfOddlyNamedSchemasInEachQuotingMode) {
  tests::MariaDb server;
  server.Exec("CREATE DATABASE `it's`");
  server.Exec("CREATE DATABASE `back\\slash`");
  server.Exec("CREATE DATABASE `Mixed`");
  server.Exec("CREATE TABLE `it's`.t (id INT PRIMARY KEY)");
  server.Exec("CREATE TABLE `back\\slash`.t (id INT PRIMARY KEY)");
  // Names that differ only in case need a server with case-sensitive table names. B and b compare
  // equal under a case-insensitive collation, so a batch boundary between them shows whether the
  // split compares exactly.
  for (const char* t : {"A", "B", "a", "b", "c"}) {
    server.Exec(std::string("CREATE TABLE `Mixed`.`") + t + "` (id INT PRIMARY KEY, v VARCHAR(200))");
  }
  // The server's own total is the reference: a table lost or counted twice at a batch boundary
  // would make the collector's sum differ.
  const double mixed = std::stod(
      server.QueryValue("SELECT SUM(data_length) FROM information_schema.TABLES WHERE table_schema='Mixed'"));
  const std::string dbs = "host.dbs.";
  // With an empty mode a backslash in a string literal starts an escape, so the name back\slash
  // has to be written with two; under NO_BACKSLASH_ESCAPES two would mean two. Quoting that
  // ignores the session's mode would get the name wrong in one of the passes.
  for (const char* mode : {"", "NO_BACKSLASH_ESCAPES"}) {
    server.Exec(std::string("SET GLOBAL sql_mode='") + mode + "'");
    auto db = dbFor(server.RootRecord());  // new sessions take the mode
    ASSERT_FALSE(sizeMetricsAvailable(*db, false)) << mode;
    schemaBlacklist = "Back\\Slash";  // lower-cased, then compared by the server
    maxSubbatchSize = 2;              // Mixed: ..B, a..b, c
    auto ticks = ticksFrom(30);
    auto st = checkin::StartWithTimeout("getSizeMetrics", 0s);
    getSizeMetrics(samples, *ticks, *db, *st, "true", nullptr, events, 0);
    auto pass = samples.TryReceive();
    ASSERT_TRUE(pass.has_value()) << mode;
    // Empties the queue, so that the next mode's first sample is not a leftover of this one.
    while (samples.TryReceive()) {
    }
    EXPECT_EQ(pass->Get(dbs + metricagent::ObjectNameToMetricComponent("Mixed") + ".data_length").Value, mixed)
        << mode;
    EXPECT_TRUE(pass->Has(dbs + metricagent::ObjectNameToMetricComponent("it's") + ".data_length")) << mode;
    EXPECT_FALSE(pass->Has(dbs + metricagent::ObjectNameToMetricComponent("back\\slash") + ".data_length")) << mode;
    EXPECT_FALSE(pass->Has(dbs + "mysql.data_length"));
  }
  server.Exec("SET GLOBAL innodb_stats_on_metadata=ON");
  auto db = dbFor(server.RootRecord());
  EXPECT_EQ(sizeMetricsAvailable(*db, true).text(),
            "innodb_stats_on_metadata is ON, and that makes I_S.TABLES access very expensive");
}

TEST_F(CollectorsLive, OpenTablesCapCrossedBothWays) {
  auto& server = tests::MariaDb::Shared();
  server.Exec("CREATE DATABASE ot");
  for (int i = 0; i < 30; ++i) server.Exec("CREATE TABLE ot.t" + std::to_string(i) + " (id INT PRIMARY KEY)");
  auto db = dbFor(server.RootRecord());
  auto status = std::make_shared<MySQLStatus>(db, &events);
  SetStatusChecker(status);
  showOpenTables = 60;
  // Opening the 30 tables exceeds 25 and must stop the tracking; the 3 opened after the flush
  // leave the count below the cap by more than the leeway of 10, so it must start again.
  maxOpenTables = 25;
  maxOpenTablesLeeway = 10;
  HighAlert().Set(true);  // a run on every tick
  TickChannel ticks(1);
  // Runs on its own thread with the channel left open, because the test alters the server between
  // ticks. The task uses these locals by reference, so the channel is closed and the task joined
  // before they go away.
  base::Task collector = base::Spawn("getOpenTables", [&] { getOpenTables(samples, events, ticks, *db); });
  auto step = [&](Ts t) {
    // The checker is refreshed before the tick goes out, so the collector sees the open-table
    // count of this step and not of the previous one.
    ASSERT_FALSE(status->Update(t, nullptr, true).err);
    ticks.Send(core::ts::Time(t));
  };
  server.Exec("FLUSH TABLES");
  step(100);
  auto first = samples.ReceiveFor(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Timestamp, 100u);
  for (int i = 0; i < 30; ++i) server.QueryValue("SELECT COUNT(*) FROM ot.t" + std::to_string(i));
  step(101);
  auto stopped = events.ReceiveFor(10s);
  ASSERT_TRUE(stopped.has_value()) << status->GetVariable("Open_tables").value_or("?");
  EXPECT_EQ(stopped->Type, "MySQL Open Tables Tracking Stopped");
  server.Exec("FLUSH TABLES");
  for (int i = 0; i < 3; ++i) server.QueryValue("SELECT COUNT(*) FROM ot.t" + std::to_string(i));
  step(102);
  auto started = events.ReceiveFor(10s);
  ASSERT_TRUE(started.has_value()) << status->GetVariable("Open_tables").value_or("?");
  EXPECT_EQ(started->Type, "MySQL Open Tables Tracking Started");
  auto again = samples.ReceiveFor(10s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Timestamp, 102u);
  EXPECT_GT(again->GetNumMetrics(), 0u);
  ticks.Close();
  collector.Join();
}

TEST_F(CollectorsLive, RowMetricsFromTableStatistics) {
  tests::MariaDb server({.options = {"userstat=1"}});
  server.Exec("CREATE DATABASE r");
  server.Exec("CREATE TABLE r.orders_2019 (id INT PRIMARY KEY)");
  server.Exec("INSERT INTO r.orders_2019 VALUES (1), (2), (3)");
  server.QueryValue("SELECT COUNT(*) FROM r.orders_2019");
  auto db = dbFor(server.RootRecord());
  ASSERT_TRUE(rowMetricsAvailable(*db));
  auto ticks = ticksFrom(2);
  auto st = checkin::StartWithTimeout("getRowMetrics", 0s);
  getRowMetrics(samples, *ticks, *db, *st);
  auto s = samples.TryReceive();
  ASSERT_TRUE(s.has_value());
  // The digits of orders_2019 appear as ? in the metric name. Three rows were inserted and then
  // read, and the counters may include more.
  EXPECT_GE(s->Get("host.tables.orders_?.rows_read").Value, 3);
  EXPECT_GE(s->Get("host.tables.orders_?.rows_changed").Value, 3);
  auto resent = samples.TryReceive();
  ASSERT_TRUE(resent.has_value());
  EXPECT_EQ(resent->Timestamp, 1001u);
}

TEST_F(CollectorsLive, RowMetricsWithoutUserstatAreSilentInAutoAndAnEventWhenAskedFor) {
  auto& server = tests::MariaDb::Shared();
  auto db = dbFor(server.RootRecord());
  EXPECT_FALSE(rowMetricsAvailable(*db));
  auto global = core::polytick::NewManual();
  ASSERT_FALSE(enableRowMetrics.Set("auto"));
  launchRowMetrics(*global, db, events);
  EXPECT_FALSE(events.TryReceive().has_value());
  ASSERT_FALSE(enableRowMetrics.Set("true"));
  // The same server still lacks userstat: with auto nobody insisted on the metrics and no event is
  // raised, with true their absence must be announced.
  launchRowMetrics(*global, db, events);
  auto e = events.TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Type, "Row Metrics Unavailable");
  EXPECT_EQ(e->Message, "Table row metrics requested but unavailable, enable by setting userstat=1");
}

TEST_F(CollectorsLive, MutexWaitsOfTheInnodbInstruments) {
  tests::MariaDb server({.options = {"performance-schema=ON",
                                     "performance-schema-instrument=wait/synch/mutex/innodb/%=ON"}});
  server.Exec("CREATE DATABASE m");
  server.Exec("CREATE TABLE m.t (id INT PRIMARY KEY)");
  server.Exec("INSERT INTO m.t VALUES (1), (2)");
  auto db = dbFor(server.RootRecord());
  ASSERT_TRUE(mutexMetricsAvailable(*db));
  auto ticks = ticksFrom(1);
  auto st = checkin::StartWithTimeout("getMutexMetrics", 0s);
  getMutexMetrics(samples, *ticks, *db, *st);
  auto s = samples.TryReceive();
  ASSERT_TRUE(s.has_value());
  size_t counts = 0;
  for (const auto& [name, sp] : s->Points) {
    // Adds 1 for a name ending in .count. The size test comes first because size() - 6 is unsigned
    // and would wrap for a shorter name.
    counts += name.size() > 6 && name.compare(name.size() - 6, 6, ".count") == 0;
    EXPECT_EQ(name.rfind("mysql.mutex.innodb.", 0), 0u) << name;
    EXPECT_EQ(sp.Type, 'd');
  }
  EXPECT_GT(counts, 0u);
  EXPECT_EQ(st->Get(), "OK");
}

// The writer on the primary each whole second, the reader on the read-only
// replica half a second later.
TEST_F(CollectorsLive, HeartbeatDelayNearZeroThenGrowingWhileReplicationStops) {
  tests::MariaDbReplication repl;
  repl.replica().Exec("SET GLOBAL read_only=1");
  makeHeartbeatTable(repl.primary(), "kavrimot");
  repl.WaitCaughtUp();
  auto primary = dbFor(repl.primary().RootRecord());
  auto replica = dbFor(repl.replica().RootRecord());
  // The reader ticks half a second after the writer, which gives the row written on the whole
  // second time to reach the replica.
  auto global = core::polytick::New(1s, 0s);
  auto half = core::polytick::New(1s, 500ms);
  auto wsub = global->Subscribe("runReplicationChecksOne");
  auto rsub = half->Subscribe("runReplicationChecksHalf");
  base::Task writer =
      base::Spawn("pingReplDelay", [&] { pingReplDelay(wsub->C(), events, *primary, 1, "kavrimot.heartbeat"); });
  base::Task reader = base::Spawn(
      "getReplDelay", [&] { getReplDelay(samples, rsub->C(), events, *replica, 2, "kavrimot.heartbeat"); });
  // On a loaded machine the replica's I/O thread now and then sits on a
  // connection that brings nothing until it is restarted: the measuring
  // starts once the primary's row has reached the replica.
  bool arrived = false;
  // Polls for at least 15 s (300 sleeps of 50 ms) before giving up, and restarts the I/O thread
  // after each 50 failed polls, about every 2.5 s; i % 50 == 49 keeps the first restart from
  // coming at once.
  for (int i = 0; i < 300 && !arrived; ++i) {
    arrived = repl.replica().QueryValue("SELECT COUNT(*) FROM kavrimot.heartbeat WHERE server_id = 1") == "1";
    if (!arrived && i % 50 == 49) {
      repl.replica().Exec("STOP SLAVE IO_THREAD");
      repl.replica().Exec("START SLAVE IO_THREAD");
    }
    if (!arrived) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(arrived) << "the primary's heartbeat row never reached the replica";
  samples.ReceiveFor(5s);  // may have been read before the row came
  while (samples.TryReceive()) {
  }
  // Up to date: the primary's row of this second (0 when it was written at
  // the very tick before the reading's half second), or under load the
  // last second's.
  bool near0 = false;
  std::string seen;
  for (int i = 0; i < 10 && !near0; ++i) {
    auto s = samples.ReceiveFor(5s);
    ASSERT_TRUE(s.has_value());
    const double v = s->Get(kDelay).Value;
    seen += " " + std::to_string(v);
    // The previous second's row, read half a second into the next one, is at most 1.5e6
    // microseconds old, so being one row behind still passes.
    near0 = v >= 0 && v < 1.5e6;
  }
  EXPECT_TRUE(near0) << seen;
  // The writer goes on at the primary, but its rows no longer arrive. The last applied timestamp
  // stands still, so readings one second apart grow by 1e6 microseconds, checked to within 0.2 s.
  repl.StopReplica();
  // The readings taken while the replica stopped are of no use; the next
  // may still hold the last row applied.
  while (samples.TryReceive()) {
  }
  samples.ReceiveFor(5s);
  std::vector<double> grown;
  for (int i = 0; i < 3; ++i) {
    auto s = samples.ReceiveFor(5s);
    ASSERT_TRUE(s.has_value());
    grown.push_back(s->Get(kDelay).Value);
  }
  for (size_t i = 1; i < grown.size(); ++i) {
    EXPECT_NEAR(grown[i] - grown[i - 1], 1e6, 2e5) << grown[i - 1] << " -> " << grown[i];
  }
  EXPECT_FALSE(events.TryReceive().has_value());
  // The loops live on these tickers, so the tickers stop first; joining before that would wait for
  // tasks that still get ticks.
  global->Stop();
  half->Stop();
  writer.Join();
  reader.Join();
  repl.StartReplica();
}

TEST_F(CollectorsLive, HeartbeatWithoutTableOrWithoutTheRightToWrite) {
  auto& server = tests::MariaDb::Shared();
  makeHeartbeatTable(server, "kavrimot");
  // Two seconds old, so the delay read later must exceed 1e6 microseconds. The account below has
  // SELECT alone, so no newer row can be written through it and this one remains the source of the
  // reading.
  server.Exec("INSERT INTO kavrimot.heartbeat VALUES (9, 99, UNIX_TIMESTAMP(NOW(6)) - 2)");
  server.Exec("CREATE USER 'hbro'@'%' IDENTIFIED BY 'hbro-pass'");
  server.Exec("GRANT SELECT ON kavrimot.* TO 'hbro'@'%'");
  auto db = dbFor(server.TcpRecord("hbro", "hbro-pass"));
  auto vars = std::make_shared<MySQLVariables>(db, &events, 1);
  ASSERT_FALSE(vars->Update(1, nullptr, true).err);
  SetVariablesChecker(vars);
  auto global = core::polytick::NewManual();
  auto half = core::polytick::NewManual();

  replHeartbeat = true;
  runReplicationChecks(samples, *global, *half, events, db, "kavrimot.nosuch", false);
  auto missing = events.TryReceive();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Type, "Replication Heartbeat Not Configured");
  EXPECT_FALSE(ReplHeartbeatOn());

  // The missing table switched the heartbeat off, so it has to be turned on again.
  replHeartbeat = true;
  runReplicationChecks(samples, *global, *half, events, db, "kavrimot.heartbeat", false);
  std::optional<api_client::Event> denied;
  std::optional<Sample> delay;
  // Repeats the tick, since the writer and the reader run in the background and report in their
  // own time. A round waits up to 50 ms for each result still missing, about 20 s at most over the
  // 200 rounds.
  for (int i = 0; i < 200 && (!denied || !delay); ++i) {
    const base::WallTime now = base::DefaultClock().Now();
    global->Deliver(now);
    half->Deliver(now);
    if (!denied) denied = events.ReceiveFor(50ms);
    if (!delay) delay = samples.ReceiveFor(50ms);
  }
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->Message.rfind("Can't INSERT heartbeat table kavrimot.heartbeat: Error 1142", 0), 0u)
      << denied->Message;
  ASSERT_TRUE(delay.has_value());  // the reader goes on
  EXPECT_GT(delay->Get(kDelay).Value, 1e6);
  global->Stop();
  half->Stop();
  // The tasks started by runReplicationChecks work on this test's tickers and queues, so they must
  // be over before those are destroyed.
  metricagent::JoinRobustTasksForTest();
}

// A reader stuck behind a lock holds up only itself: the status loop keeps
// its second.
TEST_F(CollectorsLive, ALockedHeartbeatTableDelaysNeitherTheStatusSamplesNorTheHeartbeatAfterwards) {
  auto& server = tests::MariaDb::Shared();
  makeHeartbeatTable(server, "hblock");
  server.Exec("INSERT INTO hblock.heartbeat VALUES (9, 99, UNIX_TIMESTAMP(NOW(6)))");
  SetStatusChecker(std::make_shared<MySQLStatus>(dbFor(server.RootRecord()), &events));
  SetLoopDetectors(LoopDetectors());
  // A pool separate from the status checker's, so a read stuck on the lock holds no connection
  // that the status loop needs.
  auto db = dbFor(server.RootRecord());
  auto global = core::polytick::New(1s, 0s);
  auto half = core::polytick::New(1s, 500ms);
  SamplesQueue status(400);
  EventsQueue faults(5);
  base::Task statusTask = base::Spawn("getStatus", [&] {
    runTicked(*global, "getStatus",
              [&](TickChannel& ticks) { getStatus(status, events, faults, ticks, false, mysql::Pool()); });
  });
  auto rsub = half->Subscribe("runReplicationChecksHalf");
  base::Task reader = base::Spawn(
      "getReplDelay", [&] { getReplDelay(samples, rsub->C(), events, *db, 1, "hblock.heartbeat"); });
  ASSERT_TRUE(samples.ReceiveFor(5s).has_value());

  // A table lock belongs to its session, so one client has to take it, sleep and release it. The
  // row 'locked', sent unbuffered, tells the test that the lock is held; SLEEP(10) outlasts the 8
  // s measured below.
  tests::Child lock("/usr/bin/mariadb",
                    {"--no-defaults", "-S", server.socket(), "-u", "root", "-N", "-B", "--unbuffered", "-e",
                     "LOCK TABLES hblock.heartbeat WRITE; SELECT 'locked'; SELECT SLEEP(10); UNLOCK TABLES"});
  ASSERT_EQ(lock.ReadLine(), "locked\n");
  while (samples.TryReceive()) {
  }
  const base::MonoTime start = base::DefaultClock().Monotonic();
  while (status.TryReceive()) {
  }
  int statusSamples = 0, heartbeats = 0;
  while (base::DefaultClock().Monotonic() - start < 8s) {
    // Ticks are 1 s apart, so 1.5 s allows half a second of lateness before the loop counts as
    // held up.
    auto s = status.ReceiveFor(1500ms);
    ASSERT_TRUE(s.has_value()) << "no status sample within 1.5 s during the lock";
    ++statusSamples;
    while (samples.TryReceive()) ++heartbeats;
  }
  EXPECT_GE(statusSamples, 7);
  EXPECT_LE(heartbeats, 1);  // at most one read that got in before the lock
  // The client ends after UNLOCK TABLES, so past this line the waiting reader can get through.
  EXPECT_EQ(lock.Wait(), 0);
  auto after = samples.ReceiveFor(4s);
  EXPECT_TRUE(after.has_value()) << "no heartbeat after the lock";
  global->Stop();
  half->Stop();
  statusTask.Join();
  reader.Join();
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
