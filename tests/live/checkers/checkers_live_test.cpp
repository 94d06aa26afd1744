// The checkers and loops against real MariaDB 10.11 servers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agents/action/action.h"
#include "agents/checkin/checkin.h"
#include "agents/zq-mysql-metrics/aurora.h"
#include "agents/zq-mysql-metrics/checkers.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/privileges.h"
#include "agents/zq-mysql-metrics/replica.h"
#include "agents/zq-mysql-metrics/status.h"
#include "agents/zq-mysql-metrics/util/dbcolumn.h"
#include "agents/zq-mysql-metrics/variables.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/mariadb/mariadb.h"
#include "tests/fixtures/mariadb_replica/mariadb_replica.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

namespace mysql = platform::mysql;
using core::telemetry::Sample;

// Throws instead of asserting, because a gtest ASSERT cannot be used in a function that returns a
// value; the exception fails the calling test. Opening a pool does not need a reachable server:
// the last test here gets its Db for a closed port.
std::shared_ptr<util::Db> dbFor(const mysql::ConnectionRecord& record) {
  auto pool = mysql::Pool::Open(record);
  if (!pool.ok()) throw std::runtime_error(pool.error().text());
  return util::PoolDb(*pool);
}

// The checkers, checkin tasks and actions keep process-wide state, so it is reset before a test
// and again after it, to keep tests independent of their order. The queues are members, hence new
// for each test; checkers get a pointer to `events`, so what they raise is read back there.
class Live : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    ResetCheckerStateForTest();
    checkin::ResetForTest();
    action::ResetForTest();
  }
  // One tick of the status loop at `t`; returns its sample.
  Sample statusTick(Ts t) {
    // Sent and closed before the loop starts, the channel holds exactly one tick: getStatus
    // handles it and returns on this thread, so TryReceive needs no waiting. The test must have
    // registered its checkers beforehand.
    TickChannel ticks(1);
    ticks.Send(core::ts::Time(t));
    ticks.Close();
    getStatus(samples, events, faults, ticks, false, mysql::Pool());
    auto s = samples.TryReceive();
    EXPECT_TRUE(s.has_value());
    return s ? *s : Sample{};
  }

  SamplesQueue samples{400};
  EventsQueue events{40};
  EventsQueue faults{5};
};

TEST_F(Live, GlobalStatusOfMariaDb) {
  tests::LogCapture logs(log::kInfo, true);
  auto& server = tests::MariaDb::Shared();
  MySQLStatus status(dbFor(server.RootRecord()), &events);
  Sample s{1, 100, {}};
  CheckerUpdate u = status.Update(100, &s, false);
  ASSERT_FALSE(u.err) << u.err.text();
  EXPECT_EQ(s.Get("mysql.status.uptime").Type, 'g');
  EXPECT_GE(s.Get("mysql.status.uptime").Value, 0);
  EXPECT_EQ(s.Get("mysql.status.questions").Type, 'd');
  EXPECT_EQ(s.Get("mysql.status.threads_connected").Type, 'g');
  // MariaDB's own row, not one made from the replica checker (there is none).
  EXPECT_EQ(status.GetVariable("Slave_running"), std::optional<std::string>("OFF"));
  EXPECT_FALSE(s.Has("mysql.status.slave_running"));
  // NULL globally: the non-number path.
  EXPECT_EQ(status.GetVariable("Max_memory_used"), std::optional<std::string>("NULL"));
  EXPECT_EQ(logs.Count("SHOW STATUS non-number [Max_memory_used]=[NULL]"), 1u);
  EXPECT_FALSE(s.Has("mysql.status.max_memory_used"));
  EXPECT_GT(s.GetNumMetrics(), 200u);
}

TEST_F(Live, InnodbMetricsByTheEnabledColumn) {
  auto& server = tests::MariaDb::Shared();
  tests::LogCapture logs(log::kDebug, true);
  auto db = dbFor(server.RootRecord());
  // Two ticks, so that the log count below shows the ENABLED condition being settled once and then
  // reused, while the last line checks that the second tick gives a sample too.
  TickChannel ticks(2);
  ticks.Send(core::ts::Time(100));
  ticks.Send(core::ts::Time(101));
  ticks.Close();
  getInnodbMetrics(samples, ticks, *db, 7, events);
  EXPECT_EQ(logs.Count("Using I_S.INNODB_METRICS condition ENABLED = 1"), 1u) << logs.Text();
  auto s = samples.TryReceive();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, 7u);
  const std::string p = "mysql.status.i_s_innodb_metrics.";
  EXPECT_EQ(s->Get(p + "buffer_pool_size").Type, 'g');
  EXPECT_GT(s->Get(p + "buffer_pool_size").Value, 0);
  EXPECT_EQ(s->Get(p + "buffer_pool_reads").Type, 'd');
  EXPECT_TRUE(samples.TryReceive().has_value());
}

