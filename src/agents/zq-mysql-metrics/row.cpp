/*
 * Turns the server's per-table row counters into gauges. launchRowMetrics probes the statistics
 * table and starts getRowMetrics on its own task; that loop queries now and then, has readRows add
 * up the counters under scrubbed names, and resends the held sample on the ticks between. The
 * probe, number-reading and event helpers also serve other collectors.
 */
#include "agents/zq-mysql-metrics/row.h"

#include <map>

#include "agents/common/current_error.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "agents/zq-mysql-metrics/tables.h"
#include "base/text.h"
#include "core/uuid/uuid.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;

constexpr char kTableStatistics[] = "`information_schema`.`TABLE_STATISTICS`";
// Ticks to pass before the next query, also after a failed one: 1 + 59 makes a period of 60.
constexpr int kRowsAfterQuery = 59;
// An empty result is asked for again only on the 300th tick after it.
constexpr int kRowsAfterEmpty = 299;

// Totals for one scrubbed name; the zeros let a new map entry be added to at once.
struct rowsImpacted {
  uint64_t read = 0, changed = 0, changedXIdx = 0;
};

// These tests cover ASCII only, so the bytes of other characters count as neither letter nor digit
// and get masked.
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return isLower(c) || isUpper(c) || isDigit(c); }

void appendUnlessLast(std::string& out, char c) {
  if (out.empty() || out.back() != c) out += c;
}

// The rows read, or an error; the rows are closed either way.
base::Error readRows(util::ResultSet& r, std::map<std::string, rowsImpacted>* out) {
  base::Error err = util::ExpectColumns(r, 4);
  while (!err && r.Next()) {
    // A NULL name is counted under the empty name instead of failing the read.
    std::string name = util::NullableText(r, 0).value_or("");
    rowsImpacted row;
    if (!err) err = scanUint(r, 1, &row.read);
    if (!err) err = scanUint(r, 2, &row.changed);
    if (!err) err = scanUint(r, 3, &row.changedXIdx);
    if (err) break;
    // Different tables can share a scrubbed name, so the counters are added: log_2020 and log_2021
    // both go to log_?.
    rowsImpacted& sum = (*out)[scrubObjectName(name)];
    sum.read += row.read;
    sum.changed += row.changed;
    sum.changedXIdx += row.changedXIdx;
  }
  // Next also returns false when the read breaks off, and only Err tells that from the end of the
  // rows.
  if (!err) err = r.Err();
  r.Close();
  return err;
}

}  // namespace

// A failed query counts as no row, so callers cannot tell an error from an empty table.
bool queryHasRow(util::Db& db, std::string_view statement) {
  auto rows = db.Query(metricagent::Marker() + std::string(statement));
  if (!rows.ok()) return false;
  const bool found = (*rows)->Next();
  (*rows)->Close();
  return found;
}

// On an error *out is left unchanged. An index past the last column gives an empty name in the
// message.
base::Error scanUint(const util::ResultSet& rs, size_t i, uint64_t* out) {
  const std::string column = i < rs.Columns().size() ? rs.Columns()[i] : std::string();
  if (rs.IsNull(i)) {
    return base::Error(base::Sprintf("sql: Scan error on column index %d, name %q: converting NULL to uint64 is "
                                     "unsupported",
                                     i, column));
  }
  auto v = base::ParseUint(rs.Text(i), 10, 64);
  if (!v.ok()) {
    return base::Error(base::Sprintf("sql: Scan error on column index %d, name %q: converting driver.Value type to "
                                     "a uint64: %s",
                                     i, column, v.error().text()));
  }
  *out = *v;
  return base::Error();
}

size_t skipHex(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isHex(s[n])) ++n;
  // A letter after the run means an ordinary word: "beef" gives 4, but "beer" stops at r and gives
  // 0.
  if (n < s.size() && (isLower(s[n]) || isUpper(s[n]))) return 0;
  return n;
}

// boundary is true after anything but a letter, and only there is a hexadecimal word looked for.
// So face_1 keeps its first word and becomes face_?, while order_add becomes order_?.
std::string scrubObjectName(std::string_view name) {
  std::string out;
  bool boundary = false;
  size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    if (boundary) {
      if (!isAlnum(c)) {
        appendUnlessLast(out, c == '_' ? '_' : '?');
        ++i;
        continue;
      }
      if (size_t hex = skipHex(name.substr(i)); hex > 0) {
        appendUnlessLast(out, '?');
        i += hex;
        continue;
      }
    }
    if (isLower(c)) {
      out += c;
      boundary = false;
    } else if (isUpper(c)) {
      out += static_cast<char>(c - 'A' + 'a');
      boundary = false;
    } else {
      boundary = true;
      // Digits that run into a letter add nothing after a mask or underscore: t_12th becomes t_th.
      if (out.empty() || (out.back() != '?' && out.back() != '_')) out += c == '_' ? '_' : '?';
    }
    ++i;
  }
  return out;
}

