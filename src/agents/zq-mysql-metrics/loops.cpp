/*
 * Runs the polling loops: each takes a tick, gets a reading from a checker or a query, and puts
 * samples, events or changed values on queues for others to send. Settings shared between threads
 * sit in one mutex-guarded object that is copied from, so no loop holds the lock while it works.
 * Detector lists are built once when a loop starts and live as long as it does, so replacements
 * must be installed before that. Sends of events and variables give up when the ticks end, and the
 * outcome of a reading goes to the check-in under the loop's name.
 */
#include "agents/zq-mysql-metrics/loops.h"

#include <mutex>

#include "agents/checkin/checkin.h"
#include "agents/common/current_error.h"
#include "agents/dbagent/dbagent.h"
#include "agents/dbstatus/dbstatus.h"
#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/aurora.h"
#include "agents/zq-mysql-metrics/detectors.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/privileges.h"
#include "agents/zq-mysql-metrics/util/dbcolumn.h"
#include "base/task.h"
#include "base/text.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "platform/mysql/errors.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using core::telemetry::Sample;
namespace mysql = platform::mysql;

using platform::mysql::kErrUnknownTable;

// `mu` guards every field. The detectors begin as the event detectors here, whereas
// ResetLoopsForTest leaves factories that make empty lists.
struct loopState {
  std::mutex mu;
  std::vector<std::string> significant{"performance_schema"};
  LoopDetectors detectors = EventDetectors();
  std::function<void(const std::string&)> significantChange;
  std::vector<base::Task> stops;  // a stop ends the process; never joined
};

loopState& state() {
  // Allocated once and never freed, so a task that is still running while the process exits can go
  // on using it.
  static auto* s = new loopState;
  return *s;
}

// Returns a copy, so the factories run outside the lock. A loop calls this once at its start, and
// a later SetLoopDetectors has no effect on a loop already running.
LoopDetectors detectors() {
  loopState& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  return s.detectors;
}

// The replacement hook is called with the lock held, so it must not call back into functions here
// that take the same lock, such as SignificantVariables; that would deadlock. For the same reason
// a caller can't hold the lock.
void startSignificantChange(const std::string& reason) {
  loopState& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  if (s.significantChange) {
    s.significantChange(reason);
    return;
  }
  // The stop runs on a separate task so that the variables loop can return while it is under way.
  // The reason is captured by value because the caller's string is gone by then.
  s.stops.push_back(base::Spawn("SignificantChange", [reason] { metricagent::SignificantChange(reason); }));
}

void append(std::vector<api_client::Event>& to, std::vector<api_client::Event> from) {
  for (auto& e : from) to.push_back(std::move(e));
}

// Waits for room on `queue` unless the loop's ticks end first: the ticker
// has stopped, and the queue's reader ends with it, so the value is dropped
// rather than holding up the shutdown. A tick that comes meanwhile is let
// go, as the ticker would have dropped it.
template <class T>
void sendUnlessStopped(base::Chan<T>& queue, T value, TickChannel& ticks, const char* what) {
  // Relies on TrySend leaving `value` intact when there is no room, because the select below
  // offers the same object again.
  if (queue.TrySend(std::move(value))) return;  // room now: sent whatever the ticks
  base::Select sel;
  std::optional<base::WallTime> tick;
  const int send = sel.AddSend(queue, &value);
  sel.AddReceive(ticks, &tick);
  for (;;) {
    // The select wakes for one of two causes. If the send won, the value is gone and the work is
    // done; otherwise a receive on the ticks completed, and an empty `tick` means that channel has
    // closed. A real tick leaves the value unsent, and the wait starts over.
    if (sel.Wait() == send) return;
    if (!tick) {
      log::Debugf("the ticker stopped; dropping %s", what);
      return;
    }
  }
}

// Whether an INNODB_METRICS type is "value" in any case of its ASCII letters.
bool isValueType(std::string_view type) {
  static constexpr std::string_view kValue = "value";
  if (type.size() != kValue.size()) return false;
  for (size_t i = 0; i < type.size(); ++i) {
    const char c = type[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kValue[i]) return false;
  }
  return true;
}

