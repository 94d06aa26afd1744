/*
 * Turns rows of cumulative counters into per-second rates and those rates into named metric
 * points. scanSummary fills a summary from the result set, Derive passes each field through its
 * own deriver, Add sums summaries, and addMetrics writes one into a sample. A field's index ties
 * its column, deriver and suffix together, so their orders must agree.
 */
#include "agents/zq-mysql-metrics/perfschema/summary.h"

#include <string>

#include "agents/metricagent/metricagent.h"

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

namespace telemetry = core::telemetry;

// Indexed by SummaryField. A field added to the enum without a suffix here still compiles but gets
// an empty one, so its metric would carry the bare prefix as its name.
constexpr std::array<std::string_view, kSummaryFields> kSuffixes = {
    ".tput",
    ".time_us",
    ".lock_time_us",
    ".errors.tput",
    ".warnings.tput",
    ".affected_rows.tput",
    ".rows_sent.tput",
    ".rows_examined.tput",
    ".created_tmp_disk_tables.tput",
    ".created_tmp_tables.tput",
    ".select_full_join.tput",
    ".select_full_range_join.tput",
    ".select_range.tput",
    ".select_range_check.tput",
    ".select_scan.tput",
    ".sort_merge_passes.tput",
    ".sort_range.tput",
    ".sort_rows.tput",
    ".sort_scan.tput",
    ".no_index.tput",
    ".no_good_index.tput",
};

void put(telemetry::Sample& sample, std::string& name, size_t prefixLen, std::string_view suffix, double value) {
  // Cuts off the suffix of the previous call, so one buffer serves the whole family.
  name.resize(prefixLen);
  name.append(suffix);
  auto [it, added] = sample.Points.try_emplace(name);
  it->second = telemetry::Specimen{name, value, telemetry::kTypeCount};
}

}  // namespace

void stmtParsedSummary::Add(const stmtParsedSummary& other) {
  for (size_t i = 0; i < kSummaryFields; ++i) v[i] += other.v[i];
}

// On an error, the fields before the failing one are already overwritten in out.
base::Error scanSummary(const util::ResultSet& rs, size_t first, stmtParsedSummary* out) {
  for (size_t i = 0; i < kSummaryFields; ++i) {
    // Most counters of most rows are 0.
    if (!rs.IsNull(first + i) && rs.Text(first + i) == "0") {
      out->v[i] = 0;
      continue;
    }
    if (auto err = util::ScanFloat(rs, first + i, &out->v[i])) return err;
  }
  return base::Error();
}

stmtParsedSummary stmtSummaryDeriv::Derive(const stmtParsedSummary& row, core::ts::Ts t) {
  countTotal = row.CountStar();
  stmtParsedSummary rates;
  // Each deriver keeps its own previous value and time: a count of 10 at second 100, then 40 at
  // second 110, gives 3.
  for (size_t i = 0; i < kSummaryFields; ++i) rates.v[i] = d[i].Add(row.v[i], t);
  return rates;
}

void stmtSummaryDeriv::Advance(core::ts::Ts t) {
  for (auto& x : d) x.Advance(t);
}

void addMetrics(telemetry::Sample& sample, std::string_view queryId, std::string_view schema, std::string_view verb,
                stmtParsedSummary& summary) {
  std::string name;
  name.reserve(64);
  if (!queryId.empty()) {
    name.append("host.queries.q.").append(queryId);
  } else if (!verb.empty()) {
    name.append("host.verbs.").append(verb);
  } else if (!schema.empty()) {
    name.append("host.dbs.").append(metricagent::ObjectNameToMetricComponent(schema));
  } else {
    name.append("host.totals.queries");
  }
  const size_t prefixLen = name.size();

  // Handled apart from the loop because it also depends on the count: count 3 with time 0 gives 1,
  // count 0 with time 0 gives no point.
  if (summary[kSumTimerWait] > 0 || summary[kCountStar] > 0) {
    if (!(summary[kSumTimerWait] > 0)) summary[kSumTimerWait] = 1;
    put(sample, name, prefixLen, kSuffixes[kSumTimerWait], summary[kSumTimerWait]);
  }
  for (size_t i = 0; i < kSummaryFields; ++i) {
    if (i == kSumTimerWait || !(summary.v[i] > 0)) continue;
    put(sample, name, prefixLen, kSuffixes[i], summary.v[i]);
    if (i == kSumErrors) put(sample, name, prefixLen, ".errors.mysql.tput", summary.v[i]);
  }
}

}  // namespace zq::agents::zq_mysql_metrics::perfschema