TEST_F(Live, InnodbMetricsWithoutProcessRaisesOneEvent) {
  auto& server = tests::MariaDb::Shared();
  // A new account holds no PROCESS privilege, which the server asks for on INNODB_METRICS and
  // whose lack it reports as error 1227.
  server.Exec("CREATE USER 'noproc'@'%' IDENTIFIED BY 'noproc-pass'");
  auto db = dbFor(server.TcpRecord("noproc", "noproc-pass"));
  tests::LogCapture logs(log::kWarn, true);
  TickChannel ticks(2);
  ticks.Send(core::ts::Time(100));
  ticks.Send(core::ts::Time(101));
  ticks.Close();
  getInnodbMetrics(samples, ticks, *db, 7, events);
  EXPECT_EQ(logs.Count("[WARN] Do not have privileges to query INNODB_METRICS table: Error 1227"), 1u)
      << logs.Text();
  auto e = events.TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Type, "MySQL User Lacks Privileges");
  EXPECT_FALSE(events.TryReceive().has_value());
  EXPECT_FALSE(hasPrivilege("*process*privilege*"));
  EXPECT_EQ(ticks.size(), 1u);  // the loop ended at the first tick
}

TEST_F(Live, AuroraTableMissingDeniedAndStandIn) {
  auto& server = tests::MariaDb::Shared();
  auto root = dbFor(server.RootRecord());
  // No such table: not Aurora, on the first try.
  base::FakeClock clock;
  setAuroraInstance(*root, false, clock);
  EXPECT_TRUE(AuroraInstance().IsFalse());
  AuroraReplicaStatus missing(root, &events);
  EXPECT_EQ(missing.Update(100, nullptr, false).err, AuroraMissingTableError());

  // A stand-in with Aurora's columns.
  server.Exec(
      "CREATE TABLE mysql.ro_replica_status (Server_id VARCHAR(100), Session_id VARCHAR(100), Cpu DOUBLE, "
      "Replica_lag_in_msec DOUBLE, Current_replay_latency_in_usec DOUBLE, Last_update_timestamp TIMESTAMP NULL)");
  // The writer is the row whose session is MASTER_SESSION_ID. The two readers lag 10 and 30 ms,
  // giving an average of (10 + 30) / 2 = 20 and a maximum of 30; counting the writer's 0 would
  // give about 13.3. reader-2 has a NULL timestamp and still counts as a replica.
  server.Exec(
      "INSERT INTO mysql.ro_replica_status VALUES ('writer-1','MASTER_SESSION_ID',12.5,0,0,NOW()),"
      "('reader-1','s-1',4,10,100,NOW()),('reader-2','s-2',6,30,300,NULL)");
  SetAuroraInstanceForTest(common::Trilean());
  setAuroraInstance(*root, false, clock);
  EXPECT_TRUE(AuroraInstance().IsTrue());
  AuroraReplicaStatus aurora(root, &events);
  Sample s{1, 100, {}};
  ASSERT_FALSE(aurora.Update(100, &s, false).err);
  EXPECT_EQ(aurora.GetVariables({}), (VarMap{{"current_primary", "writer-1"}, {"num_replicas", "2"}}));
  EXPECT_EQ(s.Get("aurora.status.replicas.avg_lag_ms").Value, 20);
  EXPECT_EQ(s.Get("aurora.status.replicas.max_lag_ms").Value, 30);
  EXPECT_EQ(s.Get("aurora.status.primary.cpu").Value, 12.5);

  // A user without SELECT on it.
  server.Exec("CREATE USER 'nosel'@'%' IDENTIFIED BY 'nosel-pass'");
  auto nosel = dbFor(server.TcpRecord("nosel", "nosel-pass"));
  // Clears the earlier verdict first. A refused SELECT says nothing about whether the table
  // exists, so the outcome must be unknown and not false, with the privilege error coming from the
  // checker.
  SetAuroraInstanceForTest(common::Trilean());
  setAuroraInstance(*nosel, false, clock);
  EXPECT_EQ(AuroraInstance().value(), common::Trilean::kUnknown);
  AuroraReplicaStatus denied(nosel, &events);
  EXPECT_EQ(denied.Update(100, nullptr, false).err, AuroraMissingPrivilegeError());
}

