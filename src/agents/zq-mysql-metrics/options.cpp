/*
 * Holds the agent's option variables, gives them starting values, registers them with the
 * configuration registry and derives settings from what was read. A variable gets its value in
 * stages: setStartValues during static initialization, makeDigestOptions early in configInit for
 * the digester's part, then the option sources, which the framework start-up reads. applyOptions
 * has to come last, since it turns the final values into the query-metrics method, the
 * enable-explains correction and the digester's global settings.
 */
#include "agents/zq-mysql-metrics/options.h"

#include <map>

#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "agents/proto/mysql/mysql.h"
#include "base/text.h"
#include "core/digest/flags.h"
#include "core/digest/settings.h"
#include "core/version/version.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics {

using namespace std::chrono_literals;
using config::NewStringChoose;
using config::NewStringChooseMap;
namespace digest = core::digest;

// 0 is none of the enumerators and means that no method has been chosen yet; applyOptions replaces
// it.
queryMetricsMethodType queryMetricsMethod{0};

std::string mysqlMetricsUri;
std::string optimization;
base::Duration psSleepTime;
// A fraction, unlike the percentage in maxDbConnsThreshold: the starting 0.5 tolerates up to half
// of the queries being unknown.
double psOthersTolerance;
bool psTruncateEventsSummary;
base::Duration processlistSleepTime;
// A plain bool, so that the registry can take its address like that of the other flags. Once tasks
// run, a direct read alongside the atomic_ref store in TurnOffReplHeartbeat would be a data race.
bool replHeartbeat;
std::string replHeartbeatTable;
base::Duration replHeartbeatTtl;
int64_t showProcesslist;
bool showStatus;
int64_t showVariables;
int64_t showSlave;
int64_t showInnodbStatus;
int64_t showOpenTables;
int64_t maxOpenTables;
// A margin in tables around maxOpenTables, meant to keep a count that hovers near the limit from
// switching the tracking on and off. The starting values are a margin of 10 at a limit of 1000.
int64_t maxOpenTablesLeeway;
bool enableExplains;
config::StringChoose allowExplainSubquery;
config::StringChoose slowLogSource;
bool enablePerfSchema;
// setStartValues does not touch this one: it stays default-constructed until makeDigestOptions
// runs, so methodFromOptions must not be called before that.
config::StringChoose perfSchemaMethod;
bool trackOffhostPrepStmt;
bool enablePsAltSamples;
bool forceOffhostDigests;
bool forceOffhostSamples;
config::StringChoose enableCloudwatch;
int64_t maxDbConns;
config::StringChoose enableTableSizes;
config::StringChoose enableRowMetrics;
base::Duration getTableInterval;
int64_t maxSubbatchSize;
base::Duration tgtSizeMetricsInterval;
base::Duration initialTimeAbort;
int64_t errorLimit;
int64_t cacheClearCycles;
base::Duration timeAbort;
std::string schemaBlacklist;
int64_t maxDbConnsThreshold;
// 0 is the off switch, not the most sensitive setting; the same holds for
// failoverMinUptimeIncrease.
uint64_t restartMinUptimeDecrease;
uint64_t failoverMinUptimeIncrease;
bool disablePileupDetector;
config::StringChoose processlistQuery;
config::StringChoose processlistDigestObfuscation;
config::StringChoose enablePlistLockDetector;
bool enablePlistWaitsDetector;
config::StringChoose enableMutexMetrics;
bool enableIndexSizes;
base::Duration getIndexInterval;
int64_t indexErrorLimit;
base::Duration indexTimeAbort;
std::string customDsnAttributes;
base::Duration longRunningEventThreshold;
bool enableCloudTags;
base::Duration cloudTagsInterval;
// An all-or-nothing limit: more matching schemas than this disables the tags instead of keeping
// the first few. At the starting 0 a single match already exceeds it.
int64_t maxSchemaTags;
config::StringChoose truncateMultiStatements;
config::StringChoose stripSelectColumns;
config::StringChoose stripUpdateColumns;
config::StringChoose stripInsertColumns;
config::StringChoose stripCase;
config::StringChoose digestTags;
config::StringChoose collapseSelectTables;
std::string collapseTablesRegexpSelect;
config::StringChoose collapseWhereConditions;
std::string collapseWhereCondRegexp;
config::StringSlice digestFlagTriggers;
// Bits meant for queries that match digestFlagTriggers; flagWordFromOptions therefore leaves them
// out of the general flag word.
config::StringChoose triggerFlags;
config::StringChoose enableGcp;
std::string gcpAcctCredentialsFile;
base::Duration maxIdleTransactionThreshold;

