/*
 * Reduces the rows of one replica status query to a single column-to-text map, that of the row
 * with the largest delay. SlaveStatus::read runs the query and readSlaveStatusRows consumes the
 * result set and closes it on every return; any error discards the whole reading.
 */
#include "agents/zq-mysql-metrics/replica.h"

#include "base/text.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

// An empty or absent delay counts as 0.
base::Result<double> secondsBehind(const VarMap& row) {
  auto it = row.find("Seconds_Behind_Master");
  if (it == row.end() || it->second.empty()) return 0.0;
  return base::ParseFloat(it->second);
}

}  // namespace

base::Result<VarMap> readSlaveStatusRows(util::ResultSet& rows) {
  const std::vector<std::string>& cols = rows.Columns();
  VarMap kept;
  bool first = true;
  while (rows.Next()) {
    VarMap row;
    for (size_t i = 0; i < cols.size(); ++i) row[cols[i]] = util::NullableText(rows, i).value_or("");
    if (first) {
      kept = std::move(row);
      first = false;
      continue;
    }
    // Delays are parsed only from the second row on, so a lone row is kept even if its delay is no
    // number. The comparison below is strict: 5 then 120 keeps the second row, 7 then 7 the first.
    auto later = secondsBehind(row);
    if (!later.ok()) {
      rows.Close();
      return base::Error(base::Sprintf("unable to parse new Seconds_Behind_Master as float: %s",
                                       row["Seconds_Behind_Master"]));
    }
    auto current = secondsBehind(kept);
    if (!current.ok()) {
      rows.Close();
      return base::Error(base::Sprintf("unable to parse original Seconds_Behind_Master as float: %s",
                                       kept["Seconds_Behind_Master"]));
    }
    if (*later > *current) kept = std::move(row);
  }
  // A connection lost midway also ends the loop, so only this error tells a partial reading from a
  // full one.
  base::Error err = rows.Err();
  rows.Close();
  if (err) return err;
  return kept;
}

base::Result<VarMap> SlaveStatus::read(core::telemetry::Sample*) {
  auto rows = util::TimedQuery(*db_, kSlaveStatusStatement);
  if (!rows.ok()) return rows.error();
  return readSlaveStatusRows(**rows);
}

}  // namespace zq::agents::zq_mysql_metrics