void launchRowMetrics(core::polytick::Ticker& global, std::shared_ptr<util::Db> db, EventsQueue& events) {
  // With the option "false" the probe is not even sent. The lambda holds its own shared_ptr, since
  // the task outlives this call.
  if (!enableRowMetrics.Is("false") && rowMetricsAvailable(*db)) {
    goWithState(global, "getRowMetrics",
                [db](TickChannel& ticks, checkin::State& state) { getRowMetrics(samplesQueue(), ticks, *db, state); });
    return;
  }
  if (!enableRowMetrics.Is("true")) return;
  const char* message = "Table row metrics requested but unavailable, enable by setting userstat=1";
  log::Warnln(message);
  events.Send(agentEvent("Row Metrics Unavailable", "info", message));
}

api_client::Event agentEvent(std::string type, std::string level, std::string message) {
  api_client::Event e;
  e.Start = core::ts::Now();
  e.UUID = core::uuid::Rand();
  e.Host = dbagent::hostId;
  e.Type = std::move(type);
  e.Level = std::move(level);
  e.Message = std::move(message);
  return e;
}

bool rowMetricsAvailable(util::Db& db) {
  return queryHasRow(db, std::string("SELECT TABLE_SCHEMA, TABLE_NAME, ROWS_READ, ROWS_CHANGED, "
                                     "ROWS_CHANGED_X_INDEXES FROM ") +
                             kTableStatistics + " LIMIT 1");
}

// A query tick replaces the held sample; the countdown ticks resend it with their own time. After
// a failed or empty read the held sample has no points, so nothing goes out until the next query.
void getRowMetrics(SamplesQueue& samples, TickChannel& ticks, util::Db& db, checkin::State& state) {
  // ORDER BY NULL spares the sort that some servers add to GROUP BY; the map orders the names
  // anyway.
  const std::string sql =
      std::string("SELECT TABLE_NAME, SUM(ROWS_READ), SUM(ROWS_CHANGED), SUM(ROWS_CHANGED_X_INDEXES) FROM ") +
      kTableStatistics + " GROUP BY TABLE_NAME ORDER BY NULL";
  common::currentError errors = common::ErrLogger("getRowMetrics:", 0s, true);
  int countdown = 0;
  core::telemetry::Sample current;
  while (std::optional<base::WallTime> at = ticks.Receive()) {
    const Ts t = core::ts::FromTime(*at);
    if (countdown > 0) {
      if (current.GetNumMetrics() > 0) {
        current.Timestamp = t;
        samples.Send(current);
      }
      --countdown;
      continue;
    }
    // Cleared before the query, so that a failure cannot leave old counters to be resent.
    current = core::telemetry::Sample{dbagent::hostId, t, {}};
    auto rows = util::TimedQuery(db, sql, "Query row metrics");
    std::map<std::string, rowsImpacted> tables;
    base::Error err = rows.ok() ? readRows(**rows, &tables) : rows.error();
    if (err) {
      state.Error("");
      errors.Update(err);
      countdown = kRowsAfterQuery;
      continue;
    }
    for (const auto& [key, r] : tables) {
      const std::string p = "host.tables." + key + ".";
      current.Add({p + "rows_read", static_cast<double>(r.read), core::telemetry::kTypeGauge});
      current.Add({p + "rows_changed", static_cast<double>(r.changed), core::telemetry::kTypeGauge});
      current.Add({p + "rows_changed_x_idx", static_cast<double>(r.changedXIdx), core::telemetry::kTypeGauge});
    }
    if (current.GetNumMetrics() == 0) {
      errors.Update(base::Error("no table row stats found"));
      state.Error("");
      countdown = kRowsAfterEmpty;
      continue;
    }
    state.Ok();
    // The limit counts points, three for each name: 3333 names give 9999 and pass, 3334 give 10002
    // and end the collector before anything is sent.
    if (current.GetNumMetrics() > kMaxRowPoints) {
      log::Warnf("Disabling row metrics, %d > %d objects", current.GetNumMetrics(), kMaxRowPoints);
      return;
    }
    samples.Send(current);
    countdown = kRowsAfterQuery;
  }
}

}  // namespace zq::agents::zq_mysql_metrics
