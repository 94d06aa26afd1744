// The MySQL agent's own options, its query-metrics method and the digester
// settings derived from them.
//
//   configInit();                        // once, first thing of the entry
//   if (queryMetricsMethod == queryMetricsMethodType::onHost) ...
//   if (enableExplains) ...
//
// Each option lives in one variable of this namespace named after the option
// in lower camel case (`max-db-conns` is maxDbConns); the reading code uses
// them directly. The plain choices get their allowed texts and defaults when
// the program starts; the digester's valued choices, the trigger list, the
// two expressions and `perf-schema-method` are made by configInit.
//
// Everything here is written on the start-up thread before any task that
// reads it starts, and only read afterwards (the MySQL flag word, which the
// digest entry points read from any task, is stored atomically).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "config/config.h"
#include "config/value.h"

namespace zq::agents::zq_mysql_metrics {

// The registry's program name, and the agent name of self-metric names.
inline constexpr char kProgramName[] = "zq-mysql-metrics";
inline constexpr char kAgentName[] = "zq_mysql_metrics";
inline constexpr char kVersion[] = "1.8.432";
inline constexpr char kConfigFile[] = "/etc/kavrimot/zq-mysql-metrics.conf,/etc/kavrimot/global.conf";

// "#Built <time> with <compiler> for linux/<arch> at <revision>", fixed by the build.
const std::string& BuildVersion();

// Where the agent's query metrics come from, fixed at start.
enum class queryMetricsMethodType : int64_t {
  onHost = 1,           // the sibling query-capture agent
  slowLog = 2,          // the slow query log, local or from RDS
  psDigestSummary = 3,  // performance_schema digest summaries
  psHistoryLong = 4,    // performance_schema statement history
};
// "on-host", "slow-log", "P_S.digest_summary", "P_S.history_long"; any
// other value "unknown(<n>)".
std::string String(queryMetricsMethodType m);

extern queryMetricsMethodType queryMetricsMethod;

extern std::string mysqlMetricsUri;
extern std::string optimization;
extern base::Duration psSleepTime;
extern double psOthersTolerance;
extern bool psTruncateEventsSummary;
extern base::Duration processlistSleepTime;
extern bool replHeartbeat;  // after start-up only through the two functions below
extern std::string replHeartbeatTable;
extern base::Duration replHeartbeatTtl;
extern int64_t showProcesslist;
extern bool showStatus;
extern int64_t showVariables;     // seconds
extern int64_t showSlave;         // seconds
extern int64_t showInnodbStatus;  // seconds
extern int64_t showOpenTables;    // seconds
extern int64_t maxOpenTables;
extern int64_t maxOpenTablesLeeway;
extern bool enableExplains;  // turned off by configInit when sampling is off for good
extern config::StringChoose allowExplainSubquery;
extern config::StringChoose slowLogSource;
extern bool enablePerfSchema;
extern config::StringChoose perfSchemaMethod;  // valued: the method number
extern bool trackOffhostPrepStmt;
extern bool enablePsAltSamples;
extern bool forceOffhostDigests;
extern bool forceOffhostSamples;
extern config::StringChoose enableCloudwatch;
extern int64_t maxDbConns;
extern config::StringChoose enableTableSizes;
extern config::StringChoose enableRowMetrics;
extern base::Duration getTableInterval;
extern int64_t maxSubbatchSize;
extern base::Duration tgtSizeMetricsInterval;
extern base::Duration initialTimeAbort;
extern int64_t errorLimit;
extern int64_t cacheClearCycles;
extern base::Duration timeAbort;
extern std::string schemaBlacklist;
extern int64_t maxDbConnsThreshold;  // percent
extern uint64_t restartMinUptimeDecrease;   // seconds
extern uint64_t failoverMinUptimeIncrease;  // seconds
extern bool disablePileupDetector;
extern config::StringChoose processlistQuery;
extern config::StringChoose processlistDigestObfuscation;
extern config::StringChoose enablePlistLockDetector;
extern bool enablePlistWaitsDetector;
extern config::StringChoose enableMutexMetrics;
extern bool enableIndexSizes;
extern base::Duration getIndexInterval;
extern int64_t indexErrorLimit;
extern base::Duration indexTimeAbort;
extern std::string customDsnAttributes;
extern base::Duration longRunningEventThreshold;
extern bool enableCloudTags;
extern base::Duration cloudTagsInterval;
extern int64_t maxSchemaTags;
// The digester's valued choices: each text carries bits of the flag word.
extern config::StringChoose truncateMultiStatements;
extern config::StringChoose stripSelectColumns;
extern config::StringChoose stripUpdateColumns;
extern config::StringChoose stripInsertColumns;
extern config::StringChoose stripCase;
extern config::StringChoose digestTags;
extern config::StringChoose collapseSelectTables;
extern std::string collapseTablesRegexpSelect;
extern config::StringChoose collapseWhereConditions;
extern std::string collapseWhereCondRegexp;
extern config::StringSlice digestFlagTriggers;
extern config::StringChoose triggerFlags;
extern config::StringChoose enableGcp;
extern std::string gcpAcctCredentialsFile;
extern base::Duration maxIdleTransactionThreshold;

// The `repl-heartbeat` flag once tasks run: the status task reads it every
// second, the replication heartbeat turns it off (never on) when it stops
// reporting the delay. Both are atomic on the option's own variable.
inline bool ReplHeartbeatOn() { return std::atomic_ref<bool>(replHeartbeat).load(std::memory_order_acquire); }
inline void TurnOffReplHeartbeat() { std::atomic_ref<bool>(replHeartbeat).store(false, std::memory_order_release); }

// The option set-up: the registry's identity, the agent's options, the
// framework start-up (every option source, logging, lock, signals, the
// global ticker), then the query-metrics method, the enable-explains
// correction and the digester settings. Returns only when all of it
// succeeded; a bad value ends the process with a fatal line.
void configInit();

// The pieces of configInit, in its order, for the tests and for configInit.
// Fills the registry's identity fields.
void setIdentity(config::Config& cfg);
// Makes the digester's valued choices, the trigger list, the two expressions
// and perf-schema-method, each at its default.
void makeDigestOptions();
// Appends the 27 hidden names, then registers the 71 options in order.
void registerOptions(config::Config& cfg);
// What the options leave to derive once every source was read: the method
// (fatal when both performance_schema and a slow log are asked for), its log
// line, the enable-explains correction, the digester's triggers and
// expressions (fatal when one does not compile), and the MySQL flag word.
void applyOptions();

// The method the options select, or an error when they ask for both a slow
// log and performance_schema.
base::Result<queryMetricsMethodType> methodFromOptions();
// The OR of the digester choices' bits, 0x8000 unless digest-hex-in-object-names,
// and 0x2.
uint32_t flagWordFromOptions();

// For tests: every option of this file back to its value at program start,
// the digester options remade, the method unset.
void ResetOptionsForTest();

}  // namespace zq::agents::zq_mysql_metrics