std::string auroraPrivilegeMessage() {
  return std::string("User lacks SELECT privilege for table ") + kAuroraTable + ", so we " +
         "can't monitor Aurora replication" + ". If you want to set it up see " + kPrivilegesDocURL;
}

// One tick of the status loop.
class statusTick {
 public:
  // Keeps references to the queues and to the detector lists, which must outlive it. One object
  // serves the whole loop, so anything that belongs to a single tick has to be reset in run.
  statusTick(EventsQueue& events, TickChannel& ticks, DetectorList& status, DetectorList& aurora,
             bool perfSchemaMode)
      : events_(events), ticks_(ticks), status_(status), aurora_(aurora), perfSchemaMode_(perfSchemaMode) {}

  // Three readers fill one sample, and their order matters: the status reading comes first because
  // addHostBytes looks up byte counters in the sample. A failed reader doesn't hold the sample
  // back, so whatever the others added still goes out.
  void run(Ts t, SamplesQueue& samples) {
    Sample sample{dbagent::hostId, t, {}};
    // Read once per tick, so the three checkers agree even if another thread changes the flag in
    // between.
    const bool force = HighAlert().Get();
    failed_ = false;
    std::vector<api_client::Event> events;
    readStatus(t, sample, force, events);
    readAurora(t, sample, force, events);
    readReplica(t, sample, force);
    addHostBytes(sample);
    for (auto& e : events) sendUnlessStopped(events_, std::move(e), ticks_, "an event");
    samples.Send(std::move(sample));
    // Skipped after a failure, since it would overwrite the error that fail has just reported.
    if (!failed_) checkin::Update("getStatus", checkin::kOK, "");
  }

 private:
  // `event` ties the check-in to an event already raised, such as the missing privilege; it is
  // empty when there is none.
  void fail(std::string_view event) {
    checkin::Update("getStatus", checkin::kError, event);
    failed_ = true;
  }

  void readStatus(Ts t, Sample& sample, bool force, std::vector<api_client::Event>& events) {
    std::shared_ptr<VariableChecker> status = StatusChecker();
    // A missing checker is turned into an error result, so it takes the same path as a failed
    // query: log, failed check-in, no detectors. The Aurora and replica readings still follow.
    CheckerUpdate u = status ? status->Update(t, &sample, force)
                             : CheckerUpdate{{}, base::Error("no status checker"), false};
    if (u.err) {
      log::Warnln("couldn't update MySQL status variables:", u.err);
      fail("");
      return;
    }
    // Reached only after a good reading, so a failed one doesn't move the check point.
    dbstatus::SetCheckPoint();
    // The event detectors, in their order.
    for (auto& d : status_) append(events, d->DetectEvent(t, u.changes, &sample));
  }

  void readAurora(Ts t, Sample& sample, bool force, std::vector<api_client::Event>& events) {
    if (!AuroraInstance().IsTrue()) return;
    std::shared_ptr<VariableChecker> aurora = AuroraChecker();
    if (!aurora) return;
    CheckerUpdate u = aurora->Update(t, &sample, force);
    if (!u.err) {
      for (auto& d : aurora_) append(events, d->DetectEvent(t, u.changes, &sample));
    } else if (u.err == AuroraMissingTableError()) {
      // Emptying the slot ends the Aurora polling: from the next tick on, the null check above
      // returns early. The check-in isn't failed for it.
      SetAuroraChecker(nullptr);
    } else if (u.err == AuroraMissingPrivilegeError()) {
      // The checker stays in place here, so the next tick tries again and polling recovers once
      // the privilege is granted. Until then the check-in shows an error with the event's id.
      fail(needsPrivilege(kAuroraTable, auroraPrivilegeMessage(), &events_));
    } else {
      // Other errors are logged only and leave the status check-in as it is.
      log::Warnln("couldn't get Aurora replica status:", u.err);
    }
  }

