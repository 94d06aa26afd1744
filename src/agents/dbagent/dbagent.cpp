/*
 * Holds the variables behind the query-side options and fills them at start-up. ConfigInit ties
 * the options to their variables, reads the option sources and then acts on the result: the two
 * print-and-exit options first, then the log level, and the host id check last. Other code reads
 * the variables directly, so registration and parsing must be over before it starts. The tagging
 * switch has atomic accessors because it may change later.
 */
#include "agents/dbagent/dbagent.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "base/task.h"
#include "base/text.h"
#include "core/digest/settings.h"
#include "log/log.h"

namespace zq::agents::dbagent {

// A default given here holds until RegisterOptions runs; the typed registrations carry their own
// default, so change both together.
bool license = false;
bool helpSecret = false;
int64_t logLevel = 4;
bool disableTagging = false;
bool disableDbMetrics = false;
bool disableUserMetrics = false;
bool disableCallerMetrics = false;
uint64_t hostId = 0;
bool digestMetrics = true;
bool digestHexInObjectNames = true;
config::StringSlice digestStopwords;
int64_t maxSampleSlots = 7500;
int64_t maxTagSlots = 1000000;
// The list options are registered without a default, so this initial value is the default, and
// ResetForTest has to repeat it.
config::StringSlice tagDenylist({"uuid"});
config::StringSlice tagAllowlist;
bool enableQueryTags = true;
bool dryRun = false;
double maxAvgDigestRate = 10;
double sampleInterval = 360;
double sampleMinFamilyTime = 1;
int64_t sampleRateLimit = 120;
int64_t maxSampleLength = 4096;
int64_t maxImportantSampleLength = 16384;
std::string queryLog;

std::string agentName;
std::string hostType;

std::set<std::string> queryTagAllowSet;
std::set<std::string> queryTagDenySet;

namespace {

// Accepted for old configurations; nothing reads them.
bool enableCardinalityMetrics = false;
int64_t maxCardinalitySlots = 0;

void WriteStdout(const std::string& text) {
  // Written by length, so a percent sign in the text has no effect; flushed because the caller
  // ends the process right after.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// The variable stays a plain bool so that BoolVar can take its address; atomic_ref makes the
// shared access atomic. Relaxed order is enough for a flag that publishes no other data.
bool TaggingDisabled() { return std::atomic_ref<bool>(disableTagging).load(std::memory_order_relaxed); }
void DisableTagging() { std::atomic_ref<bool>(disableTagging).store(true, std::memory_order_relaxed); }

// Binds variables of the whole process, so two Config objects registered here write to the same
// ones.
void RegisterOptions(config::Config& cfg) {
  // Hidden names still parse; they are only left out of the ordinary help: 11 of the 28 options,
  // which leaves 17.
  cfg.Hide({"license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
            "disable-caller-metrics", "digest-stopwords", "enable-cardinality-metrics", "max-cardinality-slots",
            "dry-run", "tag-blacklist"});

  cfg.BoolVar(&license, "license", false, "Print the usage terms of this program");
  cfg.BoolVar(&helpSecret, "help-secret", false, "Print all configuration options");
  cfg.IntVar(&logLevel, "log-level", 4,
             base::Sprintf("Logging level (%s, %s, ... %s)", log::String(log::kDisabled), log::String(log::kFatal),
                           log::String(log::kDebug)));
  cfg.BoolVar(&disableTagging, "disable-tagging", false, "Disable query comment tagging feature");
  cfg.BoolVar(&disableDbMetrics, "disable-db-metrics", false, "Disable per-DB metrics for queries");
  cfg.BoolVar(&disableUserMetrics, "disable-user-metrics", false, "Disable per-user metrics for queries");
  cfg.BoolVar(&disableCallerMetrics, "disable-caller-metrics", false, "Disable per-host metrics for queries");
  // 0 doubles as "not given": AfterParse refuses it even when it was passed explicitly.
  cfg.UintVar(&hostId, "host-id", 0, "Perform work related to this host ID");
  cfg.BoolVar(&digestMetrics, "digest-metrics", true,
              "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.BoolVar(&digestHexInObjectNames, "digest-hex-in-object-names", true,
              "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(&digestStopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation");
  cfg.IntVar(&maxSampleSlots, "max-sample-slots", 7500, "Max number of families to simultaneously keep sample data for");
  cfg.Add(&core::digest::TagDelimiters(), "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  cfg.IntVar(&maxTagSlots, "max-tag-slots", 1000000,
             "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Add(&tagDenylist, "tag-denylist", "List of comma separated tags to be ignored");
  // Same target as tag-denylist, so the old name replaces the default list just as the new one
  // does.
  cfg.Add(&tagDenylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(&tagAllowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.BoolVar(&enableQueryTags, "enable-query-tags", true, "Enable collecting and sending query tags to the API");
  cfg.BoolVar(&dryRun, "dry-run", false, "If enabled, writes to the API are muted");
  cfg.Float64Var(&maxAvgDigestRate, "max-avg-digest-rate", 10, "Maximum number of digests to send on average");
  cfg.BoolVar(&enableCardinalityMetrics, "enable-cardinality-metrics", false, "DEPRECATED");
  cfg.IntVar(&maxCardinalitySlots, "max-cardinality-slots", 0, "DEPRECATED");
  cfg.Float64Var(&sampleInterval, "sample-interval", 360, "Number of seconds between mandatory sampling (per family)");
  cfg.Float64Var(&sampleMinFamilyTime, "sample-min-family-time", 1,
                 "Minimum total family time in seconds to consider for sampling");
  cfg.IntVar(&sampleRateLimit, "sample-rate-limit", 120, "Minimum seconds between samples");
  cfg.IntVar(&maxSampleLength, "max-sample-length", 4096, "Max length [truncation] for queries to be sampled");
  cfg.IntVar(&maxImportantSampleLength, "max-important-sample-length", 16384,
             "Max length [truncation] for important queries to be sampled");
  cfg.StringVar(&queryLog, "query-log", "",
                "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
}

void ConfigInit(config::Config& cfg) {
  RegisterOptions(cfg);
  // An error tests as true here. Fatal ends the process, so AfterParse sees only values from a
  // successful parse.
  if (base::Error err = cfg.Parse()) log::Fatal(err);
  AfterParse(cfg);
}

void AfterParse(config::Config& cfg) {
  // Both printing options come before the host id check, so they work without a host-id.
  if (helpSecret) {
    cfg.Usage(true);
    base::ExitNow(0);
  }
  if (license) {
    WriteStdout(LicenseText() + "\n");
    base::ExitNow(0);
  }
  // Clamped while still 64 bits wide: 9 becomes 7 and -1 becomes 0, whereas narrowing first could
  // turn 4294967298 into 2. logLevel itself keeps the given value.
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(logLevel, 0, 7)));
  if (hostId == 0) log::Fatal("host-id flag required.");
}

void ResetForTest() {
  digestStopwords = config::StringSlice();
  tagDenylist = config::StringSlice({"uuid"});
  tagAllowlist = config::StringSlice();
  queryTagAllowSet.clear();
  queryTagDenySet.clear();
  (void)core::digest::TagDelimiters().Set("= ");
}

}  // namespace zq::agents::dbagent
