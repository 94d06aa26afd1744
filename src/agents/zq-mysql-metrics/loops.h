// The three loops that turn the checkers into the agent's per-second
// output, each the worker of its own task on the global ticker:
//
//   getStatus          global status, Aurora and replica status, replication
//                      delay: one sample per tick, and the detectors' events
//   getInnodbMetrics   INFORMATION_SCHEMA.INNODB_METRICS: a second sample
//   getVariables       global variables: changed values to the service,
//                      "sql_mode" to the query-capture agent, a stop of the
//                      agent when a significant variable changes
//
//   metricagent::GoRobust("getStatus", [&] {
//     ... subscription "getStatus", check-in ...
//     getStatus(samplesQueue(), eventsQueue(), faultsToSend, sub->C(), enablePerfSchema, pool);
//   });
//
// Each returns when its tick channel closes (or at once when its option
// turns it off). They read the checkers from their slots (checker.h), so
// start-up builds the checkers first (buildCheckers). Every statement runs
// under an action timer with a 4-second limit.
//
// The process-wide lists and the high-alert flag here are safe from any
// thread; the significant variables are extended by start-up before the
// variables loop starts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/agentcomm_records.h"
#include "agents/common/atomicbool.h"
#include "agents/common/sendstuff/sendvars.h"
#include "agents/zq-mysql-metrics/checker.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "base/sync.h"
#include "core/telemetry/telemetry.h"
#include "platform/mysql/pool.h"

namespace zq::agents::zq_mysql_metrics {

using SamplesQueue = base::Chan<core::telemetry::Sample>;
using TickChannel = base::Chan<base::WallTime>;
using VarsQueue = base::Chan<common::sendstuff::Vars>;
using ServerInfoQueue = base::Chan<common::MetricAgentData>;

void getStatus(SamplesQueue& samples, EventsQueue& events, EventsQueue& faults, TickChannel& ticks,
               bool perfSchemaMode, platform::mysql::Pool pool);
void getInnodbMetrics(SamplesQueue& samples, TickChannel& ticks, platform::mysql::Pool pool, uint64_t hostId,
                      EventsQueue& events);
void getInnodbMetrics(SamplesQueue& samples, TickChannel& ticks, util::Db& db, uint64_t hostId,
                      EventsQueue& events);
// `serverInfo` exists only on-host; `samples` is not used.
void getVariables(VarsQueue& vars, EventsQueue& events, SamplesQueue& samples, TickChannel& ticks,
                  platform::mysql::Pool pool, ServerInfoQueue* serverInfo);
// Once at start-up: the number of anonymous accounts, to the service.
void getDbAnonymousUsers(platform::mysql::Pool pool, VarsQueue& vars);
void getDbAnonymousUsers(util::Db& db, VarsQueue& vars);

// Variables whose change stops the agent, in order: "performance_schema",
// then what start-up appends for the query source.
std::vector<std::string> SignificantVariables();
void AppendSignificantVariables(const std::vector<std::string>& names);
// Variables whose changes go to the query-capture agent: "sql_mode".
bool isForwardedVariable(const std::string& name);

// True during the high-alert period after a fault (written by the fault
// forwarder): every checker then reads on every tick.
common::AtomicBool& HighAlert();

// A detector of events in a checker's change map.
class EventDetector {
 public:
  virtual ~EventDetector() = default;
  virtual std::vector<api_client::Event> DetectEvent(Ts t, const ChangeMap& changes,
                                                     core::telemetry::Sample* sample) = 0;
};
using DetectorList = std::vector<std::unique_ptr<EventDetector>>;

// The detectors each loop builds when it starts: the status loop's run on
// every good status reading, in order; the Aurora list on the Aurora
// checker's changes; the variables list on every variables reading. They
// start as the event detectors (detectors.h).
struct LoopDetectors {
  std::function<DetectorList(EventsQueue& faults)> status = [](EventsQueue&) { return DetectorList(); };
  std::function<DetectorList()> aurora = [] { return DetectorList(); };
  std::function<DetectorList()> variables = [] { return DetectorList(); };
};
void SetLoopDetectors(LoopDetectors detectors);

// Starts the significant-change stop on a task of its own; replaceable by
// tests, whose process must not end.
void SetSignificantChangeForTest(std::function<void(const std::string& reason)> start);

// For tests: the significant list back to its start, the flag off, the
// detectors empty, the real significant-change stop.
void ResetLoopsForTest();

}  // namespace zq::agents::zq_mysql_metrics