namespace {

// The values every option of this file has when the program starts (the
// digester options are made by makeDigestOptions).
void setStartValues() {
  // An option added above needs a line here or in makeDigestOptions. Without one, a number starts
  // at zero, and ResetOptionsForTest lets the value set by one test leak into the next.
  queryMetricsMethod = queryMetricsMethodType{0};
  mysqlMetricsUri.clear();
  optimization.clear();
  psSleepTime = 5min;
  psOthersTolerance = 0.5;
  psTruncateEventsSummary = false;
  processlistSleepTime = 0s;
  replHeartbeat = false;
  replHeartbeatTable = "kavrimot.heartbeat";
  replHeartbeatTtl = 5min;
  showProcesslist = 0;
  showStatus = true;
  showVariables = 15;
  showSlave = 15;
  showInnodbStatus = 60;
  showOpenTables = 300;
  maxOpenTables = 1000;
  maxOpenTablesLeeway = 10;
  enableExplains = true;
  // The first argument is the default and is accepted as well; the list holds only the other
  // texts. The maps in makeDigestOptions do name their default, because there each text needs a
  // value.
  allowExplainSubquery = NewStringChoose("auto", {"false", "true"});
  // methodFromOptions tests for the text "disabled", so either of the other two selects the slow
  // log.
  slowLogSource = NewStringChoose("disabled", {"local", "aws"});
  enablePerfSchema = false;
  trackOffhostPrepStmt = false;
  enablePsAltSamples = true;
  forceOffhostDigests = false;
  forceOffhostSamples = false;
  enableCloudwatch = NewStringChoose("auto", {"false", "true"});
  maxDbConns = 10;
  enableTableSizes = NewStringChoose("auto", {"false", "true", "innodb_sys_tablespaces"});
  enableRowMetrics = NewStringChoose("false", {"auto", "true"});
  getTableInterval = 0s;
  maxSubbatchSize = 50;
  tgtSizeMetricsInterval = 1h;
  initialTimeAbort = 0s;
  errorLimit = 5;
  cacheClearCycles = 10;
  timeAbort = 3s;
  schemaBlacklist.clear();
  maxDbConnsThreshold = 95;
  restartMinUptimeDecrease = 60;
  failoverMinUptimeIncrease = 300;
  // A negative switch: true means that the detector starts turned off.
  disablePileupDetector = true;
  processlistQuery = NewStringChoose("auto", {"disable", "processlist", "information_schema", "performance_schema"});
  processlistDigestObfuscation = NewStringChoose("auto", {"none", "checksum"});
  // The default is a third state beside "true" and "false", so code reading this option cannot
  // treat it as a boolean: a test for "true" alone misses the default.
  enablePlistLockDetector = NewStringChoose("v2", {"true", "false"});
  enablePlistWaitsDetector = true;
  enableMutexMetrics = NewStringChoose("auto", {"false", "true"});
  enableIndexSizes = false;
  getIndexInterval = 0s;
  indexErrorLimit = 0;
  indexTimeAbort = 0s;
  customDsnAttributes.clear();
  longRunningEventThreshold = 0s;
  enableCloudTags = false;
  cloudTagsInterval = 30min;
  maxSchemaTags = 0;
  enableGcp = NewStringChoose("auto", {"false", "true"});
  gcpAcctCredentialsFile.clear();
  maxIdleTransactionThreshold = 0s;
}

// Runs setStartValues during static initialization. Variables of one source file are initialized
// in the order of their definition, so this has to stay below all the options: a string or choice
// defined after it would be constructed later and lose the value assigned here. Static
// initializers in other source files have no such order and must not rely on these values.
const bool startValuesSet = (setStartValues(), true);

// Steps of applyOptions.

queryMetricsMethodType selectQueryMetricsMethod() {
  auto method = methodFromOptions();
  // Fatal ends the process, so the dereference below is reached only with a result that holds a
  // method.
  if (!method.ok()) log::Fatal(method.error().text());
  return *method;
}

// Without sampling, and no way to turn it on at run time, nothing would be
// explained.
void correctEnableExplains() {
  // This can only clear the option, so an explicit false is kept. It reads two metricagent options
  // and therefore has to wait until the option sources have been read.
  if (metricagent::disableSampling && !metricagent::dynSampleText) enableExplains = false;
}

void setDigestFlagTriggers() {
  // With no trigger strings the digester's triggers are left untouched, and trigger-flags has no
  // effect.
  if (digestFlagTriggers.empty()) return;
  digest::SetDigestFlagTriggers(static_cast<uint32_t>(triggerFlags.Int()), digestFlagTriggers.items());
}

void setDigestRegexps() {
  // An empty regular expression matches any text, so an empty option counts as not set and is not
  // handed to the digester. The second expression below follows the same rule.
  if (!collapseTablesRegexpSelect.empty()) {
    if (base::Error err = digest::SetTablesStripRegexp(collapseTablesRegexpSelect); err) {
      log::Fatalf("Invalid collapse-tables-regexp-select regexp %q : %v", collapseTablesRegexpSelect, err);
    }
  }
  if (!collapseWhereCondRegexp.empty()) {
    if (base::Error err = digest::SetWhereClauseStripRegexp(collapseWhereCondRegexp); err) {
      log::Fatalf("Invalid collapse-where-condition-regexp regexp %q : %v", collapseWhereCondRegexp, err);
    }
  }
}

}  // namespace