  void readReplica(Ts t, Sample& sample, bool force) {
    std::shared_ptr<VariableChecker> replica = SlaveChecker();
    if (!replica) return;
    CheckerUpdate u = replica->Update(t, &sample, force);
    if (u.err) log::Debugln("couldn't update replica status:", u.err);
    // With the heartbeat on, Seconds_Behind_Master isn't turned into a delay metric, but the
    // replica update above has already run for this tick.
    if (ReplHeartbeatOn()) return;
    std::optional<std::string> delay = replica->GetVariable("Seconds_Behind_Master");
    // The server gives NULL for this variable while replication isn't running. No metric is sent
    // then, because a 0 would read as a replica that has caught up.
    if (!delay || delay->empty()) return;
    auto seconds = base::ParseFloat(*delay);
    if (!seconds.ok()) {
      log::Warnf("Unable to convert mysqlVariables Seconds_Behind_Master to float64 [%s]", *delay);
      fail("");
      return;
    }
    // Converts seconds to microseconds: "3" becomes 3000000.
    sample.Add({"mysql.status.replication_delay_us", *seconds * 1e6, core::telemetry::kTypeGauge});
  }

  // Copies MySQL's byte counters under host names, in performance-schema mode only. It is both or
  // neither: with 1200 bytes received and 0 sent, no host metric is added.
  void addHostBytes(Sample& sample) const {
    if (!perfSchemaMode_) return;
    const char* in = "mysql.status.bytes_received";
    const char* out = "mysql.status.bytes_sent";
    if (!sample.Has(in) || !sample.Has(out)) return;
    const double received = sample.Get(in).Value, sent = sample.Get(out).Value;
    if (received > 0 && sent > 0) {
      sample.Add({"host.status.bytes_received", received, core::telemetry::kTypeDerive});
      sample.Add({"host.status.bytes_sent", sent, core::telemetry::kTypeDerive});
    }
  }

  EventsQueue& events_;
  TickChannel& ticks_;
  DetectorList& status_;
  DetectorList& aurora_;
  const bool perfSchemaMode_;
  // Set by whichever reader fails and cleared at the start of each run.
  bool failed_ = false;
};

}  // namespace

// Hands out a copy, which the variables loop depends on: while going through the names it calls
// startSignificantChange, which takes this same lock.
std::vector<std::string> SignificantVariables() {
  loopState& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  return s.significant;
}

// Duplicates are kept. They do no harm, as the variables loop stops at the first name that
// matches.
void AppendSignificantVariables(const std::vector<std::string>& names) {
  loopState& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  s.significant.insert(s.significant.end(), names.begin(), names.end());
}

bool isForwardedVariable(const std::string& name) { return name == "sql_mode"; }

common::AtomicBool& HighAlert() {
  // Released from its owner and never freed, so the reference stays valid for tasks that run until
  // the process ends.
  static auto* flag = common::NewAtomicBool(false).release();
  return *flag;
}

void SetLoopDetectors(LoopDetectors d) {
  loopState& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  s.detectors = std::move(d);
}

// An empty function brings the real stop back.
void SetSignificantChangeForTest(std::function<void(const std::string& reason)> start) {
  loopState& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  s.significantChange = std::move(start);
}

void ResetLoopsForTest() {
  loopState& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  s.significant = {"performance_schema"};
  s.detectors = LoopDetectors();
  s.significantChange = nullptr;
  HighAlert().Set(false);
}

void getStatus(SamplesQueue& samples, EventsQueue& events, EventsQueue& faults, TickChannel& ticks,
               bool perfSchemaMode, platform::mysql::Pool) {
  if (!showStatus) {
    log::Println("SHOW STATUS sampling is disabled");
    return;
  }
  LoopDetectors made = detectors();
  // Built once per loop, not per tick, so a detector can carry what it has seen from one reading
  // to the next.
  DetectorList status = made.status(faults);
  DetectorList aurora = made.aurora();
  statusTick tick(events, ticks, status, aurora, perfSchemaMode);
  while (std::optional<base::WallTime> at = ticks.Receive()) tick.run(core::ts::FromTime(*at), samples);
}

void getInnodbMetrics(SamplesQueue& samples, TickChannel& ticks, platform::mysql::Pool pool, uint64_t hostId,
                      EventsQueue& events) {
  // The temporary database object lives until the call returns, which covers the whole loop.
  getInnodbMetrics(samples, ticks, *util::PoolDb(std::move(pool)), hostId, events);
}