TEST_F(Live, ConsumerSwitchesAndGtidPositions) {
  // A server of its own: the performance schema and the binary log can be turned on only at
  // startup, and the test also switches a consumer.
  tests::MariaDb server({.options = {"performance-schema=ON", "log-bin=bin", "server-id=3"}});
  SetPerfSchemaUsable(true);
  MySQLVariables vars(dbFor(server.RootRecord()), &events, 15);
  CheckerUpdate first = vars.Update(100, nullptr, true);
  ASSERT_FALSE(first.err);
  const std::string consumer = "performance_schema_events_statements_current";
  std::optional<std::string> was = vars.GetVariable(consumer);
  ASSERT_TRUE(was.has_value());
  EXPECT_EQ(vars.GetVariable("performance_schema"), std::optional<std::string>("ON"));
  std::optional<std::string> pos = vars.GetVariable("gtid_binlog_pos");
  ASSERT_TRUE(pos.has_value());
  EXPECT_FALSE(first.changes.count("gtid_binlog_pos"));

  // The starting state is read, not assumed, and then flipped, so the update below is a real
  // change whichever default the server has.
  const std::string now = *was == "YES" ? "NO" : "YES";
  server.Exec("UPDATE performance_schema.setup_consumers SET ENABLED='" + now +
              "' WHERE NAME='events_statements_current'");
  // A logged write moves the binlog position; this one gives the second update a new
  // gtid_binlog_pos.
  server.Exec("CREATE DATABASE moved");
  CheckerUpdate second = vars.Update(101, nullptr, true);
  ASSERT_FALSE(second.err);
  // Old value, new value, then the time of the update that saw the old one and of the one that saw
  // the new.
  EXPECT_EQ(second.changes.at(consumer), (VariableChange{*was, now, 100, 101}));
  EXPECT_NE(vars.GetVariable("gtid_binlog_pos"), pos);
  // Positions move with the server's writes, so the new value is readable through GetVariable but
  // must not be listed as a change, or a busy server would report one at nearly every update.
  EXPECT_FALSE(second.changes.count("gtid_binlog_pos"));
  EXPECT_FALSE(second.changes.count("gtid_current_pos"));
}

TEST_F(Live, ReplicaStatusEmptyOneRowAndNullAfterStopSlave) {
  tests::MariaDbReplication repl;
  // The primary is no replica: no rows.
  SlaveStatus onPrimary(dbFor(repl.primary().RootRecord()), &events, 1);
  ASSERT_FALSE(onPrimary.Update(100, nullptr, false).err);
  EXPECT_TRUE(onPrimary.GetVariables({}).empty());

  auto replicaDb = dbFor(repl.replica().RootRecord());
  // Both checkers must be registered before statusTick, since the loop gets no checker as an
  // argument and works on the registered ones.
  SetStatusChecker(std::make_shared<MySQLStatus>(replicaDb, &events));
  SetSlaveChecker(std::make_shared<SlaveStatus>(replicaDb, &events, 1));
  repl.primary().Exec("CREATE DATABASE replicated");
  // Without waiting, the tick could find the replica still behind, and the delay of exactly 0
  // would not hold.
  repl.WaitCaughtUp();
  Sample s = statusTick(200);
  EXPECT_EQ(SlaveChecker()->GetVariable("Slave_IO_Running"), std::optional<std::string>("Yes"));
  EXPECT_EQ(s.Get("mysql.status.replication_delay_us"),
            (core::telemetry::Specimen{"mysql.status.replication_delay_us", 0, 'g'}));
  EXPECT_EQ(StatusChecker()->GetVariable("Slave_running"), std::optional<std::string>("ON"));

  repl.StopReplica();
  s = statusTick(201);
  // With replication stopped the server reports NULL here, and this checker stores it as an empty
  // string, whereas MySQLStatus stores the text NULL. No delay may be sent then: a 0 would read as
  // a replica that has caught up.
  EXPECT_EQ(SlaveChecker()->GetVariable("Seconds_Behind_Master"), std::optional<std::string>(""));
  EXPECT_FALSE(s.Has("mysql.status.replication_delay_us"));
  EXPECT_EQ(StatusChecker()->GetVariable("Slave_running"), std::optional<std::string>("OFF"));
  EXPECT_EQ(SlaveChecker()->GetVariable("Slave_SQL_Running"), std::optional<std::string>("No"));
}

