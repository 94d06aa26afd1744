/*
 * Detectors look for named variables in a map of changes, or walk the whole map, and turn what
 * they find into events. A name absent from the map means no change, and text that does not parse
 * gives no event. The connection, configuration and fault detectors remember something between
 * calls, so they must see their readings in order; the others decide from one map alone. A restart
 * or failover also starts a delayed exit task, kept in a process-wide list. EventDetectors hands
 * out factories, so each call of one yields detectors with fresh state.
 */
#include "agents/zq-mysql-metrics/detectors.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "agents/common/exit.h"
#include "agents/dbagent/dbagent.h"
#include "agents/zq-mysql-metrics/options.h"
#include "base/json.h"
#include "base/task.h"
#include "base/text.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using api_client::Event;
using core::telemetry::Sample;

// The exit task starts before DetectEvent has returned its event, so with no delay the process
// could end before the caller has the event to send.
constexpr base::Duration kRestartExitDelay = 5s;

// Start is the tick passed in, not the time of either reading. Fault events do not come from here:
// they bring their own Start and UUID, and FaultEventDetector fills in the rest.
Event newEvent(Ts t) {
  Event e;
  e.Start = t;
  e.UUID = core::uuid::Rand();
  e.Host = dbagent::hostId;
  return e;
}

// Null means the variable did not change. The pointer leads into the map, so it must not outlive
// it.
const VariableChange* changeOf(const ChangeMap& changes, const std::string& name) {
  auto it = changes.find(name);
  return it == changes.end() ? nullptr : &it->second;
}

std::optional<int64_t> decimalInt(const std::string& s) {
  base::Result<int64_t> v = base::ParseInt(s, 10, 64);
  if (!v.ok()) return std::nullopt;
  return *v;
}

// Unlike decimalInt this refuses a sign, so a limit of "-1" counts as unreadable instead of
// wrapping to a huge number.
std::optional<uint64_t> decimalUint(const std::string& s) {
  base::Result<uint64_t> v = base::ParseUint(s, 10, 64);
  if (!v.ok()) return std::nullopt;
  return *v;
}

// The exit tasks; each ends the process, so only tests join them.
std::vector<base::Task>& exitTasks(std::unique_lock<std::mutex>& lock) {
  // Both objects are allocated once and never freed, so no static destructor can tear down the
  // list while a task still sleeps at process exit.
  static auto* mu = new std::mutex;
  static auto* tasks = new std::vector<base::Task>;
  // The lock goes out through the parameter, and the returned reference may be used only while the
  // caller holds it.
  lock = std::unique_lock<std::mutex>(*mu);
  return *tasks;
}

// M x P / 100 in floating point, truncated; a negative product gives 0, one
// beyond the unsigned range its largest value.
uint64_t threshold(uint64_t max, int64_t percent) {
  // With a maximum of 151 and 95 percent this is 143.45, returned as 143.
  const double t = static_cast<double>(max) * static_cast<double>(percent) / 100;
  if (!(t > 0)) return 0;
  // The constant is 2^64, which a double holds exactly while 2^64 - 1 would be rounded. Converting
  // a double this large to uint64_t is undefined, so it must be caught before the cast.
  if (t >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(t);
}

}  // namespace

void startRestartExit(base::Clock& clock, std::function<void()> exit) {
  if (!exit) exit = [] { common::Fatalln(common::kExitDbRestarted, "database server restart/failover detected; exiting"); };
  std::unique_lock<std::mutex> lock;
  std::vector<base::Task>& tasks = exitTasks(lock);
  // The clock is captured by reference and must outlive the task. The list stays locked from
  // before the spawn until the task is stored, so a concurrent join cannot swap the list in
  // between. Each call adds a task of its own.
  tasks.push_back(base::Spawn("restartExit", [&clock, exit = std::move(exit)] {
    clock.SleepFor(kRestartExitDelay);
    exit();
  }));
}