void getInnodbMetrics(SamplesQueue& samples, TickChannel& ticks, util::Db& db, uint64_t hostId,
                      EventsQueue& events) {
  if (!showStatus) {
    log::Warnln("InnoDB Metrics Sampling is disabled");
    return;
  }
  std::string condition;
  // Servers differ in which column marks an active metric, so the choice is made once before the
  // first tick. Anything but a true answer counts as absent, and with neither column the loop ends
  // for good.
  if (util::DbColumnExists(db, "INFORMATION_SCHEMA", "INNODB_METRICS", "STATUS").IsTrue()) {
    condition = "STATUS = 'enabled'";
  } else if (util::DbColumnExists(db, "INFORMATION_SCHEMA", "INNODB_METRICS", "ENABLED").IsTrue()) {
    condition = "ENABLED = 1";
  } else {
    log::Warnln("getInnodbMetrics: cannot find I_S.INNODB_METRICS.{STATUS,ENABLED}");
    return;
  }
  log::Debugf("Using I_S.INNODB_METRICS condition %s", condition);
  // The order of the columns is fixed by the scans below, which read NAME at 0, COUNT at 1 and
  // TYPE at 2.
  const std::string sql = "SELECT NAME, COUNT, TYPE FROM INFORMATION_SCHEMA.INNODB_METRICS WHERE " + condition;
  common::currentError errors = common::ErrLogger("getInnodbMetrics:", 0s, true);
  // The metric names of the previous reading's rows, in their order: the
  // rows come the same every second, so each name is made once.
  std::vector<std::pair<std::string, std::string>> metricNames;

  while (std::optional<base::WallTime> at = ticks.Receive()) {
    const Ts t = core::ts::FromTime(*at);
    auto rows = util::TimedQuery(db, sql, "Query InnoDB metrics");
    if (!rows.ok()) {
      const base::Error& err = rows.error();
      // A missing table or privilege won't be cured by the next tick, so both end the loop. Other
      // errors are reported and the loop tries again a tick later.
      if (mysql::IsServerError(err, kErrUnknownTable)) {
        log::Warnln("INNODB_METRICS table not found, will not try to query InnoDB Metrics.");
        return;
      }
      if (mysql::IsServerError(err, mysql::kErrSpecificAccessDenied)) {
        std::string id = needsPrivilege(kProcessPrivilegeKey, processPrivilegeMessage(), &events);
        checkin::Update("getInnodbMetrics", checkin::kWarn, id);
        log::Warnln("Do not have privileges to query INNODB_METRICS table:", err);
        return;
      }
      checkin::Update("getInnodbMetrics", checkin::kError, "");
      errors.Update(err);
      continue;
    }
    util::ResultSet& r = **rows;
    Sample sample{hostId, t, {}};
    // Each row's error starts from this check, so with a wrong number of columns no scan is
    // attempted. A row that fails is logged and skipped, and the remaining rows still count.
    const base::Error shape = util::ExpectColumns(r, 3);
    std::string name, type;
    size_t row = 0;
    while (r.Next()) {
      double count = 0;
      base::Error err = shape;
      if (!err) err = util::ScanText(r, 0, &name);
      if (!err) err = util::ScanFloat(r, 1, &count);
      if (!err) err = util::ScanText(r, 2, &type);
      if (err) {
        log::Warnln("getInnodbMetrics:", err);
        continue;
      }
      // A "value" type is a current level and becomes a gauge; the rest are running counts and
      // become derived rates.
      const uint8_t kind =
          isValueType(type) ? core::telemetry::kTypeGauge : core::telemetry::kTypeDerive;
      // Names are cached by position among the good rows. On the first reading `row` equals the
      // size, so an entry is added and its name built; next time the same row finds its name and
      // reuses it. If a row disappears, those after it no longer match and are rebuilt, so a stale
      // name is never sent. The entry is added before the reference is taken, because growing the
      // vector would invalidate it.
      if (row == metricNames.size()) metricNames.emplace_back();
      auto& [known, metric] = metricNames[row++];
      if (metric.empty() || known != name) {
        known = name;
        metric = "mysql.status.i_s_innodb_metrics." + core::telemetry::ScrubMetricNameComponent(name);
      }
      sample.Add(metric, count, kind);
    }
    // Next returns false at the end of the rows and also when reading breaks off. Without this
    // check a partial reading would go out as a complete one.
    base::Error after = r.Err();
    r.Close();
    if (after) {
      checkin::Update("getInnodbMetrics", checkin::kError, "");
      log::Warnln("getInnodbMetrics:", after);
      continue;
    }
    samples.Send(std::move(sample));
    checkin::Update("getInnodbMetrics", checkin::kOK, "");
  }
}

