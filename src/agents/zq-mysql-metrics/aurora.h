// Amazon Aurora MySQL: whether the server is an Aurora instance (decided
// once at start-up), and the checker of the cluster's replica table
// `mysql.ro_replica_status`, which every second adds five "aurora.status."
// gauges to the tick's sample and keeps the current primary and the number
// of replicas.
//
//   setAuroraInstance(*db);                       // start-up, once
//   if (AuroraInstance().IsTrue()) SetAuroraChecker(std::make_shared<AuroraReplicaStatus>(db, &events));
//   CheckerUpdate u = aurora->Update(ts, &sample, highAlert);
//   if (u.err == AuroraMissingTableError()) ...   // drop the checker for good
//
// Thread safety: the detection state is written once by start-up before
// the tasks that read it start; reading it is safe from any thread. The
// checker as every checker (checker.h).
#pragma once

#include <memory>

#include "agents/common/trilean.h"
#include "agents/zq-mysql-metrics/checker.h"
#include "base/clock.h"

namespace zq::agents::zq_mysql_metrics {

inline constexpr char kAuroraTable[] = "`mysql.ro_replica_status`";
inline constexpr char kAuroraStatement[] = "SELECT * FROM mysql.ro_replica_status";
inline constexpr char kAuroraCountStatement[] = "SELECT count(*) FROM mysql.ro_replica_status";

// The detection state: uninitialized (not checked), unknown (undetermined),
// false (not Aurora), true (Aurora).
common::Trilean AuroraInstance();
void SetAuroraInstanceForTest(common::Trilean state);

// Decides the detection state unless it is known already: not Aurora for
// on-host capture (`onHost`); otherwise up to two tries of the count
// statement, 5 seconds apart on `clock`.
void setAuroraInstance(util::Db& db, bool onHost, base::Clock& clock = base::DefaultClock());

// The two errors the status loop recognises by identity.
const base::Error& AuroraMissingTableError();
const base::Error& AuroraMissingPrivilegeError();

class AuroraReplicaStatus final : public checkerBase<> {
 public:
  AuroraReplicaStatus(std::shared_ptr<util::Db> db, EventsQueue* events) : checkerBase(std::move(db), events, 1) {}

 protected:
  base::Result<VarMap> read(core::telemetry::Sample* sample) override;
};

// One reading from the table's rows: "current_primary" and "num_replicas",
// and the gauges into the sample (may be null). Without replica rows the
// three averages are left out. An error after the last row fails it.
base::Result<VarMap> readAuroraRows(util::ResultSet& rows, core::telemetry::Sample* sample);

}  // namespace zq::agents::zq_mysql_metrics
