// The global status checker: once a second "SHOW GLOBAL STATUS" becomes
// "mysql.status.<name>" specimens of the tick's sample, and every value,
// numeric or not, is kept for look-ups and change detection.
//
//   auto status = std::make_shared<MySQLStatus>(db, &events);
//   CheckerUpdate u = status->Update(ts, &sample, false);   // reads on every call
//
// Counters leave raw, typed 'd'; the names of the gauge table are typed 'g'.
// A name whose value once fails to parse as a number joins the skip list for
// the rest of the process. Without a "Slave_running" row the value is made
// from the replica checker's IO and SQL threads. An unreachable server
// raises one "Database Connection Error" event per failed reading.
//
// Thread safety as for every checker (checker.h); the skip list is
// process-wide and locked.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agents/zq-mysql-metrics/checker.h"

namespace zq::agents::zq_mysql_metrics {

inline constexpr char kStatusStatement[] = "SHOW /*!50003 GLOBAL*/ STATUS";

// What addStatusMetrics works out once per status name and keeps from one
// reading to the next, in the reading's order: the metric name, its type, and
// whether the name is on the skip list (as of the list's `generation`).
struct statusMetricNames {
  struct entry {
    std::string name;
    std::string metric;
    uint8_t type = 0;
    bool skipped = false;
  };
  std::vector<entry> entries;
  uint64_t generation = 0;
};

class MySQLStatus final : public checkerBase<> {
 public:
  MySQLStatus(std::shared_ptr<util::Db> db, EventsQueue* events);

  // Reads on every call; `force` and the window are not consulted.
  CheckerUpdate Update(Ts ts, core::telemetry::Sample* sample, bool force) override;

 protected:
  base::Result<VarMap> read(core::telemetry::Sample* sample) override;

 private:
  // The previous reading, whose entries the next one takes over: the names
  // are the same from one second to the next.
  VarMap spare_;
  // The entries of spare_ in the order their rows came.
  std::vector<VarMap::iterator> order_;
  // Whether the reading's "Slave_running" was made, not read.
  bool synthesized_ = false;
  statusMetricNames names_;
};

// The pure steps of a reading, for tests over recorded rows.
// Name/value rows into a reading; NULL becomes "NULL". A row that cannot be
// read, or an error after the last row, fails it. Entries of `recycle` whose
// names come again are moved into the reading rather than made anew. With
// `order`, which holds the entries of `recycle` in the order of their rows
// (as the previous call left it, or empty), rows that come in that order
// again take their values in place, and `order` is left holding the
// reading's entries in the order of its rows (empty after a failure).
using statusRowOrder = std::vector<VarMap::iterator>;
base::Result<VarMap> readStatusRows(util::ResultSet& rows, VarMap* recycle = nullptr,
                                    statusRowOrder* order = nullptr);
// The "Slave_running" text from the replica checker's threads (null: none).
std::string synthesizeSlaveRunning(VariableChecker* replica);
// Every numeric value not on the skip list into the sample. With `names`,
// the names of the previous reading are looked up there first.
void addStatusMetrics(const VarMap& reading, core::telemetry::Sample& sample, statusMetricNames* names = nullptr);

// Whether the name is on the status skip list now.
bool statusSkipped(const std::string& name);
// The metric type of a status metric name: 'g' for the gauge table, else 'd'.
uint8_t statusMetricType(const std::string& metric);
// For tests: the skip list back to its initial names.
void ResetStatusSkipListForTest();

}  // namespace zq::agents::zq_mysql_metrics