TEST_F(Live, LoopsFollowTheServer) {
  auto& server = tests::MariaDb::Shared();
  auto pool = mysql::Pool::Open(server.RootRecord());
  ASSERT_TRUE(pool.ok());
  auto db = util::PoolDb(*pool);
  SetStatusChecker(std::make_shared<MySQLStatus>(db, &events));
  SetVariablesChecker(std::make_shared<MySQLVariables>(db, &events, 2));

  // 100 statements from another session between two status ticks.
  const double before = statusTick(400).Get("mysql.status.com_select").Value;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(server.QueryValue("SELECT 1") == "1");
  const double after = statusTick(401).Get("mysql.status.com_select").Value;
  // At least 100 and not exactly: Com_select is a server-wide count, so SELECTs of other sessions,
  // the agent's own included, add to it.
  EXPECT_GE(after - before, 100);

  // The variables loop sends every value first, then only what changed.
  VarsQueue vars(10);
  HighAlert().Set(true);
  TickChannel ticks(2);
  ticks.Send(core::ts::Time(500));
  ticks.Close();
  getVariables(vars, events, samples, ticks, *pool, nullptr);
  auto first = vars.TryReceive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at("max_connections"), "50");
  server.Exec("SET GLOBAL max_connections = 200");
  // A closed channel takes no more ticks, so the second run needs a new one. What was already sent
  // is remembered outside the loop call, otherwise this run would send the full set again.
  TickChannel more(2);
  more.Send(core::ts::Time(501));
  more.Close();
  getVariables(vars, events, samples, more, *pool, nullptr);
  auto second = vars.TryReceive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (common::sendstuff::Vars{{"max_connections", "200"}}));
  // SET GLOBAL outlives the session, and other tests use this server.
  server.Exec("SET GLOBAL max_connections = 50");

  getDbAnonymousUsers(*pool, vars);
  auto anonymous = vars.TryReceive();
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_TRUE(anonymous->count("login_anonymous_user_count"));
  pool->Close();
}

// A port on loopback that nothing listens on.
int closedPort() {
  // The socket is bound and never listens. Port 0 in the zeroed address makes the kernel pick a
  // free port, getsockname reads it back, and after the close a connection to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(Live, AnUnreachableServerRaisesConnectionErrorsWithoutThePassword) {
  // Distinctive, so that a plain search of the event messages and the captured log finds it if it
  // ever gets there.
  const std::string password = "Zq-s3cret-pa55word";
  mysql::ConnectionRecord r;
  r.host = "127.0.0.1";
  r.port = static_cast<uint16_t>(closedPort());
  r.user = "monitor";
  r.password = password;
  r.socket.connect_timeout = std::chrono::seconds(5);
  tests::LogCapture logs(log::kDebug, true);
  SetStatusChecker(std::make_shared<MySQLStatus>(dbFor(r), &events));
  statusTick(300);
  statusTick(301);
  std::vector<api_client::Event> raised;
  while (auto e = events.TryReceive()) raised.push_back(*e);
  // One event per failed tick: 300 and 301 both raise one, while the two ticks share the single
  // checkin task further down.
  ASSERT_EQ(raised.size(), 2u);
  for (const auto& e : raised) {
    EXPECT_EQ(e.Type, "Database Connection Error");
    EXPECT_NE(e.Message.find("connection refused"), std::string::npos) << e.Message;
    EXPECT_EQ(e.Message.find(password), std::string::npos);
  }
  EXPECT_EQ(raised[0].Start, 300u);
  EXPECT_EQ(checkin::TasksForTest().size(), 1u);
  EXPECT_EQ(logs.Count("couldn't update MySQL status variables:"), 2u);
  EXPECT_EQ(logs.Text().find(password), std::string::npos);
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
