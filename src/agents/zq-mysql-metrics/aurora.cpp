/*
 * Finds out whether the MySQL server is an Aurora instance and turns Aurora's replica status rows
 * into gauges and a short summary. `setAuroraInstance` settles the answer in one process-wide
 * atomic that `AuroraInstance` reads. `AuroraReplicaStatus::read` does not consult that state: it
 * runs its own query, maps known server errors to fixed ones, and leaves the rows to
 * `readAuroraRows`.
 */
#include "agents/zq-mysql-metrics/aurora.h"

#include <atomic>

#include "agents/metricagent/metricagent.h"
#include "base/text.h"
#include "log/log.h"
#include "platform/mysql/errors.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using common::Trilean;
namespace mysql = platform::mysql;

using platform::mysql::kErrUnknownTable;
using platform::mysql::kErrTableAccessDenied;
using platform::mysql::kErrNoSuchTable;

std::atomic<uint8_t> auroraState{Trilean::kUninitialized};

// A missing column or text that does not parse counts as 0, so one odd cell does not fail the
// whole read.
double numberOrZero(const VarMap& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end()) return 0;
  auto v = base::ParseFloat(it->second);
  return v.ok() ? *v : 0;
}

}  // namespace

common::Trilean AuroraInstance() { return Trilean(auroraState.load()); }
void SetAuroraInstanceForTest(common::Trilean state) { auroraState.store(state.value()); }

void setAuroraInstance(util::Db& db, bool onHost, base::Clock& clock) {
  if (AuroraInstance().IsKnown()) return;
  if (onHost) {
    auroraState.store(Trilean::kFalse);
    return;
  }
  // At most two attempts with one 5 s pause between them. Only errors without a clear meaning
  // reach the second; a missing table or denied access settles the state at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) clock.SleepFor(5s);
    auto n = util::QueryNullableInt(db, metricagent::Marker() + kAuroraCountStatement);
    // Success of the query is the whole test: the count itself is not looked at, so 0 rows still
    // means Aurora.
    if (n.ok()) {
      auroraState.store(Trilean::kTrue);
      return;
    }
    const base::Error& err = n.error();
    if (mysql::IsServerError(err, kErrUnknownTable) || mysql::IsServerError(err, kErrNoSuchTable)) {
      auroraState.store(Trilean::kFalse);
      return;
    }
    if (mysql::IsServerError(err, kErrTableAccessDenied)) {
      auroraState.store(Trilean::kUnknown);
      return;
    }
    if (mysql::IsServerError(err)) {
      log::Warnln("IsAuroraInstance query error:", err);
    } else {
      log::Warnln("IsAuroraInstance error:", err.text());
    }
  }
  log::Println("IsAuroraInstance failed");
  auroraState.store(Trilean::kUnknown);
}

// Built on first use and never destroyed, so the reference stays valid until the process ends,
// even while other statics are torn down.
const base::Error& AuroraMissingTableError() {
  static const auto* e = new base::Error(std::string("table ") + kAuroraTable + " doesn't exist");
  return *e;
}

const base::Error& AuroraMissingPrivilegeError() {
  static const auto* e = new base::Error(std::string("no SELECT privilege for table ") + kAuroraTable);
  return *e;
}

base::Result<VarMap> readAuroraRows(util::ResultSet& rows, core::telemetry::Sample* sample) {
  const std::vector<std::string>& cols = rows.Columns();
  std::string primary;
  double primaryCpu = 0, cpuSum = 0, lagSum = 0, replaySum = 0, maxLag = 0;
  int64_t replicas = 0;
  while (rows.Next()) {
    VarMap row;
    for (size_t i = 0; i < cols.size(); ++i) row[cols[i]] = util::NullableText(rows, i).value_or("");
    const double cpu = numberOrZero(row, "Cpu");
    auto session = row.find("Session_id");
    // Lags of 10 and 30 ms in two replica rows give a maximum of 30 and an average of 20. A NULL
    // Session_id was stored as empty text and counts as a replica. Of several rows in the other
    // branch, the last one wins.
    if (session != row.end() && session->second != "MASTER_SESSION_ID") {
      const double lag = numberOrZero(row, "Replica_lag_in_msec");
      ++replicas;
      cpuSum += cpu;
      lagSum += lag;
      replaySum += numberOrZero(row, "Current_replay_latency_in_usec");
      if (lag > maxLag) maxLag = lag;
    } else {
      primary = row["Server_id"];
      primaryCpu = cpu;
    }
  }
  // `Next` returning false can mean the end or a failure. The error is checked before the sample
  // is touched, so a broken read adds no partial figures.
  base::Error err = rows.Err();
  rows.Close();
  if (err) return err;

  if (sample) {
    constexpr uint8_t g = core::telemetry::kTypeGauge;
    sample->Add({"aurora.status.primary.cpu", primaryCpu, g});
    sample->Add({"aurora.status.replicas.max_lag_ms", maxLag, g});
    // Averages of no replica are no numbers: left out.
    if (replicas > 0) {
      const double n = static_cast<double>(replicas);
      sample->Add({"aurora.status.replicas.avg_cpu", cpuSum / n, g});
      sample->Add({"aurora.status.replicas.avg_lag_ms", lagSum / n, g});
      sample->Add({"aurora.status.replicas.avg_replay_latency_us", replaySum / n, g});
    }
  }
  return VarMap{{"current_primary", primary}, {"num_replicas", std::to_string(replicas)}};
}

// A null `sample` skips the gauges and yields the summary alone.
base::Result<VarMap> AuroraReplicaStatus::read(core::telemetry::Sample* sample) {
  auto rows = util::TimedQuery(*db_, kAuroraStatement);
  if (!rows.ok()) {
    const base::Error& err = rows.error();
    if (mysql::IsServerError(err, kErrUnknownTable) || mysql::IsServerError(err, kErrNoSuchTable)) {
      return AuroraMissingTableError();
    }
    if (mysql::IsServerError(err, kErrTableAccessDenied)) return AuroraMissingPrivilegeError();
    return err;
  }
  return readAuroraRows(**rows, sample);
}

}  // namespace zq::agents::zq_mysql_metrics
