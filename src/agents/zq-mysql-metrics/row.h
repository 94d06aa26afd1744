// Row metrics: the per-table row counters of
// information_schema.TABLE_STATISTICS (filled while the server's userstat is
// on), read every 60th tick and sent on every tick in between with that
// tick's time, as "host.tables.<scrubbed table>.{rows_read,rows_changed,
// rows_changed_x_idx}".
//
//   if (rowMetricsAvailable(db)) ... getRowMetrics(samples, ticks, db, state);
//
// Table names become metric components through scrubObjectName, which masks
// numbers and hexadecimal words so that tables made per day or per customer
// share one name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agents/checkin/checkin.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "core/polytick/ticker.h"

namespace zq::agents::zq_mysql_metrics {

// More row points than this end the collector.
inline constexpr size_t kMaxRowPoints = 10000;

// The start-up step: with `enable-row-metrics` not "false" and the probe
// passing, the collector's restartable task on `global` (check-in and
// subscription "getRowMetrics"); otherwise, with the option "true", the
// warning and the "Row Metrics Unavailable" event.
void launchRowMetrics(core::polytick::Ticker& global, std::shared_ptr<util::Db> db, EventsQueue& events);

// True when the probe statement returns a row.
bool rowMetricsAvailable(util::Db& db);
// Returns when the ticks end or after more than kMaxRowPoints points.
void getRowMetrics(SamplesQueue& samples, TickChannel& ticks, util::Db& db, checkin::State& state);

// Shared with the mutex collector: whether a probe statement (sent with the
// marker) returns a row, and an unsigned 64-bit column (NULL is an error).
bool queryHasRow(util::Db& db, std::string_view statement);
base::Error scanUint(const util::ResultSet& rs, size_t i, uint64_t* out);
// An event of the collectors' start-up or of the heartbeat: now, a new UUID,
// the host identifier.
api_client::Event agentEvent(std::string type, std::string level, std::string message);

// "Orders2019" -> "orders?", "sales_2021_q1" -> "sales_?_q?", "My Table" -> "my?table".
std::string scrubObjectName(std::string_view name);
// The length of the hexadecimal word at the start of `s`: its run of
// hexadecimal digits when no letter follows it, else 0.
size_t skipHex(std::string_view s);

}  // namespace zq::agents::zq_mysql_metrics
