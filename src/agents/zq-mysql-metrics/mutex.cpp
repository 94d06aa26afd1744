/*
 * Polls InnoDB mutex wait totals with one SQL statement and turns its rows into cumulative
 * metrics. The same statement serves as the start-up probe, so the polling task is launched only
 * where it has already returned a row. The task then loops over ticks, querying on some and
 * counting the others down.
 */
#include "agents/zq-mysql-metrics/mutex.h"

#include "agents/common/current_error.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/row.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "agents/zq-mysql-metrics/tables.h"
#include "agents/zq-mysql-metrics/variables.h"
#include "base/text.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "platform/mysql/errors.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;

// The prefix 'wait/synch/mutex/innodb/' is 24 characters long, so SUBSTRING from 25 leaves the
// mutex's own name. The timer column is in picoseconds, and dividing by 1000000 gives
// microseconds.
constexpr char kMutexStatement[] =
    "SELECT SUBSTRING(EVENT_NAME,25) AS e, COUNT_STAR, SUM_TIMER_WAIT/1000000 AS wait_us FROM "
    "performance_schema.events_waits_summary_global_by_event_name WHERE COUNT_STAR>0 AND EVENT_NAME LIKE "
    "'wait/synch/mutex/innodb/%'";
using platform::mysql::kErrUnknownTable;
// Ticks to skip, not the period: 59 skipped ticks put the next query on the 60th, and 300 put it
// on the 301st.
constexpr int kAfterQuery = 59;
constexpr int kAfterEmpty = 300;

// The points of the rows read, or an error; the rows are closed either way.
base::Error readMutexes(util::ResultSet& r, core::telemetry::Sample* sample) {
  base::Error err = util::ExpectColumns(r, 3);
  while (!err && r.Next()) {
    std::string name;
    uint64_t count = 0;
    err = util::ScanText(r, 0, &name);
    if (!err) err = scanUint(r, 1, &count);
    // Stays empty for a NULL wait, so the row still yields its count metric, without a wait_us.
    std::optional<double> wait;
    if (!err && !r.IsNull(2)) {
      double w = 0;
      err = util::ScanFloat(r, 2, &w);
      wait = w;
    }
    if (err) break;
    if (count == 0) continue;
    const std::string p = "mysql.mutex.innodb." + core::telemetry::ScrubMetricNameComponent(name) + ".";
    sample->Add({p + "count", static_cast<double>(count), core::telemetry::kTypeDerive});
    if (wait && *wait > 0) sample->Add({p + "wait_us", *wait, core::telemetry::kTypeDerive});
  }
  if (!err) err = r.Err();
  r.Close();
  return err;
}

}  // namespace

void launchMutexMetrics(core::polytick::Ticker& global, std::shared_ptr<util::Db> db, EventsQueue& events) {
  // The probe query comes last and runs only if the option and performance_schema allow it. With
  // "auto" a failed check stays silent; only "true" leads to the warning.
  if (!enableMutexMetrics.Is("false") && PerfSchemaUsable() && mutexMetricsAvailable(*db)) {
    goWithState(global, "getMutexMetrics",
                [db](TickChannel& ticks, checkin::State& state) { getMutexMetrics(samplesQueue(), ticks, *db, state); });
    return;
  }
  if (!enableMutexMetrics.Is("true")) return;
  log::Warnln("Mutex Metrics Unavailable");
  events.Send(agentEvent("Mutex Metrics Unavailable", "warn",
                               "Try enabling 'wait/synch/mutex/innodb/%' in P_S.setup_instruments"));
}

bool mutexMetricsAvailable(util::Db& db) { return queryHasRow(db, kMutexStatement); }

void getMutexMetrics(SamplesQueue& samples, TickChannel& ticks, util::Db& db, checkin::State& state) {
  common::currentError errors = common::ErrLogger("getMutexMetrics:", 0s, true);
  int countdown = 0;
  while (std::optional<base::WallTime> at = ticks.Receive()) {
    if (countdown > 0) {
      --countdown;
      continue;
    }
    auto rows = util::TimedQuery(db, kMutexStatement, "Query mutex metrics");
    // A missing table ends the collector, while any other failure is reported and tried again
    // after the countdown.
    if (!rows.ok() && platform::mysql::IsServerError(rows.error(), kErrUnknownTable)) {
      log::Warnln("P_S.events_waits_summary_global_by_event_name table not found, mutex stats disabled");
      return;
    }
    core::telemetry::Sample sample{dbagent::hostId, core::ts::FromTime(*at), {}};
    // Rows read before a failure sit in this sample, which is dropped on error, so a partial set
    // is not sent.
    base::Error err = rows.ok() ? readMutexes(**rows, &sample) : rows.error();
    if (err) {
      state.Error("");
      errors.Update(err);
      countdown = kAfterQuery;
      continue;
    }
    if (sample.GetNumMetrics() == 0) {
      errors.Update(base::Error("no mutex metrics, try enabling 'wait/synch/mutex/innodb/%' in P_S.setup_instruments"));
      state.Warn("");
      countdown = kAfterEmpty;
      continue;
    }
    samples.Send(std::move(sample));
    state.Ok();
    countdown = kAfterQuery;
  }
}

}  // namespace zq::agents::zq_mysql_metrics
