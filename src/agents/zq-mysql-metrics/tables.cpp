/*
 * Turns clock ticks into gauges for the server's open tables. One collector object lives as long
 * as the tick loop, and a tick passes several gates before it queries: the previous run's
 * duration, the host's second of the period, the Open_tables reading and the cap. The rows are
 * summed by metric key and sent as one sample, while changes of the cap's verdict go to the events
 * queue. State carries over between ticks without a lock, so a collector belongs to one thread.
 */
#include "agents/zq-mysql-metrics/tables.h"

#include <chrono>
#include <cmath>
#include <map>

#include "agents/action/action.h"
#include "agents/common/current_error.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/tasks.h"
#include "base/text.h"
#include "base/time.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using core::telemetry::kTypeGauge;

// With the default period the tracking changes go unannounced.
constexpr int64_t kSilentPeriod = 300;

api_client::Event trackingEvent(Ts t, bool started) {
  api_client::Event e;
  e.Start = t;
  e.UUID = core::uuid::Rand();
  e.Host = dbagent::hostId;
  e.Level = "info";
  if (started) {
    e.Type = "MySQL Open Tables Tracking Started";
    e.Message = "Open tables count lower than configured cap. Started tracking open tables.";
  } else {
    e.Type = "MySQL Open Tables Tracking Stopped";
    e.Message =
        "Open tables count higher than configured cap. Stopped tracking to avoid having unwanted performance impact.";
  }
  return e;
}

struct openCounts {
  double count = 0, used = 0, locked = 0;
};

class openTablesCollector {
 public:
  openTablesCollector(SamplesQueue& samples, EventsQueue& events, util::Db& db)
      : samples_(samples), events_(events), db_(db) {}

  // False when the collector gives up.
  bool tick(base::WallTime at) {
    const Ts t = core::ts::FromTime(at);
    // A run is judged on the tick after it, while highAlertBefore_ still holds the flag of the
    // tick that ran, so this check has to stay above the assignment below. A run of 1.0 s passes;
    // one of 1.5 s ends the collector unless it ran on high alert.
    if (lastRun_ > 1.0) {
      if (!highAlertBefore_) {
        checkin::Update("getOpenTables", checkin::kWarn, "");
        log::Println("disabling SHOW OPEN TABLES: runtime =", lastRun_);
        return false;
      }
      lastRun_ = 0;
    }
    const bool high = HighAlert().Get();
    highAlertBefore_ = high;
    if (!high) {
      const Ts period = static_cast<Ts>(showOpenTables);
      // Seeded by the host id, so the ticks of one period agree on the second. For a period of 60
      // and t = 6042 the floor is 6000. The match is exact: if no tick carries that second, the
      // period passes without a run.
      const Ts due = core::ts::RandomlyWithinNext(core::ts::Floor(t, period), period,
                                                  {static_cast<uint32_t>(dbagent::hostId)});
      if (t != due) return true;
    }
    std::shared_ptr<VariableChecker> status = StatusChecker();
    std::optional<std::string> open = status ? status->GetVariable("Open_tables") : std::nullopt;
    if (!open || open->empty()) {
      log::Debug("Open_tables not yet ready");
      return true;
    }
    log::Debugln("SHOW OPEN TABLES tick", base::FormatTime(at), "open tables:", *open);
    auto parsed = base::ParseFloat(*open);
    if (!parsed.ok() || !std::isfinite(*parsed)) {
      checkin::Update("getOpenTables", checkin::kError, "");
      log::Warnf("SHOW STATUS's Open_tables value '%s' is non-parsable. disabling SHOW OPEN TABLES", *open);
      return false;
    }
    if (!track(t, static_cast<int64_t>(std::trunc(*parsed)))) return true;
    run(t, high);
    return true;
  }

 private:
  // Whether to run this tick, after the cap's verdict.
  bool track(Ts t, int64_t n) {
    const bool announce = showOpenTables != kSilentPeriod;
    // Two thresholds keep a count hovering at the cap from flipping the state. With a cap of 1000
    // and a leeway of 10, 1001 stops tracking, 991 leaves it stopped, and 990 resumes it and
    // queries on that same tick.
    if (!stopped_) {
      if (n <= maxOpenTables) return true;
      if (announce) events_.Send(trackingEvent(t, false));
      stopped_ = true;
      return false;
    }
    if (n > maxOpenTables - maxOpenTablesLeeway) return false;
    if (announce) events_.Send(trackingEvent(t, true));
    stopped_ = false;
    return true;
  }