void getVariables(VarsQueue& vars, EventsQueue& events, SamplesQueue&, TickChannel& ticks, platform::mysql::Pool,
                  ServerInfoQueue* serverInfo) {
  // A negative frequency counts as 0: disabled.
  if (showVariables <= 0) {
    log::Println("SHOW VARIABLES polling is disabled");
    return;
  }
  DetectorList configuration = detectors().variables();
  // Tells whether an updated reading has been processed. The first one has nothing earlier to
  // compare with, so a significant name in its changes must not stop the agent.
  bool hadReading = false;
  bool firstTick = true;
  while (std::optional<base::WallTime> at = ticks.Receive()) {
    const Ts t = core::ts::FromTime(*at);
    // The first tick reads whatever the checker's own schedule says. The flag is cleared even if
    // that reading fails.
    const bool force = HighAlert().Get() || firstTick;
    firstTick = false;
    std::shared_ptr<BlacklistableVariableChecker> checker = VariablesChecker();
    CheckerUpdate u = checker ? checker->Update(t, nullptr, force)
                              : CheckerUpdate{{}, base::Error("no variables checker"), false};
    if (u.err) {
      log::Warnln(u.err);
      checkin::Update("getVariables", checkin::kError, "");
      continue;
    }
    // The checker took no new reading on this tick. That is normal and reported as OK, but it
    // doesn't count as the first reading.
    if (!u.updated) {
      checkin::Update("getVariables", checkin::kOK, "");
      continue;
    }
    std::vector<api_client::Event> found;
    for (auto& d : configuration) append(found, d->DetectEvent(t, u.changes, nullptr));

    common::sendstuff::Vars changed;
    for (const auto& [name, change] : u.changes) {
      changed[name] = change.Current;
      if (serverInfo && isForwardedVariable(name)) {
        // Never waits: if this queue is full, the value is dropped so that the loop isn't held up.
        serverInfo->TrySend(
            common::MetricAgentData{common::MetricAgentDataType::kMetricAgentVariable, name, change.Current});
      }
    }
    // Sent before the significant names are checked, so the change that stops the agent is already
    // on its way to the service.
    if (!changed.empty()) sendUnlessStopped(vars, std::move(changed), ticks, "the changed variables");
    for (auto& e : found) sendUnlessStopped(events, std::move(e), ticks, "an event");

    if (hadReading) {
      // The first match in list order supplies the reason, and the loop ends there. If
      // "performance_schema" is among the changes, the reason is "performance_schema state
      // changed".
      for (const std::string& name : SignificantVariables()) {
        if (u.changes.count(name)) {
          startSignificantChange(name + " state changed");
          return;
        }
      }
    }
    checkin::Update("getVariables", checkin::kOK, "");
    hadReading = true;
  }
}

void getDbAnonymousUsers(platform::mysql::Pool pool, VarsQueue& vars) {
  getDbAnonymousUsers(*util::PoolDb(std::move(pool)), vars);
}

void getDbAnonymousUsers(util::Db& db, VarsQueue& vars) {
  auto count = util::QueryNullableInt(db, metricagent::Marker() + "SELECT count(*) FROM mysql.user WHERE User=''");
  // Each check runs only if the ones before it passed, because the value can't be read after a
  // failed query, nor dereferenced when it is NULL. A count of 0 passes and is sent like any
  // other.
  base::Error err = count.error();
  if (!err && !count.value()) err = base::Error("the count is NULL");
  if (!err && *count.value() < 0) err = base::Error(base::Sprintf("the count is negative: %d", *count.value()));
  if (err) {
    log::Warnln("error fetching count of anonymous users:", err);
    return;
  }
  vars.Send(common::sendstuff::Vars{{"login_anonymous_user_count", std::to_string(*count.value())}});
}

}  // namespace zq::agents::zq_mysql_metrics
