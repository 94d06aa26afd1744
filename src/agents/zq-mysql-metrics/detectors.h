// The event detectors: they turn the checkers' change maps into service
// events. The status loop runs, on every good status reading and in this
// order, the restart, replication-stopped, connection-limit and fault
// detectors; the Aurora detector on the Aurora checker's changes; the
// variables loop the configuration-change detector on every reading.
//
//   SetLoopDetectors(EventDetectors());   // what each loop builds when it starts
//   RestartDetector restart;               // or by hand, in tests
//   for (auto& e : restart.DetectEvent(t, changes, &sample)) events.Send(std::move(e));
//
// Every event carries the tick's second as `Start`, a new random `UUID` and
// the agent's host id. A restart or failover event also starts the exit
// task: 5 s later the process ends with status 31.
//
// A detector belongs to the loop that built it; its state lives as long as
// that loop, so a restarted loop starts with fresh detectors. The checkers
// they consult are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/afd/afd.h"
#include "agents/zq-mysql-metrics/checker.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "base/clock.h"
#include "core/telemetry/timeseries/deriver.h"

namespace zq::agents::zq_mysql_metrics {

// A source of a checker, read on every call (the slots of checker.h by
// default).
using CheckerSource = std::function<std::shared_ptr<VariableChecker>()>;

// Starts the task that waits 5 s on `clock` and then calls `exit`; without
// one, the fatal exit with status 31 "database server restart/failover
// detected; exiting". The task is never joined: it ends the process.
void startRestartExit(base::Clock& clock = base::DefaultClock(), std::function<void()> exit = {});
// For tests whose exit returns: waits for the exit tasks started so far.
void JoinRestartExitsForTest();

// "Uptime" going back (a restart, or a failover when the uptime stays long)
// or jumping forward (a failover), beyond the time between the readings.
class RestartDetector final : public EventDetector {
 public:
  // `decrease` and `increase` are the option values in seconds, 0 turning
  // that test off; `onEvent` runs whenever an event is returned.
  RestartDetector(uint64_t decrease, uint64_t increase, std::function<void()> onEvent);
  // With the options and the real exit task.
  RestartDetector();

  std::vector<api_client::Event> DetectEvent(Ts t, const ChangeMap& changes, core::telemetry::Sample* sample) override;

 private:
  const uint64_t decrease_;
  const uint64_t increase_;
  std::function<void()> onEvent_;
};

// "Slave_running" turning OFF or ON, with a fresh replica status as meta.
class ReplicationStoppedDetector final : public EventDetector {
 public:
  explicit ReplicationStoppedDetector(CheckerSource replica = SlaveChecker);

  std::vector<api_client::Event> DetectEvent(Ts t, const ChangeMap& changes, core::telemetry::Sample* sample) override;

 private:
  CheckerSource replica_;
};

// "Threads_connected" climbing over a percentage of "max_connections"
// ("Approaching", once per climb) and reaching it ("Reached", once until
// the count falls back below the percentage).
class MaxConnectionsDetector final : public EventDetector {
 public:
  // `percent` is the option `max-db-conns-threshold`; below 0 it gives a
  // threshold of 0.
  MaxConnectionsDetector(int64_t percent, CheckerSource variables);
  MaxConnectionsDetector();

  std::vector<api_client::Event> DetectEvent(Ts t, const ChangeMap& changes, core::telemetry::Sample* sample) override;

 private:
  const int64_t percent_;
  CheckerSource variables_;
  uint64_t maxConnections_ = 0;
  bool reached_ = false;
};

// Every changed global variable, from the second reading on.
class ConfigurationChangeDetector final : public EventDetector {
 public:
  std::vector<api_client::Event> DetectEvent(Ts t, const ChangeMap& changes, core::telemetry::Sample* sample) override;

 private:
  bool primed_ = false;
};

// A changed Aurora primary or replica count.
class AuroraEventDetector final : public EventDetector {
 public:
  std::vector<api_client::Event> DetectEvent(Ts t, const ChangeMap& changes, core::telemetry::Sample* sample) override;
};

// Feeds the fault detector set with the throughput (of "Questions") and
// the concurrency ("Threads_running") of every sample; new faults go to
// the fault tracker, ended ones become "MySQL Server Stall" events and
// "mysql.status.kavrimot_faults" in that tick's sample.
class FaultEventDetector final : public EventDetector {
 public:
  // `recordedFaults` is the queue to the tracker; it outlives the detector.
  FaultEventDetector(std::unique_ptr<afd::FaultDetector> fd, EventsQueue& recordedFaults);

  std::vector<api_client::Event> DetectEvent(Ts t, const ChangeMap& changes, core::telemetry::Sample* sample) override;
  // `describe` (may be empty) gives the meta of a new fault that has none.
  std::vector<api_client::Event> DetectEvent(Ts t, const ChangeMap& changes, core::telemetry::Sample* sample,
                                             const std::function<std::string()>& describe);

 private:
  std::unique_ptr<afd::FaultDetector> fd_;
  core::telemetry::timeseries::Deriver tputDeriver_;
  EventsQueue& recordedFaults_;
};

// The fault detector set of the status loop: "stall", and "pile-up" unless
// `disable-pileup-detector`.
std::unique_ptr<afd::FaultDetector> newFaultDetector();

// The loops' detectors, each list built afresh when its loop starts.
LoopDetectors EventDetectors();

}  // namespace zq::agents::zq_mysql_metrics
