/*
 * Starts one source of query metrics: the performance_schema readers, the host checks or the slow
 * log. checkPerfSchema stores its probe error in perfSchemaErr_ and start reads it later, so the
 * probe has to run first. For the slow log, a reader task puts line batches into lines_, the
 * monitor takes them out, and closing the channel marks the end of the input. The tasks hold plain
 * pointers into this object's members.
 */
#include "agents/zq-mysql-metrics/querysource.h"

#include "agents/aws/aws.h"
#include "agents/aws/host/host.h"
#include "agents/aws/slowlog/slowlog.h"
#include "agents/features/features.h"
#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/checker.h"
#include "agents/zq-mysql-metrics/features.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/row.h"
#include "agents/zq-mysql-metrics/variables.h"
#include "core/signals/signals.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

constexpr int kRdsLinesPerRequest = 10000;
constexpr char kRdsLogFile[] = "slowquery/mysql-slowquery.log";
constexpr char kRdsLogPrefix[] = "mysql-slowquery";

}  // namespace

querySource::querySource(Pool pool) : pool_(pool), db_(PoolProbeDb(pool)) {}

bool querySource::checkSchemas() {
  auto [mysqlSchema, sessionVariables] = schemasCheck(db_);
  if (!sessionVariables) log::Println("show_compatibility_56=OFF");
  return mysqlSchema;
}

// The error itself is kept beside the flag because start logs it and startPerfSchema decides by
// it. Before this call perfSchemaErr_ is empty, which start would read as a usable
// performance_schema.
void querySource::checkPerfSchema() {
  perfSchemaErr_ = perfSchemaEnabled(db_);
  SetPerfSchemaUsable(!perfSchemaErr_);
}

void querySource::start(core::polytick::Ticker& global, const ConnectionInfo& info, VarsQueue& vars,
                        dbagent::QueryTagsQueue* queryTags) {
  // The order sets the precedence: enablePerfSchema wins whatever slowLogSource holds, "disabled"
  // then leads to the host checks, and any other value leads to the slow log.
  if (enablePerfSchema) {
    startPerfSchema(queryTags);
  } else if (slowLogSource.Is("disabled")) {
    if (perfSchemaErr_) log::Println("On-Host; PERFORMANCE_SCHEMA unavailable:", perfSchemaErr_);
    startHostChecks(vars);
  } else {
    startSlowLog(global, info, queryTags);
  }
}

void querySource::startPerfSchema(dbagent::QueryTagsQueue* queryTags) {
  // An unusable performance_schema is not fatal: nothing is launched and launched_ keeps its
  // initial state, but the event and the two feature states report it. Either feature may be
  // absent, hence the tests.
  if (perfSchemaErr_) {
    log::Warnln("Off-Host; PERFORMANCE_SCHEMA unavailable:", perfSchemaErr_);
    eventsQueue().Send(agentEvent("PERFORMANCE_SCHEMA Unavailable", "warn", perfSchemaErr_.text()));
    if (auto f = queryMetricsFeature())
      f->SetStateExtra(features::kSetupRequired, features::kSeverityError, "PERFORMANCE_SCHEMA Unavailable");
    if (auto f = metricagent::QuerySamplesFeature())
      f->SetStateExtra(features::kSetupRequired, features::kSeverityDefault, "PERFORMANCE_SCHEMA Unavailable");
    return;
  }
  // Placed after the early return, so these names are added only when a performance_schema reader
  // is about to start.
  AppendSignificantVariables({"performance_schema_statements_digest", "performance_schema_events_statements_current",
                              "performance_schema_events_statements_history",
                              "performance_schema_events_statements_history_long"});
  if (queryMetricsMethod == queryMetricsMethodType::psDigestSummary) {
    launched_ = startMonitoringPerfSchemaDigests(db_, samplesQueue(), queryTags);
  } else {
    launched_ = startMonitoringPerfSchemaHistoryLong(db_, samplesQueue(), queryTags);
  }
}

// Restartable, and done once it has run through.
void querySource::startHostChecks(VarsQueue& vars) {
  // The task shares ownership of the database handle, while the queue is captured by address and
  // must outlive it. VariablesChecker() is called inside the lambda, so a restarted run asks for
  // the checker again, and the returned pointer lives until runHostChecks returns.
  std::shared_ptr<util::Db> db = db_.db;
  VarsQueue* out = &vars;
  metricagent::GoRobust("hostChecks", [db, out] { runHostChecks(*db, *out, VariablesChecker().get()); });
}