std::string String(queryMetricsMethodType m) {
  // Without a default case, a compiler that checks enum switches can point out a new enumerator
  // that has no text here. Other values, such as the unset 0, drop out of the switch and print as
  // "unknown(0)".
  switch (m) {
    case queryMetricsMethodType::onHost:
      return "on-host";
    case queryMetricsMethodType::slowLog:
      return "slow-log";
    case queryMetricsMethodType::psDigestSummary:
      return "P_S.digest_summary";
    case queryMetricsMethodType::psHistoryLong:
      return "P_S.history_long";
  }
  return base::Sprintf("unknown(%d)", static_cast<int64_t>(m));
}

// Has to run before the option sources are read, because the configuration file list and the
// environment prefix say where to look for them.
void setIdentity(config::Config& cfg) {
  cfg.Name = kProgramName;
  cfg.ConfigFile = kConfigFile;
  cfg.EnvPrefix = "ZQ";
  cfg.Version = core::version::Version::Must(kVersion);
  cfg.BuildVersion = BuildVersion();
  cfg.Synopsis = "Kavrimot's MySQL metrics agent.\nSee --license for the terms governing your usage of this program.";
}

// Assigns fresh objects and clears the expressions, which discards whatever they held. Called
// after the option sources were read, it would silently put the digester options and
// perf-schema-method back to their defaults.
void makeDigestOptions() {
  digestFlagTriggers = config::StringSlice();
  collapseTablesRegexpSelect.clear();
  collapseWhereCondRegexp.clear();
  // From here down to collapseWhereConditions, each map pairs an accepted text with the bits it
  // adds to the flag word. The default text maps to 0, so an option left alone adds nothing.
  truncateMultiStatements = NewStringChooseMap("false", {{"false", 0}, {"always", digest::kTruncateMultiStmt}});
  stripSelectColumns = NewStringChooseMap("false", {{"false", 0},
                                                    {"always", digest::kStripSelectColumns},
                                                    {"on-truncate", digest::kStripSelectColumnsOnTruncate}});
  stripUpdateColumns = NewStringChooseMap("false", {{"false", 0},
                                                    {"always", digest::kStripUpdateColumns},
                                                    {"on-truncate", digest::kStripUpdateColumnsOnTruncate}});
  stripInsertColumns = NewStringChooseMap("false", {{"false", 0}, {"always", digest::kStripInsertColumns}});
  stripCase = NewStringChooseMap("false", {{"false", 0}, {"always", digest::kStripCaseAlways}});
  digestTags = NewStringChooseMap("no", {{"no", 0},
                                         {"name", digest::kDigestTagNames},
                                         {"value", digest::kDigestTagValues},
                                         {"both", digest::kDigestTagNames | digest::kDigestTagValues}});
  collapseSelectTables = NewStringChooseMap("false", {{"false", 0},
                                                      {"always", digest::kStripSelectTablesAlways},
                                                      {"on-truncate", digest::kStripSelectTablesOnTruncate}});
  collapseWhereConditions = NewStringChooseMap("false", {{"false", 0},
                                                         {"always", digest::kCollapseWhereAlways},
                                                         {"on-truncate", digest::kCollapseWhereOnTruncate}});
  // Built from the "always" constants and not the on-truncate ones, so the column collapse asked
  // for by a trigger is not tied to truncation.
  constexpr int64_t kColumns = digest::kStripSelectColumns | digest::kStripUpdateColumns | digest::kStripInsertColumns;
  // There is no text for "off" here; leaving the trigger list empty is what turns triggers off.
  triggerFlags = NewStringChooseMap("collapse-columns", {{"collapse-columns", kColumns},
                                                         {"collapse-tables", digest::kStripSelectTablesAlways},
                                                         {"both", kColumns | digest::kStripSelectTablesAlways}});
  // These values are method numbers, not flag bits: the summary text gives 3 and the history text
  // gives 4. methodFromOptions casts the number straight back to the enum without a range check,
  // so each value in the map has to be an enumerator.
  perfSchemaMethod = NewStringChooseMap("events_statements_summary_by_digest",
                                        {{"events_statements_summary_by_digest",
                                          static_cast<int64_t>(queryMetricsMethodType::psDigestSummary)},
                                         {"events_statements_history_long",
                                          static_cast<int64_t>(queryMetricsMethodType::psHistoryLong)}});
}