void JoinRestartExitsForTest() {
  std::vector<base::Task> done;
  {
    std::unique_lock<std::mutex> lock;
    // The list is emptied under the lock but joined after its release, so a join that waits long
    // does not block startRestartExit.
    done.swap(exitTasks(lock));
  }
  for (base::Task& t : done) t.Join();
}

// ---- RestartDetector ----------------------------------------------------------

RestartDetector::RestartDetector(uint64_t decrease, uint64_t increase, std::function<void()> onEvent)
    : decrease_(decrease), increase_(increase), onEvent_(std::move(onEvent)) {}

// The options are copied here, so a later change of them reaches only detectors built afterwards.
RestartDetector::RestartDetector()
    : RestartDetector(restartMinUptimeDecrease, failoverMinUptimeIncrease, [] { startRestartExit(); }) {}

std::vector<Event> RestartDetector::DetectEvent(Ts t, const ChangeMap& changes, Sample*) {
  const VariableChange* c = changeOf(changes, "Uptime");
  if (!c) return {};
  std::optional<int64_t> previous = decimalInt(c->Previous), current = decimalInt(c->Current);
  if (!previous || !current) return {};
  // A timestamp of 0 marks a reading that never happened. The order check keeps the elapsed time
  // from going negative, which would shift both limits below.
  if (c->PreviousTs == 0 || c->CurrentTs == 0 || c->CurrentTs < c->PreviousTs) return {};
  const int64_t elapsed = c->CurrentTs - c->PreviousTs;

  // The sums are taken in 128 bits, so that no uptime or option value can
  // overflow them into a false event.
  using wide = __int128;
  const wide prev = *previous, cur = *current, d = decrease_, i = increase_;
  Event e = newEvent(t);
  // Time between the readings is allowed for. From 1000 to 30 in 1 s with a decrease of 60, the
  // limit is 1000 - 1 - 60 = 939, so 30 fires. From 100 to 50 over 200 s the limit is -160 and
  // nothing fires.
  if (d > 0 && cur <= prev - elapsed - d) {
    // A server restarted between the readings can be up no longer than the gap, here with 600 s of
    // slack. A lower but still long uptime, such as 50000 after 1 s, points to another server.
    // With the increase test off, every decrease is called a restart.
    if (cur < elapsed + 600 || i == 0) {
      e.Type = "Database Server Restart";
      e.Message = base::Sprintf("MySQL server restarted: uptime decreased from %d to %d", *previous, *current);
    } else {
      e.Type = "Database Server Failover";
      e.Message = base::Sprintf("MySQL server failover: uptime decreased from %d to %d", *previous, *current);
    }
  } else if (i > 0 && cur >= prev + elapsed + i) {
    // Uptime should grow by just the elapsed time. From 1000 to 900000 in 1 s with an increase of
    // 300, the limit is 1301, so another server must be answering.
    e.Type = "Database Server Failover";
    e.Message = base::Sprintf("MySQL server failover: uptime increased from %d to %d", *previous, *current);
  } else {
    return {};
  }
  e.Metric = "mysql.status.uptime";
  e.Level = "warn";
  log::Printf("%s with deltaNows=%d for now=%d and ts(uptime)=%d", e.Message, elapsed, t, c->CurrentTs);
  // The hook runs once per event and before the return, so it must not block or end the process at
  // once.
  if (onEvent_) onEvent_();
  return {std::move(e)};
}

// ---- ReplicationStoppedDetector -------------------------------------------------

ReplicationStoppedDetector::ReplicationStoppedDetector(CheckerSource replica) : replica_(std::move(replica)) {}

