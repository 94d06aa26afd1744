// The replica status checker: "SHOW SLAVE STATUS" once per `show-slave`
// window, or on every tick when forced (the high-alert period, the
// replication-stopped detector). Its "Seconds_Behind_Master" becomes the
// replication delay; its IO and SQL threads make the status checker's
// "Slave_running" where the server has no such status row.
//
//   auto replica = std::make_shared<SlaveStatus>(db, &events, showSlave);
//
// A server with several replication channels gives several rows: the one
// with the largest delay is kept. A server that is no replica gives none,
// and the store empties. Thread safety as for every checker (checker.h).
#pragma once

#include <memory>

#include "agents/zq-mysql-metrics/checker.h"

namespace zq::agents::zq_mysql_metrics {

inline constexpr char kSlaveStatusStatement[] = "SHOW SLAVE STATUS";

class SlaveStatus final : public checkerBase<> {
 public:
  // A frequency below 1 reads on every tick.
  SlaveStatus(std::shared_ptr<util::Db> db, EventsQueue* events, Ts updateFrequency)
      : checkerBase(std::move(db), events, updateFrequency) {}

 protected:
  base::Result<VarMap> read(core::telemetry::Sample* sample) override;
};

// The rows of one reading into the kept row (column -> text, NULL as "").
base::Result<VarMap> readSlaveStatusRows(util::ResultSet& rows);

}  // namespace zq::agents::zq_mysql_metrics