void registerOptions(config::Config& cfg) {
  // Hiding does not disable an option: slow-log-source is listed here, yet it is registered below
  // and helps decide the method. The names are plain text that nothing ties to the Add calls at
  // compile time, so renaming a hidden option means changing both places.
  cfg.Hide({"mysql-metrics-uri",
            "show-processlist",
            "processlist-sleep-time",
            "disable-pileup-detector",
            "enable-plist-lock-detector",
            "enable-row-metrics",
            "optimization",
            "get-table-interval",
            "custom-dsn-attributes",
            "initial-time-abort",
            "enable-index-sizes",
            "get-index-interval",
            "index-error-limit",
            "index-time-abort",
            "force-offhost-digests",
            "force-offhost-samples",
            "slow-log-source",
            "enable-ps-alt-samples",
            "processlist-digest-obfuscation",
            "digest-tags",
            "strip-select-columns",
            "strip-update-columns",
            "strip-insert-columns",
            "strip-columns-regexp",
            "strip-columns-regexp-insert",
            "strip-columns-regexp-select",
            "strip-columns-regexp-update"});

  // The Add calls pass addresses of namespace variables, which live as long as the process, so the
  // registry can write values into them after this function has returned.
  cfg.Add(&mysqlMetricsUri, "mysql-metrics-uri", "DEPRECATED");
  cfg.Add(&optimization, "optimization", "DEPRECATED");
  cfg.Add(&psSleepTime, "ps-sleep-time", "The time to sleep if the PERFORMANCE_SCHEMA query times are long");
  cfg.Add(&psOthersTolerance, "ps-others-tolerance",
          "Max fraction of 'unknown' queries in PERFORMANCE_SCHEMA that doesn't trigger an event or TRUNCATE "
          "events_statements_summary_by_digest");
  cfg.Add(&psTruncateEventsSummary, "ps-truncate-events-summary",
          "In PS off-host mode, TRUNCATE events_statements_summary_by_digest if the fraction of unknown queries is "
          "above ps-others-tolerance");
  cfg.Add(&processlistSleepTime, "processlist-sleep-time", "DEPRECATED");
  cfg.Add(&replHeartbeat, "repl-heartbeat", "Measure replication delay once per second");
  cfg.Add(&replHeartbeatTable, "repl-heartbeat-table", "The database.table to measure replication delay");
  cfg.Add(&replHeartbeatTtl, "repl-heartbeat-ttl", "The max age for a heartbeat row, afterwhich it is considered invalid");
  cfg.Add(&showProcesslist, "show-processlist", "DEPRECATED");
  cfg.Add(&showStatus, "show-status", "Capture SHOW STATUS?");
  cfg.Add(&showVariables, "show-variables", "How frequently to capture SHOW VARIABLES");
  cfg.Add(&showSlave, "show-slave", "How frequently to capture SHOW SLAVE STATUS");
  cfg.Add(&showInnodbStatus, "show-innodb-status", "How frequently to capture SHOW INNODB STATUS");
  cfg.Add(&showOpenTables, "show-open-tables", "How frequently to SHOW OPEN TABLES");
  cfg.Add(&maxOpenTables, "max-open-tables",
          "Max number of open tables. Above this number, the open tables tracking feature is disabled.");
  cfg.Add(&maxOpenTablesLeeway, "max-open-tables-leeway",
          "Deviation from max-open-tables that triggers turning the feature on-off (prevents intermittence)");
  cfg.Add(&enableExplains, "enable-explains", "Enable EXPLAINs of sample queries");
  cfg.Add(&allowExplainSubquery, "allow-explain-subquery", "Allow EXPLAINs of sample queries containing subqueries");
  // This option and enable-perf-schema are registered independently of each other. Their conflict
  // can be seen only when all sources have been read, and methodFromOptions is where it is
  // detected.
  cfg.Add(&slowLogSource, "slow-log-source",
          "Off-host mode, using Slow Log. Options are 'local' and 'aws'. 'local' will look up the local slow log "
          "path, 'aws' will attempt to use RDS. If neither, slow log monitoring is disabled.");
  cfg.Add(&enablePerfSchema, "enable-perf-schema", "Off-host mode, using PERFORMANCE_SCHEMA");
  cfg.Add(&perfSchemaMethod, "perf-schema-method", "P_S method used for Query Metrics");
  cfg.Add(&trackOffhostPrepStmt, "track-offhost-prep-stmt", "Track prepared statements in off-host mode");
  cfg.Add(&enablePsAltSamples, "enable-ps-alt-samples",
          "WILL BE REMOVED. Allow sampling from P_S.events_statements_history");
  cfg.Add(&forceOffhostDigests, "force-offhost-digests",
          "In PS off-host mode, tries to enable the required consumer for Query Digests. WARNING: issues an UPDATE "
          "P_S.setup_consumers");
  cfg.Add(&forceOffhostSamples, "force-offhost-samples",
          "In PS off-host mode, tries to enable the required consumers for Query Samples. WARNING: issues an UPDATE "
          "P_S.setup_consumers");
  cfg.Add(&enableCloudwatch, "enable-cloudwatch", "Enable AWS CloudWatch metrics for RDS hosts");
  cfg.Add(&maxDbConns, "max-db-conns", "Maximum number of concurrent DB connections");
  cfg.Add(&enableTableSizes, "enable-table-sizes", "Enables reading metrics from Information_schema.TABLES");
  cfg.Add(&enableRowMetrics, "enable-row-metrics",
          "Enables reading row access metrics from Information_schema.TABLE_STATISTICS");
  cfg.Add(&getTableInterval, "get-table-interval", "DEPRECATED");
  cfg.Add(&maxSubbatchSize, "max-subbatch-size", "Sets the maximum number of tables to query at once for table sizes");
  cfg.Add(&tgtSizeMetricsInterval, "tgt-size-metrics-interval",
          "Sets the target refresh time for table/schema metrics. It won't be faster than what max-subbatch-size "
          "allows");
  cfg.Add(&initialTimeAbort, "initial-time-abort", "DEPRECATED");
  cfg.Add(&errorLimit, "error-limit", "Maximum number of errors in a cycle before aborting size polling");
  cfg.Add(&cacheClearCycles, "cache-clear-cycles",
          "Number of cycles before clearing cache of schemas associated with a table name");
  cfg.Add(&timeAbort, "time-abort", "Maximum time for retrieval of size metrics before aborting");
  cfg.Add(&schemaBlacklist, "schema-blacklist", "Comma separated list of schema names to avoid polling for size metrics");
  cfg.Add(&maxDbConnsThreshold, "max-db-conns-threshold",
          "Percent threshold for db connections event detector. Defaults to 95");
  cfg.Add(&restartMinUptimeDecrease, "restart-min-uptime-decrease",
          "Minimum number of seconds that uptime can decrease until we detect a restart event. 0 disables detector.");
  cfg.Add(&failoverMinUptimeIncrease, "failover-min-uptime-increase",
          "Minimum number of seconds that uptime can increase until we detect a failover event. 0 disables detector.");
  cfg.Add(&disablePileupDetector, "disable-pileup-detector", "Disable pile-up fault detector");
  cfg.Add(&processlistQuery, "processlist-query",
          "The query method for reading the MySQL Processlist: processlist (SHOW FULL PROCESSLIST), "
          "information_schema, performance_schema or disable. Use 'auto' to let agent choose (default)");
  cfg.Add(&processlistDigestObfuscation, "processlist-digest-obfuscation",
          "The digest obfuscation method used to prevent plaintext leaks from processlist: 'none' no obfuscation, "
          "'checksum' only sends Query IDs, 'auto' (default) uses heuristics to switch between 'none' and 'checksum' "
          "on a digest-by-digest basis");
  cfg.Add(&enablePlistLockDetector, "enable-plist-lock-detector",
          "Enable processlist metrics about queries belonging to a transaction that is blocking others");
  cfg.Add(&enablePlistWaitsDetector, "enable-plist-waits-detector", "Enable processlist metrics about query wait stats");
  cfg.Add(&enableMutexMetrics, "enable-mutex-metrics", "Enable mutex metrics for wait/synch/mutex/ instruments");
  cfg.Add(&enableIndexSizes, "enable-index-sizes", "DEPRECATED");
  cfg.Add(&getIndexInterval, "get-index-interval", "DEPRECATED");
  cfg.Add(&indexErrorLimit, "index-error-limit", "DEPRECATED");
  cfg.Add(&indexTimeAbort, "index-time-abort", "DEPRECATED");
  cfg.Add(&customDsnAttributes, "custom-dsn-attributes",
          "Pipe separated list of DSN attributes to add/override as attr=value");
  cfg.Add(&longRunningEventThreshold, "long-running-event-threshold",
          "Time threshold for triggering events on long running queries. Defaults to 0 which means disabled");
  cfg.Add(&enableCloudTags, "enable-cloud-tags", "Enable fetching tags from AWS automatically");
  cfg.Add(&cloudTagsInterval, "cloud-tags-interval",
          "Synchronization time interval before triggering another tag fetching");
  cfg.Add(&maxSchemaTags, "max-schema-tags",
          "Maximum number of schema names to use as host tags; feature is disabled if number of matching schemas "
          "exceeds this value");
  // The digester options from here to trigger-flags need makeDigestOptions to have run first,
  // since that is where the valued choices get their texts and defaults.
  cfg.Add(&truncateMultiStatements, "truncate-multi-statements", "When digesting, keep only the first statement");
  cfg.Add(&stripSelectColumns, "strip-select-columns", "When digesting, strip columns from SELECT [SELECT..FROM]");
  cfg.Add(&stripUpdateColumns, "strip-update-columns", "When digesting, strip columns from UPDATE [SET..WHERE]");
  cfg.Add(&stripInsertColumns, "strip-insert-columns", "When digesting, strip columns from INSERT");
  cfg.Add(&stripCase, "strip-case", "When digesting, remove CASE..END content");
  cfg.Add(&digestTags, "digest-tags", "Whether to digest tag components");
  cfg.Add(&collapseSelectTables, "collapse-select-tables",
          "When digesting, collapse tables referenced in SELECT statements [SELECT..FROM]");
  cfg.Add(&collapseTablesRegexpSelect, "collapse-tables-regexp-select",
          "When digesting, collapse tables from SELECT when query matches regexp");
  cfg.Add(&collapseWhereConditions, "collapse-where-conditions",
          "When digesting, collapse the conditions referenced in the WHERE clause of statements");
  cfg.Add(&collapseWhereCondRegexp, "collapse-where-cond-regexp",
          "When digesting, collapse the conditions referenced in the WHERE clause when query matches regexp");
  cfg.Add(&digestFlagTriggers, "digest-flag-triggers",
          "A comma-delimited list of strings to search for when digesting queries. If a match is found, apply the "
          "flags specified by the --trigger-flags option.");
  cfg.Add(&triggerFlags, "trigger-flags",
          "Specify whether to collapse columns, tables, or both when a digest trigger is matched.");
  cfg.Add(&enableGcp, "enable-gcp", "Enable GCP metrics");
  cfg.Add(&gcpAcctCredentialsFile, "gcp-acct-credentials-file", "Fully qualified filename for GCP credentials");
  cfg.Add(&maxIdleTransactionThreshold, "max-idle-transaction-threshold",
          "Maximum idle transaction time to start reporting transaction metrics. Defaults to 10 seconds");
}

