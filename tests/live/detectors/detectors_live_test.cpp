// The event detectors in the agent's loops against a real MariaDB 10.11 server.
#include <gtest/gtest.h>

#include "agents/action/action.h"
#include "agents/checkin/checkin.h"
#include "agents/zq-mysql-metrics/checkers.h"
#include "agents/zq-mysql-metrics/detectors.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/replica.h"
#include "agents/zq-mysql-metrics/status.h"
#include "agents/zq-mysql-metrics/variables.h"
#include "base/task.h"
#include "tests/fixtures/mariadb/mariadb.h"
#include "tests/fixtures/mariadb_replica/mariadb_replica.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

namespace mysql = platform::mysql;

class LiveDetectors : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    ResetCheckerStateForTest();
    checkin::ResetForTest();
    action::ResetForTest();
  }
};

TEST_F(LiveDetectors, ChangedMaxConnectionsIsAConfigurationChangeEvent) {
  auto& server = tests::MariaDb::Shared();
  const std::string before = server.QueryValue("SELECT @@GLOBAL.max_connections");
  server.Exec("SET GLOBAL max_connections = 151");
  EventsQueue checkerEvents(40);
  auto pool = mysql::Pool::Open(server.RootRecord());
  ASSERT_TRUE(pool.ok());
  SetVariablesChecker(std::make_shared<MySQLVariables>(util::PoolDb(*pool), &checkerEvents, 2));
  SetLoopDetectors(EventDetectors());
  HighAlert().Set(true);  // a reading on every tick

  VarsQueue vars(10);
  EventsQueue events(40);
  SamplesQueue samples(1);
  TickChannel ticks(1);
  base::Task loop = base::Spawn("getVariables", [&] { getVariables(vars, events, samples, ticks, *pool, nullptr); });
  ticks.Send(core::ts::Time(500));
  auto first = vars.ReceiveFor(std::chrono::seconds(30));  // the first reading primes the detector
  server.Exec("SET GLOBAL max_connections = 200");
  ticks.Send(core::ts::Time(501));
  auto second = vars.ReceiveFor(std::chrono::seconds(30));
  ticks.Close();
  loop.Join();
  server.Exec("SET GLOBAL max_connections = " + before);

  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at("max_connections"), "151");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->at("max_connections"), "200");
  std::vector<api_client::Event> raised;
  while (auto e = events.TryReceive()) raised.push_back(std::move(*e));
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].Type, "Database Configuration Change");
  EXPECT_EQ(raised[0].Start, 501u);
  EXPECT_EQ(raised[0].Message, "MySQL Configuration Change: max_connections changed from '151' to '200'");
  pool->Close();
}

// The status loop on its own thread, fed one tick at a time.
class statusLoop {
 public:
  statusLoop()
      : task_(base::Spawn("getStatus", [this] {
          getStatus(samples_, events_, faults_, ticks_, false, platform::mysql::Pool());
        })) {}
  ~statusLoop() {
    ticks_.Close();
    task_.Join();
  }
  // The events of one tick at `t`, once its sample was sent.
  std::vector<api_client::Event> tick(Ts t) {
    ticks_.Send(core::ts::Time(t));
    std::vector<api_client::Event> raised;
    if (!samples_.ReceiveFor(std::chrono::seconds(30))) return raised;
    while (auto e = events_.TryReceive()) raised.push_back(std::move(*e));
    return raised;
  }

 private:
  SamplesQueue samples_{10};
  EventsQueue events_{40};
  EventsQueue faults_{5};
  TickChannel ticks_{1};
  base::Task task_;
};

std::vector<std::string> typesOf(const std::vector<api_client::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Type);
  return out;
}

