// The replication heartbeat: every writable monitored server's agent writes
// its row of a shared table once a second (the writer, on the global
// ticker); every agent reads the newest row of another server half a second
// later (the reader, on the half-second ticker) and reports its age as
// "mysql.status.replication_delay_us".
//
//   metricagent::GoRobust("runReplicationChecks", [&] { replicationTask(global, halfSec, util::PoolDb(pool)); });
//
// The table (`repl-heartbeat-table`, "db.table") holds one row per writing
// server: server_id (the table's primary or a unique key), host_id, ts (Unix
// seconds with a fraction). The agent never creates it.
//
// While `repl-heartbeat` is on the reader reports the delay and the status
// task does not; a failed validation or the reader's end turns the flag off
// for good, which hands the metric back to the status task.
//
// The reader and the writer each run on their own task and subscription;
// they share only the database, the queues and the flag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/zq-mysql-metrics/checker.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "base/errors.h"
#include "core/polytick/ticker.h"

namespace zq::agents::zq_mysql_metrics {

// The table option as SQL: split at its first '.', each part a quoted
// identifier (backquotes, inner ones doubled; a part already properly in
// backquotes is kept). No '.', an empty part, a NUL or a part of more than
// 64 characters is an error.
base::Result<std::string> heartbeatTableSQL(std::string_view option);

// One row of the heartbeat table as the reader reads it.
struct heartbeatRow {
  uint32_t serverId = 0;
  uint64_t hostId = 0;
  double ts = 0;
};

// The choice of one reader tick at `now` (Unix seconds): the newest row of
// another server whose ts + 0.5 is before now; on equal rows the first.
struct delayChoice {
  double now = 0;
  uint32_t self = 0;
  double best = 0;
  uint32_t relative = 0;  // 0 while no row was chosen
  // Offers a row; updates *lag when the row is chosen.
  void offer(const heartbeatRow& row, double* lag);
};

// Validates (server_id from the variables checker, the table readable),
// then starts the reader and, unless `readOnly`, the writer, each under the
// crash-restart wrapper; returns at once. A failed validation turns the flag
// off, raises "Replication Heartbeat Not Configured" and reports "Warn" for
// "runReplicationChecks".
void runReplicationChecks(SamplesQueue& samples, core::polytick::Ticker& global, core::polytick::Ticker& halfSec,
                          EventsQueue& events, std::shared_ptr<util::Db> db, const std::string& table,
                          bool readOnly);

// The reader loop; returns when the ticks end. `table` is the option's text.
void getReplDelay(SamplesQueue& samples, TickChannel& ticks, EventsQueue& events, util::Db& db, uint32_t serverId,
                  const std::string& table);
// The writer loop; returns when the ticks end or after a failed first insert.
void pingReplDelay(TickChannel& ticks, EventsQueue& events, util::Db& db, uint32_t serverId,
                   const std::string& table);

// The start-up step's task: waits for the variables checker's first
// reading, decides whether the server is read-only (read_only or
// innodb_read_only on), reports "Started" for "runReplicationChecks", runs
// runReplicationChecks and reports "Exited".
void replicationTask(core::polytick::Ticker& global, core::polytick::Ticker& halfSec, std::shared_ptr<util::Db> db);
// Whether a variable's text means on: "1", "on", "yes" or "true", in any case.
bool variableIsOn(std::string_view value);

}  // namespace zq::agents::zq_mysql_metrics