// Two options give four cases. With slow-log-source at "disabled", the result is onHost, or the
// perf-schema-method choice if enable-perf-schema is set. With "local" or "aws" it is slowLog, or
// an error if enable-perf-schema is set too. So "aws" alone gives slowLog, and perf-schema-method
// without enable-perf-schema is ignored.
base::Result<queryMetricsMethodType> methodFromOptions() {
  if (slowLogSource.Is("disabled")) {
    if (enablePerfSchema) return static_cast<queryMetricsMethodType>(perfSchemaMethod.Int());
    return queryMetricsMethodType::onHost;
  }
  if (enablePerfSchema) return base::Error("Off-host mode: both PS and Slow-log enabled");
  return queryMetricsMethodType::slowLog;
}

uint32_t flagWordFromOptions() {
  uint32_t word = 0;
  // The list holds pointers, so the choices are read in place and not copied. A new digester
  // choice has to be added here as well, or its bits never reach the flag word. The order does not
  // matter, because the bits are ORed together.
  for (const config::StringChoose* c : {&stripSelectColumns, &stripUpdateColumns, &stripInsertColumns, &digestTags,
                                        &collapseSelectTables, &collapseWhereConditions, &truncateMultiStatements,
                                        &stripCase}) {
    word |= static_cast<uint32_t>(c->Int());
  }
  // The sense is inverted: the bit is set when the option is off. With all eight choices at their
  // default of 0, the result is 0x8000 | 0x2 = 0x8002, or just 0x2 when digest-hex-in-object-names
  // is on.
  if (!dbagent::digestHexInObjectNames) word |= digest::kSpareHex;
  return word | digest::kMysql;
}

void applyOptions() {
  queryMetricsMethod = selectQueryMetricsMethod();
  log::Printf("Query Metrics method: %s", String(queryMetricsMethod));
  correctEnableExplains();
  setDigestFlagTriggers();
  setDigestRegexps();
  // Stored after the fatal checks, so a process that gets this far has a valid method and any
  // given expressions have compiled.
  proto::mysql::SetFlagWord(flagWordFromOptions());
}

void configInit() {
  config::Config& cfg = config::Global();
  setIdentity(cfg);
  // Comes before registerOptions, which hands these objects to the registry, and before any source
  // is read, because it overwrites them.
  makeDigestOptions();
  cfg.Init();
  // The agent's options have to be known before metricagent::ConfigInit reads the option sources;
  // registered later, they would miss the values given there.
  registerOptions(cfg);
  metricagent::ConfigInit();
  applyOptions();
}

// Restores the variables only. Triggers, expressions and the flag word that an earlier
// applyOptions passed to the digester stay in force, so a test that depends on them has to set
// them again.
void ResetOptionsForTest() {
  (void)startValuesSet;
  setStartValues();
  makeDigestOptions();
}

}  // namespace zq::agents::zq_mysql_metrics
