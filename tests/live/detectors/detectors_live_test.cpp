// The event detectors in the agent's loops against a real MariaDB 10.11 server.
#include <gtest/gtest.h>

#include "agents/action/action.h"
#include "agents/checkin/checkin.h"
#include "agents/zq-mysql-metrics/checkers.h"
#include "agents/zq-mysql-metrics/detectors.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/variables.h"
#include "base/task.h"
#include "tests/fixtures/mariadb/mariadb.h"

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

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
