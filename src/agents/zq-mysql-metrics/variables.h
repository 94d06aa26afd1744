// The global variables checker: "SHOW GLOBAL VARIABLES" once per window
// (or when forced), with the performance_schema consumer switches read as
// variables "performance_schema_<consumer>". Volatile variables (gtid
// positions, the timestamp) are kept apart: readable, never in a change map.
//
//   auto vars = std::make_shared<MySQLVariables>(db, &events, showVariables);
//   vars->Wait();                                   // the first complete reading
//   std::optional<std::string> ro = vars->GetVariable("read_only");
//
// Thread safety as for every checker (checker.h); Wait takes no lock.
#pragma once

#include <memory>
#include <string>

#include "agents/zq-mysql-metrics/checker.h"

namespace zq::agents::zq_mysql_metrics {

inline constexpr char kVariablesStatement[] = "SHOW /*!40003 GLOBAL*/ VARIABLES";
inline constexpr char kConsumersStatement[] = "SELECT NAME, ENABLED FROM performance_schema.setup_consumers";

// Whether performance_schema and its consumer table can be used; set by
// start-up once it has probed the schema, read by every reading. Safe from
// any thread.
void SetPerfSchemaUsable(bool usable);
bool PerfSchemaUsable();

// One of the variables whose values change all the time.
bool isBlacklistedVariable(const std::string& name);

class MySQLVariables final : public checkerBase<BlacklistableVariableChecker> {
 public:
  MySQLVariables(std::shared_ptr<util::Db> db, EventsQueue* events, Ts updateFrequency);

  // The store first, then the blacklisted variables of the latest reading.
  std::optional<std::string> GetVariable(const std::string& name) override;
  // Lasts until the next reading; names that are not blacklisted are ignored.
  void SetBlacklistedVariable(const std::string& name, const std::string& value) override;
  base::Error Wait() override;

 protected:
  base::Result<VarMap> read(core::telemetry::Sample* sample) override;

 private:
  // Adds the rows to `out` or the blacklisted store; false when a row or the
  // end of the rows failed.
  bool readRows(util::ResultSet& rows, const std::string& prefix, VarMap& out);

  base::Signal populated_;
  VarMap blacklistedVars_;
};

}  // namespace zq::agents::zq_mysql_metrics
