// Statement summaries of performance_schema and their rates: one row of the
// digest table (or of the prepared statements) as 21 counters, the deriver
// that turns successive rows into per-second rates, and the metric family a
// summary of rates becomes.
//
//   stmtSummaryDeriv& d = derivers[schema];
//   d.Advance(previousPoll);                 // rates cover the interval since then
//   stmtParsedSummary rates = d.Derive(row, now);
//   byVerb["select"].Add(rates);
//   addMetrics(sample, "", "", "select", byVerb["select"]);   // "host.verbs.select.tput", ...
//
// Plain values owned by one task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agents/zq-mysql-metrics/util/sql.h"
#include "base/errors.h"
#include "core/telemetry/telemetry.h"
#include "core/telemetry/timeseries/deriver.h"
#include "core/ts/ts.h"

namespace zq::agents::zq_mysql_metrics::perfschema {

// The counters in column order of the poll statements.
enum SummaryField : size_t {
  kCountStar,
  kSumTimerWait,  // microseconds
  kSumLockTime,   // microseconds
  kSumErrors,
  kSumWarnings,
  kSumRowsAffected,
  kSumRowsSent,
  kSumRowsExamined,
  kSumCreatedTmpDiskTables,
  kSumCreatedTmpTables,
  kSumSelectFullJoin,
  kSumSelectFullRangeJoin,
  kSumSelectRange,
  kSumSelectRangeCheck,
  kSumSelectScan,
  kSumSortMergePasses,
  kSumSortRange,
  kSumSortRows,
  kSumSortScan,
  kSumNoIndexUsed,
  kSumNoGoodIndexUsed,
  kSummaryFields,
};

// The columns of the counters after the first two (executions and time),
// named alike in the digest summaries and the prepared statements.
inline constexpr char kCounterColumnsAfterTime[] =
    "SUM_LOCK_TIME/1000000, SUM_ERRORS, SUM_WARNINGS, SUM_ROWS_AFFECTED, SUM_ROWS_SENT, SUM_ROWS_EXAMINED, "
    "SUM_CREATED_TMP_DISK_TABLES, SUM_CREATED_TMP_TABLES, SUM_SELECT_FULL_JOIN, SUM_SELECT_FULL_RANGE_JOIN, "
    "SUM_SELECT_RANGE, SUM_SELECT_RANGE_CHECK, SUM_SELECT_SCAN, SUM_SORT_MERGE_PASSES, SUM_SORT_RANGE, "
    "SUM_SORT_ROWS, SUM_SORT_SCAN, SUM_NO_INDEX_USED, SUM_NO_GOOD_INDEX_USED";

// Either the cumulative values of one row or rates derived from them.
struct stmtParsedSummary {
  std::array<double, kSummaryFields> v{};

  double& operator[](SummaryField f) { return v[f]; }
  double operator[](SummaryField f) const { return v[f]; }
  // Field by field.
  void Add(const stmtParsedSummary& other);
  double CountStar() const { return v[kCountStar]; }
};

// Reads the 21 counters from columns first .. first + 20 of the current row.
base::Error scanSummary(const util::ResultSet& rs, size_t first, stmtParsedSummary* out);

// Rates of one (DIGEST, schema) or one prepared-statement instance.
struct stmtSummaryDeriv {
  double countTotal = 0;  // the last countStar read
  std::array<core::telemetry::timeseries::Deriver, kSummaryFields> d{};

  // Per-second rates of the row at poll time t; the row becomes the base.
  stmtParsedSummary Derive(const stmtParsedSummary& row, core::ts::Ts t);
  // Moves the time base of every field to t, keeping the values.
  void Advance(core::ts::Ts t);
};

// Maps keyed by texts that are looked up by views.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
template <class V>
using ByName = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

// Sums of rates by query ID and by name (verb, schema).
using SumsByID = std::unordered_map<uint64_t, stmtParsedSummary>;
using SumsByName = ByName<stmtParsedSummary>;

// Writes one metric family of the summary into the sample: under
// "host.queries.q.<queryId>" when queryId is given, else "host.verbs.<verb>",
// else "host.dbs.<schema as a metric component>", else "host.totals.queries".
// Fields not above 0 are left out, except ".time_us", written as 1 when
// there were executions without measured time (set in the summary too).
// Every specimen is a 'c'.
void addMetrics(core::telemetry::Sample& sample, std::string_view queryId, std::string_view schema,
                std::string_view verb, stmtParsedSummary& summary);

}  // namespace zq::agents::zq_mysql_metrics::perfschema