std::vector<Event> ReplicationStoppedDetector::DetectEvent(Ts t, const ChangeMap& changes, Sample*) {
  // MariaDB counts STOP SLAVE and START SLAVE under Com_stop_slave and
  // Com_start_slave.
  static const char* const kWatched[] = {"Slave_running",   "Com_slave_start",  "Com_slave_stop",
                                         "Com_start_slave", "Com_stop_slave",   "Slave_IO_Running",
                                         "Slave_SQL_Running"};
  std::vector<std::string> seen;
  for (const char* name : kWatched) {
    if (const VariableChange* c = changeOf(changes, name)) {
      seen.push_back(base::Sprintf("%s: %q(%d) -> %q(%d)", name, c->Previous, c->PreviousTs, c->Current, c->CurrentTs));
    }
  }
  // This trace shows any watched change, even when no event follows; it has no part in the
  // decisions below.
  if (!seen.empty()) log::Debugf("ReplicationStoppedDetector %s", base::Join(seen, " | "));

  const VariableChange* running = changeOf(changes, "Slave_running");
  // Leaving here keeps a change of the command counters alone from forcing a query of the replica
  // status.
  if (!running) return {};

  VarMap status;
  // Without a source or a checker the status stays empty: the delay test finds no key and the meta
  // becomes {"slaveStatus":{}}.
  if (std::shared_ptr<VariableChecker> replica = replica_ ? replica_() : nullptr) {
    replica->Update(t, nullptr, true);  // its error leaves the last reading
    status = replica->GetVariables({});
  }
  base::json::Writer w;
  w.BeginObject().Key("slaveStatus");
  base::json::Write(w, status);
  w.EndObject();
  const std::string meta = w.Take();

  std::vector<Event> events;
  auto delay = status.find("Seconds_Behind_Master");
  // A missing key and an empty value differ: only the empty one raises the event. It does so
  // whatever way Slave_running moved, even to a value that is neither ON nor OFF.
  if (delay != status.end() && delay->second.empty()) {
    Event e = newEvent(t);
    e.Type = "Seconds_Behind_Master is NULL or empty";
    e.Metric = "mysql.status.seconds_behind_master";
    e.Level = "warn";
    e.Message = "Seconds_Behind_Master is NULL or empty so replication might have been stopped";
    events.push_back(std::move(e));
  }

  // Presence in the map is enough, as it means the counter moved between the readings; the values
  // are not compared.
  const bool stopCommand = changes.count("Com_slave_stop") || changes.count("Com_stop_slave");
  const bool startCommand = changes.count("Com_slave_start") || changes.count("Com_start_slave");
  // Stays empty unless the change is exactly ON to OFF or OFF to ON, so a first reading, with an
  // empty Previous, raises no replication event.
  std::string message;
  if (running->Previous == "ON" && running->Current == "OFF") {
    message = stopCommand ? "MySQL slave has stopped because STOP SLAVE was executed"
                          : "MySQL slave has stopped without STOP SLAVE command";
  } else if (running->Previous == "OFF" && running->Current == "ON") {
    message = startCommand ? "MySQL slave has started because START SLAVE was executed"
                           : "MySQL slave has started without START SLAVE command";
  }
  if (!message.empty()) {
    Event e = newEvent(t);
    e.Type = running->Current == "OFF" ? "MySQL Replication Stopped" : "MySQL Replication Started";
    e.Metric = "mysql.status.slave_running";
    e.Level = "warn";
    e.Message = message;
    e.Meta = meta;
    events.push_back(std::move(e));
  }

  if (!events.empty()) {
    log::Printf("Slave_running changed from %q(%v) to %q(%v) resulting in a %q; slaveStatusVars: %s", running->Previous,
                running->PreviousTs, running->Current, running->CurrentTs, message, meta);
  } else if (running->PreviousTs != 0) {
    // A first reading has a PreviousTs of 0 and is not logged.
    log::Printf("Slave_running changed from %q(%v) to %q(%v); no event triggered; slaveStatusVars: %s",
                running->Previous, running->PreviousTs, running->Current, running->CurrentTs, meta);
  }
  return events;
}

// ---- MaxConnectionsDetector -----------------------------------------------------

MaxConnectionsDetector::MaxConnectionsDetector(int64_t percent, CheckerSource variables)
    : percent_(percent), variables_(std::move(variables)) {}

MaxConnectionsDetector::MaxConnectionsDetector()
    : MaxConnectionsDetector(maxDbConnsThreshold, [] { return std::shared_ptr<VariableChecker>(VariablesChecker()); }) {}

