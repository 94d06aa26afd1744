/*
 * Binds the variables of the shared options to names, defaults and help texts in a config
 * registry. For most options the default stands twice, in the variable's initialiser and in its
 * registration call, and the two must agree; the two list options are registered without one, so
 * their initialisers are the only default. Options are hidden, marked sensitive and registered by
 * their text name, while other code reads the variables directly. No value is checked here, so
 * ranges and spellings are left to the code that uses them.
 */
#include "agents/metricagent/options.h"

#include "agents/metricagent/metricagent.h"
#include "base/text.h"

namespace zq::agents::metricagent {

using namespace std::chrono_literals;

std::string credentialsFile;
bool aggrBinProto = true;
int64_t sampleBatchSize = 0;
base::Duration faultDuration = 15s;
base::Duration faultInterlude = 2min;
double robustRate = 1;
base::Duration robustTimeout = 5s;
// Two candidates: a path below the run directory and a loopback TCP address. The placeholder stays
// literal until ConfigInit replaces it, so code that runs earlier sees "{RUNDIR}" itself.
config::StringSlice aggrUri({"{RUNDIR}/zq-aggregator/ipc.gob", "127.0.0.1:8034"});
std::string binding;
std::string proxyUri;
std::string apiUri = std::string(kDefaultApiUri);
bool overrideOsCerts = false;
bool skipCerts = false;
std::string apiToken;
int64_t queryObfuscation = 0;
int64_t maxDigestLength = 2048;
std::string logDir = "/var/log/kavrimot/";
std::string logType = "file";
int64_t logMaxSize = 50;
int64_t logMaxBackups = 5;
std::string profiling;
bool fetchConfig = true;
std::string lockDir = "/var/lock/kavrimot";
std::string pidDir = "/var/run";
std::string runDir = "/var/run/kavrimot";
base::Duration eventResendPeriod = 1h;
int64_t maxQuerySlots = 20000;
std::string stripColumnsRegexp;
std::string stripColumnsRegexpInsert;
std::string stripColumnsRegexpSelect;
std::string stripColumnsRegexpUpdate;
std::string digestProtectRegexp;
int64_t topTableLimit = 50;
int64_t topSchemaLimit = 50;
bool disableSampling = false;
bool dynSampleText = false;
std::string queryWhitelistPattern;
std::string queryBlacklistPattern;
bool disableSamplingText = false;
std::string securityGateway;
std::string queryCommentPattern;
std::string sampleTextWhitelist;
config::StringSlice hostTags;
std::string tagsSyncMode = "merge";

namespace {

// "zq-mysql-metrics" -> "zq-mysql-query": the sibling agent that binds.
std::string QueryAgentName(std::string name) {
  // Replaces the first "metrics" only; 7 is the length of that word. A name without it comes back
  // unchanged.
  const size_t at = name.find("metrics");
  if (at != std::string::npos) name.replace(at, 7, "query");
  return name;
}

}  // namespace

// The hidden options are named by plain strings, so an option renamed in RegisterOptions must be
// renamed here as well; the compiler does not tie the two together.
void HideOptions(config::Config& cfg) {
  cfg.Hide({"robust-rate", "robust-timeout", "fetch-config", "profiling", "pid-dir", "override-os-certs",
            "skip-certs", "sample-batch-size", "strip-columns-regexp", "strip-columns-regexp-insert",
            "strip-columns-regexp-select", "strip-columns-regexp-update", "security-gateway", "dry-run"});
}

// The registry gets the address of a variable with static storage, so the pointer stays valid for
// the whole run and a parsed value is visible to readers of the variable without a copy step.
void RegisterOptions(config::Config& cfg) {
  cfg.StringVar(&credentialsFile, "credentials-file", "",
                "JSON DB credentials file. If present, agent will use it instead of API. Supported placeholders: "
                "%h host number, %t host type");
  cfg.BoolVar(&aggrBinProto, "aggr-bin-proto", true, "Use the binary protocol when sending to zq-aggregator");
  cfg.IntVar(&sampleBatchSize, "sample-batch-size", 0, "DEPRECATED");
  cfg.DurationVar(&faultDuration, "fault-duration", 15s, "How long to gather extra data when there is a fault");
  cfg.DurationVar(&faultInterlude, "fault-interlude", 2min, "How long after a fault before triggering another");
  cfg.Float64Var(&robustRate, "robust-rate", 1, "Maximum permitted panics per second");
  cfg.DurationVar(&robustTimeout, "robust-timeout", 5s, "Maximum permitted time for exceeding --robust-rate");
  // Takes no default argument: the initialiser of aggrUri supplies it, and ResetOptionsForTest has
  // to put it back by hand.
  cfg.Add(&aggrUri, "aggr-uri", "The URI of the Kavrimot zq-aggregator agent");
  // The help text is built at this moment from cfg.Name, so the name must be set before
  // registration. For "zq-mysql-metrics" the text speaks of the bindings given to
  // "zq-mysql-query".
  cfg.StringVar(&binding, "binding", "", "The bindings given to " + QueryAgentName(cfg.Name) + " for this host");
  cfg.StringVar(&proxyUri, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
  cfg.StringVar(&apiUri, "api-uri", kDefaultApiUri, "The URI of the Kavrimot API");
  cfg.BoolVar(&overrideOsCerts, "override-os-certs", false,
              "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.BoolVar(&skipCerts, "skip-certs", false,
              "Make TLS accept any certificate presented by the server and any host name in that certificate");
  cfg.StringVar(&apiToken, "api-token", "", "The token to use for API communications");
  // Refers to the option by the same string as the call above; a rename must change both, or the
  // token loses its mark.
  cfg.Sensitive({"api-token"});
  cfg.IntVar(&queryObfuscation, "query-obfuscation", 0,
             base::Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  cfg.IntVar(&maxDigestLength, "max-digest-length", 2048, "Max length of query text to be digested (-1=infinite)");
  cfg.StringVar(&logDir, "log-dir", "/var/log/kavrimot/",
                "Directory where this program will write its log (for --log-type=file)");
  cfg.StringVar(&logType, "log-type", "file", "Output type for logging (file|syslog|stderr)");
  cfg.IntVar(&logMaxSize, "log-max-size", 50, "Max. size (in MB) for the log; zero to disable rotation");
  cfg.IntVar(&logMaxBackups, "log-max-backups", 5, "Max. number of logs to keep (0=infinite)");
  cfg.StringVar(&profiling, "profiling", "", "gperftools profiling: <type>/<interval>, e.g. cpu/30s");
  cfg.BoolVar(&fetchConfig, "fetch-config", true, "Fetch configuration from, and report it to, the API");
  cfg.StringVar(&lockDir, "lock-dir", "/var/lock/kavrimot", "Directory where this program will write its lock file");
  cfg.StringVar(&pidDir, "pid-dir", "/var/run", "Directory where this program will write its PID file");
  cfg.StringVar(&runDir, "run-dir", "/var/run/kavrimot", "Base run directory for Kavrimot's agents");
  cfg.DurationVar(&eventResendPeriod, "event-resend-period", 1h, "Duration to wait between resending common events");
  cfg.IntVar(&maxQuerySlots, "max-query-slots", 20000, "Max number of families to simultaneously track");
  // The four strip options are stored as text; compiling them is left to the code that digests
  // queries. The first covers the three statement kinds together, the next three one kind each.
  cfg.StringVar(&stripColumnsRegexp, "strip-columns-regexp", "",
                "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  cfg.StringVar(&stripColumnsRegexpInsert, "strip-columns-regexp-insert", "",
                "When digesting, strip columns from INSERT when query matches regexp");
  cfg.StringVar(&stripColumnsRegexpSelect, "strip-columns-regexp-select", "",
                "When digesting, strip columns from SELECT when query matches regexp");
  cfg.StringVar(&stripColumnsRegexpUpdate, "strip-columns-regexp-update", "",
                "When digesting, strip columns from UPDATE when query matches regexp");
  cfg.StringVar(&digestProtectRegexp, "digest-protect-regexp", "",
                "When digesting, protect literals that match the regexp");
  cfg.IntVar(&topTableLimit, "top-table-limit", 50, "Top-N limit for table/collection/column/index size metrics");
  cfg.IntVar(&topSchemaLimit, "top-schema-limit", 50, "Top-N limit for database/schema/keyspace size metrics");
  // Not final by itself: SamplingOff also asks the dynamic switch, and samples flow again while
  // that switch is on.
  cfg.BoolVar(&disableSampling, "disable-sampling", false, "Do not send samples of queries to Kavrimot when sent");
  // This is the permission only. The switch itself is the separate object behind DynSampleText(),
  // which the sample code reads; setting this option does not turn texts on.
  cfg.BoolVar(&dynSampleText, "dyn-sample-text", false,
              "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.StringVar(&queryWhitelistPattern, "query-whitelist-pattern", "",
                "Regular expression describing the queries that should be sampled. If not specified defaults to "
                "all queries. Operates independently of query-blacklist-pattern.");
  cfg.StringVar(&queryBlacklistPattern, "query-blacklist-pattern", "",
                "Regular expression describing the queries that should not be sampled. If not specified defaults "
                "to no queries. Operates independently of query-whitelist-pattern.");
  // Samples still go out with this set, but without their text and with the reason
  // "text-disabled". The dynamic switch or a whitelisted query ID brings the text back.
  cfg.BoolVar(&disableSamplingText, "disable-sampling-text", false, "Disable sending query text with samples");
  cfg.StringVar(&securityGateway, "security-gateway", "", "Security Gateway URI");
  // Three forms share one string: empty keeps the full statement, "*" keeps its comments whole,
  // anything else is an expression that picks a part of them.
  cfg.StringVar(&queryCommentPattern, "query-comment-pattern", "",
                "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp describing "
                "desired part of comment.");
  cfg.StringVar(&sampleTextWhitelist, "sample-text-whitelist", "",
                "A comma-separated list of query IDs to allow sample text for. Only applied if "
                "disable-sampling-text is set.");
  cfg.Add(&hostTags, "host-tags", "A comma-separated list of tags to be applied to the host.");
  // Stored as given; a word other than 'merge' or 'mirror' is not refused at registration.
  cfg.StringVar(&tagsSyncMode, "tags-sync-mode", "merge",
                "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the exact "
                "provided set.");
}

// Only the two options registered through Add are reset here, since registering them again brings
// no default along. The aggrUri list must repeat the initialiser at the top; change both together.
void ResetOptionsForTest() {
  aggrUri = config::StringSlice({"{RUNDIR}/zq-aggregator/ipc.gob", "127.0.0.1:8034"});
  hostTags = config::StringSlice();
}

}  // namespace zq::agents::metricagent