  void run(Ts t, bool high) {
    checkin::Update("getOpenTables", checkin::kOK, "");
    const std::string sql = metricagent::Marker() + "SHOW OPEN TABLES";
    std::optional<action::Timer> timer;
    if (!high) timer = action::Start("Show open tables", 4s, 0s);
    const base::MonoTime start = base::DefaultClock().Monotonic();
    auto rows = db_.Query(sql);
    const base::MonoTime end = base::DefaultClock().Monotonic();
    if (timer) timer->Done();
    // A failed query leaves lastRun_ as it was, at most 1.0 here, so its duration can't end the
    // collector.
    if (!rows.ok()) {
      errors_.Update(rows.error());
      return;
    }
    lastRun_ = std::chrono::duration<double>(end - start).count();
    log::Debugln("SHOW OPEN TABLES executed in", lastRun_);
    util::ResultSet& r = **rows;
    std::map<std::string, openCounts> keys;
    // Checked once, but it seeds err for each row below: with the wrong shape the scans are
    // skipped and the rows dropped.
    const base::Error shape = util::ExpectColumns(r, 4);
    while (r.Next()) {
      std::string database, table;
      double used = 0, locked = 0;
      base::Error err = shape;
      if (!err) err = util::ScanText(r, 0, &database);
      if (!err) err = util::ScanText(r, 1, &table);
      if (!err) err = util::ScanFloat(r, 2, &used);
      if (!err) err = util::ScanFloat(r, 3, &locked);
      if (err) {
        log::Warnln("getOpenTables:", err.text());
        continue;
      }
      // Different names can normalise to one key; adding up keeps a later row from overwriting an
      // earlier one.
      openCounts& c = keys[metricagent::ObjectNameToMetricComponent(database) + "_" +
                           metricagent::ObjectNameToMetricComponent(table)];
      c.count += 1;
      c.used += used;
      c.locked += locked;
    }
    // After an error partway through, the keys summed so far are still sent. Without rows the
    // sample goes out with no metrics.
    if (base::Error err = r.Err()) log::Println("getOpenTables:", err.text());
    r.Close();
    core::telemetry::Sample sample{dbagent::hostId, t, {}};
    for (const auto& [key, c] : keys) {
      const std::string p = "mysql.tables." + key + ".open.";
      sample.Add({p + "count", c.count, kTypeGauge});
      sample.Add({p + "used", c.used, kTypeGauge});
      sample.Add({p + "locked", c.locked, kTypeGauge});
    }
    samples_.Send(std::move(sample));
  }

  SamplesQueue& samples_;
  EventsQueue& events_;
  util::Db& db_;
  bool stopped_ = false;
  double lastRun_ = 0;
  bool highAlertBefore_ = false;
  common::currentError errors_ = common::ErrLogger("getOpenTables:", 0s, true);
};

}  // namespace

void getOpenTables(SamplesQueue& samples, EventsQueue& events, TickChannel& ticks, platform::mysql::Pool pool) {
  // The handle from PoolDb is a temporary that lives until this call returns, which covers the
  // whole tick loop.
  getOpenTables(samples, events, ticks, *util::PoolDb(std::move(pool)));
}

void getOpenTables(SamplesQueue& samples, EventsQueue& events, TickChannel& ticks, util::Db& db) {
  // A negative period counts as 0: disabled.
  if (showOpenTables <= 0) {
    log::Println("SHOW OPEN TABLES is disabled");
    return;
  }
  openTablesCollector c(samples, events, db);
  while (std::optional<base::WallTime> at = ticks.Receive()) {
    if (!c.tick(*at)) return;
  }
}

// The name's row must have a normal subscription and a state check-in, since both pointers are
// dereferenced unchecked. The ticker is held by pointer and must outlive the task; the worker is
// moved into the closure, so a restart can call it again.
void goWithState(core::polytick::Ticker& ticker, const std::string& name,
                 std::function<void(TickChannel& ticks, checkin::State& state)> worker) {
  core::polytick::Ticker* t = &ticker;
  metricagent::GoRobust(name, [t, name, worker = std::move(worker)] {
    runTask(name, t, nullptr, [&](TaskContext& c) { worker(*c.ticks, *c.state); });
  });
}

}  // namespace zq::agents::zq_mysql_metrics