// Works as a small state machine: crossing the threshold warns, reaching the limit warns and sets
// reached_, and only a count below the threshold clears it. Between threshold and limit reached_
// is left alone, so a count that hovers there does not repeat the events.
std::vector<Event> MaxConnectionsDetector::DetectEvent(Ts t, const ChangeMap& changes, Sample*) {
  const VariableChange* c = changeOf(changes, "Threads_connected");
  if (!c) return {};
  std::shared_ptr<VariableChecker> variables = variables_ ? variables_() : nullptr;
  // The limit is read again on every change, since max_connections can be altered while the server
  // runs.
  std::optional<std::string> text = variables ? variables->GetVariable("max_connections") : std::nullopt;
  std::optional<uint64_t> max = text ? decimalUint(*text) : std::nullopt;
  if (!max) {
    maxConnections_ = 0;
    return {};
  }
  maxConnections_ = *max;
  const uint64_t limit = threshold(maxConnections_, percent_);
  std::optional<uint64_t> prev = decimalUint(c->Previous), cur = decimalUint(c->Current);
  if (!prev || !cur) return {};

  Event e = newEvent(t);
  e.Metric = "mysql.status.threads_connected";
  e.Level = "warn";
  // Tested before the threshold, so a jump from 90 to 100 with a limit of 100 gives "Reached"
  // alone, and a threshold above the limit cannot hide it.
  if (*cur >= maxConnections_) {
    if (reached_) return {};
    reached_ = true;
    e.Type = "Max MySQL Connections Reached";
    e.Message = base::Sprintf("Threads connected (%d) reached MySQL max connections limit (%d)", *cur, maxConnections_);
    return {std::move(e)};
  }
  if (*cur < limit) {
    reached_ = false;
    return {};
  }
  // Needs a crossing: with a threshold of 95, 90 to 96 fires and 96 to 97 does not. reached_
  // matters after a fall from 100 to exactly 95, which does not clear it: the climb back to 96
  // then stays silent.
  if (*cur > limit && *prev <= limit && !reached_) {
    e.Type = "Approaching Max MySQL Connections";
    e.Message = base::Sprintf("Threads connected (%d) exceeds %d%% of max connections (%d)", *cur, percent_,
                              maxConnections_);
    return {std::move(e)};
  }
  return {};
}

// ---- ConfigurationChangeDetector --------------------------------------------------

std::vector<Event> ConfigurationChangeDetector::DetectEvent(Ts t, const ChangeMap& changes, Sample*) {
  // The first call is swallowed whatever it holds, because a first reading shows every variable as
  // changed from nothing.
  if (!primed_) {
    primed_ = true;
    return {};
  }
  std::vector<Event> events;
  for (const auto& [name, c] : changes) {
    Event e = newEvent(t);
    e.Type = "Database Configuration Change";
    e.Level = "info";
    e.Message = base::Sprintf("MySQL Configuration Change: %s changed from '%s' to '%s'", name, c.Previous, c.Current);
    events.push_back(std::move(e));
  }
  return events;
}

// ---- AuroraEventDetector ----------------------------------------------------------

std::vector<Event> AuroraEventDetector::DetectEvent(Ts t, const ChangeMap& changes, Sample*) {
  std::vector<Event> events;
  for (const auto& [name, c] : changes) {
    // An empty previous value means there is nothing to compare with. Skipping by entry, not by
    // call, lets one variable report while another is first seen.
    if (c.Previous.empty()) continue;
    Event e = newEvent(t);
    e.Type = "Aurora Replication";
    e.Level = "info";
    // Every name but num_replicas is worded as a change of primary, so a further variable in this
    // map needs its own wording.
    const char* what = name == "num_replicas" ? "Aurora replica count changed from " : "Aurora primary changed from ";
    e.Message = std::string(what) + "\"" + c.Previous + "\" to \"" + c.Current + "\"";
    events.push_back(std::move(e));
  }
  return events;
}

// ---- FaultEventDetector -----------------------------------------------------------

