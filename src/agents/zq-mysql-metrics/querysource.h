// Start-up's choice and start of the query source, in three steps: the
// schema probe, the performance_schema probe, and the source itself —
// performance_schema digests or history (launchers.h), the host checks
// beside the query-capture link on-host, or the slow log read from a local
// file or from RDS, with its parser and driver (slowlog.h).
//
//   querySource source(pool);
//   bool mysqlSchemaReadable = source.checkSchemas();
//   ... checkers, digest queue ...
//   source.checkPerfSchema();
//   source.start(global, conn.info, vars, queryTags);
//
// The start-up thread only. The object keeps what the started tasks use
// and must live until the process ends.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "agents/dbagent/querymetrics.h"
#include "agents/zq-mysql-metrics/hostchecks.h"
#include "agents/zq-mysql-metrics/launchers.h"
#include "agents/zq-mysql-metrics/probes.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "agents/zq-mysql-metrics/slowlog.h"
#include "base/errors.h"
#include "base/linebatch.h"
#include "base/sync.h"
#include "base/task.h"
#include "core/polytick/ticker.h"
#include "platform/aws/rds.h"

namespace zq::agents::zq_mysql_metrics {

class querySource {
 public:
  explicit querySource(Pool pool);
  querySource(const querySource&) = delete;
  querySource& operator=(const querySource&) = delete;

  // Whether the mysql schema is readable; without rows in the session
  // variables table logs "show_compatibility_56=OFF".
  bool checkSchemas();
  // Sets the performance_schema flag from its probe.
  void checkPerfSchema();
  // Starts the source of the query-metrics method. Fatal (status 1) when a
  // slow log that passed its probe cannot be found or opened.
  void start(core::polytick::Ticker& global, const ConnectionInfo& info, VarsQueue& vars,
             dbagent::QueryTagsQueue* queryTags);

 private:
  void startPerfSchema(dbagent::QueryTagsQueue* queryTags);
  void startHostChecks(VarsQueue& vars);
  void startSlowLog(core::polytick::Ticker& global, const ConnectionInfo& info, dbagent::QueryTagsQueue* queryTags);
  void startLocalReader(core::polytick::Ticker& global);
  void startRdsReader(core::polytick::Ticker& global, const ConnectionInfo& info);

  Pool pool_;
  ProbeDb db_;
  base::Error perfSchemaErr_;
  Launched launched_;
  std::unique_ptr<base::Chan<base::LineBatch>> lines_;
  std::unique_ptr<base::Chan<bool>> reset_;  // "aws" only
  std::unique_ptr<platform::aws::RdsClient> rds_;
  std::unique_ptr<SlowLogMonitor> monitor_;
  std::vector<base::Task> tasks_;
};

}  // namespace zq::agents::zq_mysql_metrics