TEST_F(LiveDetectors, StopAndStartSlaveOnMariaDbAreReplicationEvents) {
  tests::MariaDbReplication repl;
  EventsQueue checkerEvents(40);
  auto pool = mysql::Pool::Open(repl.replica().RootRecord());
  ASSERT_TRUE(pool.ok());
  auto db = util::PoolDb(*pool);
  SetStatusChecker(std::make_shared<MySQLStatus>(db, &checkerEvents));
  SetSlaveChecker(std::make_shared<SlaveStatus>(db, &checkerEvents, 15));
  SetLoopDetectors(EventDetectors());
  std::vector<api_client::Event> stopped, started;
  {
    statusLoop loop;
    EXPECT_TRUE(loop.tick(1800000000).empty());  // the first reading
    repl.StopReplica();
    stopped = loop.tick(1800000001);
    repl.StartReplica();
    started = loop.tick(1800000002);
  }
  EXPECT_EQ(typesOf(stopped),
            (std::vector<std::string>{"Seconds_Behind_Master is NULL or empty", "MySQL Replication Stopped"}));
  if (stopped.size() == 2) {
    EXPECT_EQ(stopped[1].Message, "MySQL slave has stopped because STOP SLAVE was executed");
    EXPECT_NE(stopped[1].Meta.find("\"Slave_SQL_Running\":\"No\""), std::string::npos) << stopped[1].Meta;
  }
  EXPECT_EQ(typesOf(started), (std::vector<std::string>{"MySQL Replication Started"}));
  if (started.size() == 1) {
    EXPECT_EQ(started[0].Message, "MySQL slave has started because START SLAVE was executed");
  }
  pool->Close();
}

TEST_F(LiveDetectors, SessionsFillingMaxConnectionsApproachThenReachIt) {
  auto& server = tests::MariaDb::Shared();
  const std::string before = server.QueryValue("SELECT @@GLOBAL.max_connections");
  server.Exec("SET GLOBAL max_connections = 10");
  maxDbConnsThreshold = 50;  // a threshold of 5
  EventsQueue checkerEvents(40);
  auto pool = mysql::Pool::Open(server.RootRecord());
  ASSERT_TRUE(pool.ok());
  auto db = util::PoolDb(*pool);
  SetStatusChecker(std::make_shared<MySQLStatus>(db, &checkerEvents));
  auto variables = std::make_shared<MySQLVariables>(db, &checkerEvents, 15);
  ASSERT_FALSE(variables->Update(100, nullptr, true).err);
  SetVariablesChecker(variables);
  SetLoopDetectors(EventDetectors());

  std::vector<mysql::Pool> sessions;
  auto openUntil = [&](int64_t total) {
    for (int64_t n = std::stoll(*StatusChecker()->GetVariable("Threads_connected")); n < total; ++n) {
      auto p = mysql::Pool::Open(server.RootRecord());
      if (!p.ok() || p->Ping()) return;
      sessions.push_back(std::move(*p));
    }
  };
  std::vector<api_client::Event> approaching, reached, again;
  {
    statusLoop loop;
    EXPECT_TRUE(loop.tick(1800000000).empty());
    const int64_t baseline = std::stoll(*StatusChecker()->GetVariable("Threads_connected"));
    EXPECT_LE(baseline, 5);
    openUntil(7);
    approaching = loop.tick(1800000001);
    openUntil(10);
    reached = loop.tick(1800000002);
    again = loop.tick(1800000003);
  }
  for (auto& p : sessions) p.Close();
  pool->Close();
  server.Exec("SET GLOBAL max_connections = " + before);

  EXPECT_EQ(typesOf(approaching), (std::vector<std::string>{"Approaching Max MySQL Connections"}));
  if (approaching.size() == 1) {
    EXPECT_EQ(approaching[0].Message, "Threads connected (7) exceeds 50% of max connections (10)");
  }
  EXPECT_EQ(typesOf(reached), (std::vector<std::string>{"Max MySQL Connections Reached"}));
  if (reached.size() == 1) {
    EXPECT_EQ(reached[0].Message, "Threads connected (10) reached MySQL max connections limit (10)");
  }
  EXPECT_TRUE(again.empty());
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
