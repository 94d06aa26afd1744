// What the server offers a query source, asked once at start-up before the
// source starts: the schema tables, performance_schema and its digest and
// statement-history consumers, and the slow log's settings. A probe reports
// what is missing through log lines, events, the "Query Metrics" and "Query
// Samples" feature entries and (for the slow log) a check-in; none of them
// ends the process.
//
//   ProbeDb db = PoolProbeDb(pool);
//   if (base::Error err = perfSchemaEnabled(db)) log::Warnln(err);
//   std::string table = perfSchemaSamplesEnabled(db, forceOffhostSamples, true, eventsQueue());
//
// The probes run one after another on the start-up thread or inside the
// launchers; they share only the pool, the events queue and the feature
// entries, which are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agents/zq-mysql-metrics/checker.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "base/errors.h"
#include "platform/mysql/pool.h"

namespace zq::agents::zq_mysql_metrics {

// The probes' view of the pool: single-row reads, and the statements that
// switch a consumer on, which report how many rows they changed.
struct ProbeDb {
  std::shared_ptr<util::Db> db;
  std::function<base::Result<uint64_t>(std::string_view sql)> exec;
};

ProbeDb PoolProbeDb(platform::mysql::Pool pool);

inline constexpr char kSamplesTableHistoryLong[] = "performance_schema.events_statements_history_long";
inline constexpr char kSamplesTableHistory[] = "performance_schema.events_statements_history";

// (mysql.func readable, information_schema session variables readable).
std::pair<bool, bool> schemasCheck(ProbeDb& db);

// None when performance_schema is usable, else the reason.
base::Error perfSchemaEnabled(ProbeDb& db);

// True when digest summaries can be read; with `tryToEnableDigests` a
// disabled digest consumer is switched on (it stays on) and asked again.
bool perfSchemaDigestsEnabled(ProbeDb& db, bool tryToEnableDigests, EventsQueue& events);

// The statement-history table to sample (kSamplesTableHistoryLong or
// kSamplesTableHistory), or empty. `forMetrics`: the table serves query
// metrics, so a missing one is logged at INFO without an event.
std::string perfSchemaSamplesEnabled(ProbeDb& db, bool tryToEnableSamples, bool forMetrics, EventsQueue& events);

// The server's slow-log file: slow_query_log_file, a relative name taken
// against the server's datadir (as the server does).
base::Result<std::string> getSlowLogSourceFile(ProbeDb& db);

// False when the slow log cannot be used; true when it can, possibly after
// a warning.
bool slowLogVariablesEnabled(ProbeDb& db, EventsQueue& events);

}  // namespace zq::agents::zq_mysql_metrics
