// Mutex metrics: the InnoDB mutex waits of performance_schema's wait summary,
// read every 60th tick as "mysql.mutex.innodb.<mutex>.{count,wait_us}"
// (cumulative, type 'd'); nothing is sent between the readings.
//
//   if (mutexMetricsAvailable(db)) ... getMutexMetrics(samples, ticks, db, state);
//
// The instruments must be enabled in performance_schema.setup_instruments
// ('wait/synch/mutex/innodb/%').
#pragma once

#include <memory>

#include "agents/checkin/checkin.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "core/polytick/ticker.h"

namespace zq::agents::zq_mysql_metrics {

// The start-up step: with `enable-mutex-metrics` not "false", the
// performance_schema usable and the probe passing, the collector's
// restartable task on `global` (check-in and subscription
// "getMutexMetrics"); otherwise, with the option "true", the warning and the
// "Mutex Metrics Unavailable" event.
void launchMutexMetrics(core::polytick::Ticker& global, std::shared_ptr<util::Db> db, EventsQueue& events);

// True when the statement returns a row.
bool mutexMetricsAvailable(util::Db& db);
// Returns when the ticks end or the summary table does not exist.
void getMutexMetrics(SamplesQueue& samples, TickChannel& ticks, util::Db& db, checkin::State& state);

}  // namespace zq::agents::zq_mysql_metrics