void querySource::startSlowLog(core::polytick::Ticker& global, const ConnectionInfo& info,
                               dbagent::QueryTagsQueue* queryTags) {
  AppendSignificantVariables({"slow_query_log", "long_query_time", "log_output"});
  // When the probe fails, lines_ and monitor_ stay null and no task is started.
  if (!slowLogVariablesEnabled(db_, eventsQueue())) return;
  // The channel must exist before a reader starts, since both readers take its address.
  lines_ = std::make_unique<base::Chan<base::LineBatch>>(kSlowLogBatchesCapacity);
  if (slowLogSource.Is("aws")) {
    startRdsReader(global, info);
  } else {
    startLocalReader(global);
  }
  // Comes after the reader's start because startRdsReader creates reset_; with a local file the
  // pointer passed here is null.
  monitor_ = startMonitoringSlowLog(*lines_, reset_.get(), samplesQueue(), querySamplesQueue(), queryTags);
}

// The file is opened here, so that one that cannot be read ends the agent
// before anything reads it: only a regular file, not through a symbolic
// link, and never waiting on a FIFO.
void querySource::startLocalReader(core::polytick::Ticker& global) {
  auto path = getSlowLogSourceFile(db_);
  if (!path.ok()) log::Fatalln("Variable slow_query_log_file not found in the db: " + path.error().text());
  auto opened = SlowLogFile::Open(*path);
  if (!opened.ok()) log::Fatalln(opened.error().text());
  // Shared ownership, captured by value, keeps the open file alive after this function returns.
  auto file = std::make_shared<SlowLogFile>(std::move(opened).value());
  base::Chan<base::LineBatch>* lines = lines_.get();
  core::polytick::Ticker* g = &global;
  tasks_.push_back(base::Spawn("readSlowLog", [file, lines, g] {
    base::SetBatchScheduling();
    // A shutdown from elsewhere ends the reading too, so that the parser
    // and the driver can finish within the shutdown's limit.
    if (base::Error err = file->Read(*lines, &g->StopCh())) log::Fatalln(err.text());
    file->Close();
    // Closed before the stop check, so the monitor sees the end of the input on a shutdown as well
    // as at the end of the file.
    lines->Close();
    if (g->Stopped()) return;
    // A local slow log is read once: its end ends the agent.
    log::Println("Slow-log consumed, exiting");
    core::signals::SelfInterrupt();
  }));
}

void querySource::startRdsReader(core::polytick::Ticker& global, const ConnectionInfo& info) {
  auto host = aws::host::GetRDSHostInfo(info);
  if (!host.ok()) log::Fatalln("Off-Host; Slow-log: RDS Host not available:", host.error());
  // Both values are needed further down: the region opens the session and the instance name goes
  // into the fetch.
  if (host->Instance.empty()) log::Fatalln("Off-Host; Slow-log: DB instance not identified.");
  if (host->Region.empty()) log::Fatalln("Off-Host; Slow-log: AWS region not specified");
  auto session = aws::NewSession(host->Region);
  if (!session.ok()) log::Fatalln("Off-Host; Slow-log: AWS session not available:", session.error());
  rds_ = std::make_unique<platform::aws::RdsClient>(*session);
  // One channel for both sides: the monitor gets it in startSlowLog and the fetching task below.
  // It has to be set before startSlowLog reads reset_.
  reset_ = std::make_unique<base::Chan<bool>>(1);
  base::Chan<base::LineBatch>* lines = lines_.get();
  base::Chan<bool>* reset = reset_.get();
  platform::aws::RdsClient* rds = rds_.get();
  core::polytick::Ticker* g = &global;
  // Copied because host is local to this function and the task runs on after it.
  std::string instance = host->Instance;
  tasks_.push_back(base::Spawn("FetchSlowLogFromRDS", [lines, reset, rds, g, instance] {
    aws::slowlog::FetchSlowLogFromRDS({*lines, *reset, g->StopCh()}, *rds, instance, kRdsLinesPerRequest,
                                      kRdsLogFile, kRdsLogPrefix);
    lines->Close();
    reset->Close();
    // The tailer gives up on nothing: it returns when the shutdown stopped
    // the ticker, which is no reading error.
    if (g->Stopped()) return;
    log::Println("Slow-log reading error, exiting");
    core::signals::SelfInterrupt();
  }));
}

}  // namespace zq::agents::zq_mysql_metrics
