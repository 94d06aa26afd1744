/*
 * Connects start-up with the checkers: it wraps the connection pool as a Db, decides whether the
 * server is Aurora and fills the slots. setAuroraInstance has to come before buildCheckers, which
 * reads the detection state to choose whether to create the Aurora checker. The checkers built in
 * one call share one Db.
 */
#include "agents/zq-mysql-metrics/checkers.h"

#include <algorithm>

#include "agents/zq-mysql-metrics/aurora.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/privileges.h"
#include "agents/zq-mysql-metrics/replica.h"
#include "agents/zq-mysql-metrics/status.h"
#include "agents/zq-mysql-metrics/util/dbcolumn.h"
#include "agents/zq-mysql-metrics/variables.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

// Seconds from an option; below 1 reads on every tick.
Ts frequency(int64_t seconds) { return static_cast<Ts>(std::clamp<int64_t>(seconds, 1, UINT32_MAX)); }

}  // namespace

// The Db made here is needed only during the call, which returns after the last try.
void setAuroraInstance(platform::mysql::Pool pool) {
  setAuroraInstance(*util::PoolDb(std::move(pool)), queryMetricsMethod == queryMetricsMethodType::onHost);
}

void buildCheckers(platform::mysql::Pool pool, EventsQueue& events, bool mysqlSchemaReadable) {
  std::shared_ptr<util::Db> db = util::PoolDb(std::move(pool));
  // An undetermined state counts like false here: the slot is not filled, and AuroraChecker()
  // stays null.
  if (mysqlSchemaReadable && AuroraInstance().IsTrue()) {
    SetAuroraChecker(std::make_shared<AuroraReplicaStatus>(db, &events));
  }
  SetStatusChecker(std::make_shared<MySQLStatus>(db, &events));
  SetSlaveChecker(std::make_shared<SlaveStatus>(db, &events, frequency(showSlave)));
  SetVariablesChecker(std::make_shared<MySQLVariables>(db, &events, frequency(showVariables)));
}

void ResetCheckerStateForTest() {
  ResetCheckersForTest();
  ResetLoopsForTest();
  ResetPrivilegesForTest();
  ResetStatusSkipListForTest();
  util::ResetDbObjectsForTest();
  SetAuroraInstanceForTest(common::Trilean());
  SetPerfSchemaUsable(false);
  ResetOptionsForTest();
}

}  // namespace zq::agents::zq_mysql_metrics
