// What the MySQL agent's tasks share: the three process-wide queues, made
// when the program starts, and the values start-up hands from one task to
// another (the database connection, the link to the query-capture agent).
//
//   samplesQueue().Send(std::move(sample));           // every collector
//   eventreporter::SendEvent(&eventsQueue(), event);  // anyone
//
// The queues are safe from any thread and live until the process ends; who
// closes which is the shutdown's business (samples and query samples) or
// nobody's (events).
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agents/common/agentcomm.h"
#include "api-client/records.h"
#include "base/sync.h"
#include "core/telemetry/telemetry.h"
#include "platform/mysql/pool.h"

namespace zq::agents::queries {
class DigestQueue;
}

namespace zq::agents::zq_mysql_metrics {

inline constexpr size_t kSamplesCapacity = 400;
inline constexpr size_t kQuerySamplesCapacity = 256;
inline constexpr size_t kEventsCapacity = 40;

// Every collector's metric samples, to the aggregator sender.
base::Chan<core::telemetry::Sample>& samplesQueue();
// Query samples from the link, performance_schema and the slow log, to the
// sample handler or the direct sample sender.
base::Chan<std::shared_ptr<api_client::QuerySample>>& querySamplesQueue();
// Events of start-up, checkers, detectors and collectors, to the event sender.
base::Chan<api_client::Event>& eventsQueue();

// The SQL connection pool of the monitored server.
using Pool = platform::mysql::Pool;

// The process's digest queue once start-up made it; null before. The
// shutdown closes it after the tickers have finished.
std::atomic<queries::DigestQueue*>& digestQueueSlot();

// The credentials with which a connection was made ("host", "port", "user",
// "awsRDSInstanceId", "gcpResourceID", ...).
using ConnectionInfo = std::map<std::string, std::string>;

// What a connection attempt gives: no pool when the attempts were cancelled.
struct Connection {
  std::shared_ptr<Pool> pool;
  ConnectionInfo info;
};

// The exit request and exit completion of the link to the query-capture
// agent, once it runs (on-host only). Replaced and read under its own lock;
// safe from any thread.
class SnifferCloser {
 public:
  void Store(std::shared_ptr<common::MulticloseChan> exitRequest,
             std::shared_ptr<common::MulticloseChan> exitCompleted);
  // Asks a stored link to stop and waits until it has; at once without one.
  void Close();

 private:
  std::mutex mu_;
  std::shared_ptr<common::MulticloseChan> exitRequest_;
  std::shared_ptr<common::MulticloseChan> exitCompleted_;
};

}  // namespace zq::agents::zq_mysql_metrics
