// Start-up's part in the checkers: whether the server is Aurora (step 19)
// and the four checkers, built in order and published in their slots
// (step 24), before the loops that read them start.
//
//   setAuroraInstance(pool);
//   buildCheckers(pool, eventsQueue(), mysqlSchemaReadable);
//
// The start-up thread only.
#pragma once

#include "agents/zq-mysql-metrics/checker.h"
#include "platform/mysql/pool.h"

namespace zq::agents::zq_mysql_metrics {

// setAuroraInstance (aurora.h) with the pool and the query-metrics method.
void setAuroraInstance(platform::mysql::Pool pool);

// The Aurora checker (only when the `mysql` schema is readable and the
// server is Aurora), the status checker, the replica checker every
// `show-slave` seconds and the variables checker every `show-variables`
// seconds, each with an empty store, the pool and the events queue.
void buildCheckers(platform::mysql::Pool pool, EventsQueue& events, bool mysqlSchemaReadable);

// For tests: the slots, the loops' lists and detectors, the privilege
// registry, the status skip list, the known database objects, the Aurora
// state, the performance_schema flag and the options back to their start.
void ResetCheckerStateForTest();

}  // namespace zq::agents::zq_mysql_metrics
