// The query side of a database agent: its options and the settings that
// the query-side tasks read. Each option lives in one variable of this
// namespace named after the option in lower camel case (`max-sample-slots`
// is maxSampleSlots); `tag-delimiters` is the digester's own
// `core::digest::TagDelimiters()`.
//
//   dbagent::agentName = "zq_mysql_metrics";   // by the agent core, first
//   dbagent::hostType = "mysql";
//   ... metricagent::ConfigInit() calls dbagent::ConfigInit(config::Global()) ...
//   if (dbagent::dryRun) ...
//
// Written on the start-up thread before any task starts; read-only after,
// except `disable-tagging`, which the query metrics may turn on while other
// tasks run: once tasks run, read and set it through TaggingDisabled and
// DisableTagging only.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "config/config.h"
#include "config/value.h"

namespace zq::agents::dbagent {

// Registers the query-side options, reads every option source, handles
// help-secret and license, sets the log level and insists on a host id.
// Returns only when the process is to go on.
void ConfigInit(config::Config& cfg);

// The two halves of ConfigInit around the reading of the option sources:
// hides and registers the options; then handles help-secret (before
// license), license, the log level and the host id check. Apart for tests.
void RegisterOptions(config::Config& cfg);
void AfterParse(config::Config& cfg);

// The program's usage terms with the notices of the libraries it is built
// from, as `license` prints them (without the final line end).
const std::string& LicenseText();

// For tests: the list options and the tag sets back to their defaults, the
// tag delimiters "= ". The typed options take their defaults again when
// they are registered.
void ResetForTest();

// `disable-tagging`, atomically; turning it on lasts for the process.
bool TaggingDisabled();
void DisableTagging();

extern bool license;
extern bool helpSecret;
extern int64_t logLevel;
extern bool disableTagging;
extern bool disableDbMetrics;
extern bool disableUserMetrics;
extern bool disableCallerMetrics;
extern uint64_t hostId;
extern bool digestMetrics;
extern bool digestHexInObjectNames;
extern config::StringSlice digestStopwords;
extern int64_t maxSampleSlots;
extern int64_t maxTagSlots;
extern config::StringSlice tagDenylist;  // also set by tag-blacklist
extern config::StringSlice tagAllowlist;
extern bool enableQueryTags;
extern bool dryRun;
extern double maxAvgDigestRate;
extern double sampleInterval;         // seconds
extern double sampleMinFamilyTime;    // seconds
extern int64_t sampleRateLimit;
extern int64_t maxSampleLength;           // clamped by the framework start-up
extern int64_t maxImportantSampleLength;  // clamped by the framework start-up
extern std::string queryLog;

// The agent name after "agents." in query self-metric names, and the
// framework host type ("%t" in the credentials path, error metric names).
// Set by the agent core before anything else.
extern std::string agentName;
extern std::string hostType;

// Tag keys the query-tag upload keeps and drops; filled by the framework
// start-up from tag-allowlist and tag-denylist.
extern std::set<std::string> queryTagAllowSet;
extern std::set<std::string> queryTagDenySet;

}  // namespace zq::agents::dbagent
