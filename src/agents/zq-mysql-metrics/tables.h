// The open-tables collector: "SHOW OPEN TABLES" once per `show-open-tables`
// period (at a second of the period fixed per host), or on every tick during
// the high-alert period, as "mysql.tables.<db>_<table>.open.{count,used,locked}".
// It stops tracking while the server's Open_tables is above
// `max-open-tables` and resumes below the cap minus `max-open-tables-leeway`;
// it gives up for good after a run of more than a second outside the
// high-alert period.
//
//   metricagent::GoRobust("getOpenTables", [&] {
//     runTicked(global, "getOpenTables", [&](TickChannel& ticks) {
//       getOpenTables(samplesQueue(), eventsQueue(), ticks, pool);
//     });
//   });
//
// Also here: the task frame of the collectors with a check-in handle.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agents/checkin/checkin.h"
#include "agents/zq-mysql-metrics/checker.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "base/clock.h"
#include "core/polytick/ticker.h"

namespace zq::agents::zq_mysql_metrics {

// Returns when the ticks end or the collector gives up. Reads Open_tables
// from the status checker and the high-alert flag; the run's duration is
// measured by the default clock.
void getOpenTables(SamplesQueue& samples, EventsQueue& events, TickChannel& ticks, platform::mysql::Pool pool);
void getOpenTables(SamplesQueue& samples, EventsQueue& events, TickChannel& ticks, util::Db& db);

// A collector task of check-in style "S" (its row of the task table) on a
// task of its own under the crash-restart wrapper: the check-in state and
// the subscription of `name`, the worker, then the row's wrap-up.
void goWithState(core::polytick::Ticker& ticker, const std::string& name,
                 std::function<void(TickChannel& ticks, checkin::State& state)> worker);

}  // namespace zq::agents::zq_mysql_metrics
