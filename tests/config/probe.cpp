// A small program over the process registry, run by the tests as a child
// process: it declares a few options of every kind, parses its own command
// line, environment and files, and prints each option as
// "name<TAB>value<TAB>source". A parse error goes to standard error with
// exit status 1. The informational options end it inside Parse.
#include <cstdio>
#include <string>

#include "config/config.h"
#include "core/version/version.h"

namespace {

// A value object of the program's own: two delimiter bytes, padded with a blank.
struct Delimiters {
  std::string pair = "= ";
  // Takes at most two bytes and fills the rest with blanks: "=" becomes "= ", and an empty text
  // becomes two blanks. A longer text such as "abc" is refused before pair is touched, so the
  // earlier value stays. The error text ends up in the message that Parse returns.
  zq::base::Error Set(std::string_view text) {
    if (text.size() > 2) return zq::base::Error("too many delimiters provided");
    pair = std::string(text);
    while (pair.size() < 2) pair += ' ';
    return {};
  }
  std::string String() const { return pair; }
};

// The initial values here matter: Add is given no default, so an option declared that way reports
// the value its variable holds at that moment. BoolVar, IntVar and the other Var calls in main
// repeat the default as an argument, and the two should be kept equal.
bool dry_run = false;
bool show_status = true;
int64_t max_db_conns = 10;
int64_t log_level = 4;
int32_t top_limit = 50;
uint64_t host_id = 0;
double sample_interval = 360;
double max_tag_rate = 1000000;
// Listed as "1e-05", the short form of this number, which the tests compare literally.
double tolerance = 0.00001;
std::string api_token;
std::string log_dir = "/var/log/kavrimot/";
std::string comment_pattern;
zq::base::Duration fault_duration = std::chrono::seconds(15);
zq::base::Duration resend = std::chrono::hours(1);
zq::base::Duration idle{0};
zq::config::StringChoose cloudwatch = zq::config::NewStringChoose("auto", {"false", "true"});
zq::config::StringChoose truncate_multi = zq::config::NewStringChooseMap("false", {{"false", 0}, {"always", 0x20000}});
zq::config::StringSlice deny({"uuid"});
zq::config::StringSlice aggr({"{RUNDIR}/zq-aggregator/ipc.gob", "127.0.0.1:8034"});
// Choosing "quiet" sets log-level to 2 and dry-run to true. Both are then listed with the source
// of the profile option itself, so "-profile quiet" yields "cmdline" for all three.
zq::config::Bundle profile({{"quiet", {"log-level=2", "dry-run"}}});
zq::core::version::Version min_version = zq::core::version::Version::Must("5.6.0");
Delimiters delimiters;
std::string exactly;  // its help head is exactly 30 characters
std::string one_more;  // 31

}  // namespace

int main() {
  zq::config::Config& cfg = zq::config::Global();
  cfg.Name = "zq-probe";
  cfg.Version = zq::core::version::Version::Must("1.8.432");
  cfg.Synopsis = "Kavrimot's option probe.\nSee --license for the terms governing your usage of this program.";
  // Two candidates separated by a comma. Their absence is no error and the probe goes on with its
  // defaults, whereas a missing file named with -config-file makes Parse fail.
  cfg.ConfigFile = "/nonexistent/kavrimot/zq-probe.conf,/nonexistent/kavrimot/global.conf";
  // An option's variable is the prefix, an underscore and the name with its dashes turned into
  // underscores: max-db-conns is read from ZQ_MAX_DB_CONNS. Letter case is not significant, as
  // ZQ_Host_Id also sets host-id.
  cfg.EnvPrefix = "ZQ";
  cfg.BuildVersion = "#Built 2024-01-02T03:04:05Z with g++ 12.2.0 for linux/amd64 at "
                     "0123456789abcdef0123456789abcdef01234567";
  cfg.Init();
  // Hides names that are not declared yet, one of them twice, while tag-blacklist below is hidden
  // after its Add. Both orders are thus exercised.
  cfg.Hide({"dry-run", "profile", "dry-run"});

  cfg.Add(&dry_run, "dry-run", "If enabled, writes to the API are muted");
  cfg.BoolVar(&show_status, "show-status", true, "Capture SHOW STATUS?");
  cfg.Add(&max_db_conns, "max-db-conns", "Maximum number of concurrent DB connections");
  cfg.IntVar(&log_level, "log-level", 4, "Logging level (DISABLED, FATAL, ... DEBUG)");
  cfg.Add(&top_limit, "top-table-limit", "Top-N limit for table/collection/column/index size metrics");
  cfg.UintVar(&host_id, "host-id", 0, "Perform work related to this host ID");
  cfg.Add(&sample_interval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  cfg.Float64Var(&max_tag_rate, "max-tag-rate", 1000000, "Most tags per second");
  cfg.Add(&tolerance, "tolerance", "A small fraction");
  cfg.Add(&api_token, "api-token", "The token to use for API communications");
  // Marks the option so that help and listing show "<sensitive>" in place of the value, even while
  // the token is empty.
  cfg.Sensitive({"api-token"});
  cfg.StringVar(&log_dir, "log-dir", "/var/log/kavrimot/",
                "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&comment_pattern, "query-comment-pattern",
          "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp describing "
          "desired part of comment.");
  cfg.Add(&fault_duration, "fault-duration", "How long to gather extra data when there is a fault");
  cfg.DurationVar(&resend, "event-resend-period", std::chrono::hours(1), "Duration to wait between resending common events");
  cfg.Add(&idle, "max-idle-transaction-threshold", "Maximum idle transaction time");
  cfg.Add(&cloudwatch, "enable-cloudwatch", "Enable AWS CloudWatch metrics for RDS hosts");
  cfg.Add(&truncate_multi, "truncate-multi-statements", "When digesting, keep only the first statement");
  cfg.Add(&deny, "tag-denylist", "List of comma separated tags to be ignored");
  // A second name for the same list: both options write to deny, so a value given under either
  // name lands in one variable.
  cfg.Add(&deny, "tag-blacklist", "DEPRECATED");
  cfg.Hide({"tag-blacklist"});
  cfg.Add(&aggr, "aggr-uri", "The URI of the Kavrimot zq-aggregator agent");
  cfg.Add(&profile, "profile", "A preset of options");
  cfg.Add(&min_version, "min-server-version", "Oldest server version to explain for");
  cfg.Add(&delimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  cfg.Add(&exactly, "fits-in-thirty-columns-x", "Usage on the same line");
  cfg.Add(&one_more, "one-past-thirty-columns-x", "Usage on the next line");

  // Nothing has been printed to standard output by now, so a failed parse leaves that stream empty
  // and the tests can compare it with "".
  zq::base::Error err = cfg.Parse();
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  // Every option goes on one line of three tab-separated fields. The source is empty for an option
  // still at its default, so such a line ends in a tab, and the test's parser relies on both tabs
  // being there.
  for (const auto& [name, o] : cfg.CurrentConfig()) {
    std::printf("%s\t%s\t%s\n", name.c_str(), o.Sensitive ? "<sensitive>" : o.Value.c_str(), o.Source.c_str());
  }
  return 0;
}