FaultEventDetector::FaultEventDetector(std::unique_ptr<afd::FaultDetector> fd, EventsQueue& recordedFaults)
    : fd_(std::move(fd)), recordedFaults_(recordedFaults) {}

std::vector<Event> FaultEventDetector::DetectEvent(Ts t, const ChangeMap& changes, Sample* sample) {
  return DetectEvent(t, changes, sample, {});
}

std::vector<Event> FaultEventDetector::DetectEvent(Ts t, const ChangeMap&, Sample* sample,
                                                   const std::function<std::string()>& describe) {
  // The throughput is a rate, so the sample's own timestamp is preferred to the tick.
  const Ts second = sample ? sample->Timestamp : t;
  auto value = [sample](const char* name) {
    // An absent metric counts as 0, which the deriver sees as a fallen counter; the next value is
    // then measured from 0.
    return sample && sample->Has(name) ? sample->Get(name).Value : 0.0;
  };
  // The deriver keeps the previous value, so this must run on every tick: 50 then 80 a second
  // later gives 30, and the first value gives 0.
  const double throughput = tputDeriver_.Add(value("mysql.status.questions"), second);
  const double concurrency = value("mysql.status.threads_running");

  // Duration and Score must be set before this runs, as the message is built from them. Start and
  // UUID are left alone, so the tracker's event and the ended one can be matched.
  auto fill = [](Event& e) {
    e.Host = dbagent::hostId;
    e.Type = "MySQL Server Stall";
    e.Metric = "mysql.status.questions";
    e.Level = "warn";
    e.Message = base::Sprintf("MySQL Server Stall - Duration %.2fs, Severity %.2f", e.Duration, e.Score);
  };
  if (fd_->AddObservation({throughput, concurrency, second})) {
    log::Println("fault in progress");
    // Only faults not yet recorded are forwarded, so a long fault reaches the tracker once, early
    // on, with its duration and severity so far.
    fd_->ForwardFaults(fd_->UnrecordedFaults(), recordedFaults_, "tracker", [&](Event& e) {
      fill(e);
      if (e.Meta.empty() && describe) e.Meta = describe();
    });
  }
  std::vector<Event> ended;
  for (const afd::EventPtr& e : fd_->EndedFaults()) {
    // Filled again because Duration and Score have grown since the fault was forwarded, and the
    // message must show the final values.
    fill(*e);
    ended.push_back(*e);
  }
  if (!ended.empty() && sample) {
    // The caller's sample is changed here, and only on ticks where a fault ended; on others the
    // metric is absent, not 0.
    sample->Add({"mysql.status.kavrimot_faults", static_cast<double>(ended.size()), core::telemetry::kTypeCount});
  }
  return ended;
}

std::unique_ptr<afd::FaultDetector> newFaultDetector() {
  auto fd = std::make_unique<afd::FaultDetector>();
  std::vector<std::string> names{"stall"};
  // The option is read when the set is built, so it takes effect at the next start of the loop.
  if (!disablePileupDetector) names.push_back("pile-up");
  fd->Register(names);  // both names are known kinds
  return fd;
}

LoopDetectors EventDetectors() {
  LoopDetectors d;
  // The fault queue is kept by reference in the last detector, so it must outlive the returned
  // list.
  d.status = [](EventsQueue& faults) {
    DetectorList l;
    l.push_back(std::make_unique<RestartDetector>());
    l.push_back(std::make_unique<ReplicationStoppedDetector>());
    l.push_back(std::make_unique<MaxConnectionsDetector>());
    l.push_back(std::make_unique<FaultEventDetector>(newFaultDetector(), faults));
    return l;
  };
  d.aurora = [] {
    DetectorList l;
    l.push_back(std::make_unique<AuroraEventDetector>());
    return l;
  };
  d.variables = [] {
    DetectorList l;
    l.push_back(std::make_unique<ConfigurationChangeDetector>());
    return l;
  };
  return d;
}

}  // namespace zq::agents::zq_mysql_metrics
