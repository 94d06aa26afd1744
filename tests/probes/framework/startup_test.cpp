// The framework start-up seen from outside: each case runs the framework
// probe and checks its exit status, what it wrote and the files it made.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/dbagent/dbagent.h"
#include "tests/fixtures/child.h"
#include "tests/fixtures/tempdir.h"

namespace zq::tests::probes {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
namespace fs = std::filesystem;

// The path of the probe program comes from the build as a macro. probe.cpp picks its scenario from
// FRAMEWORK_PROBE_MODE, and Probe below sets that variable.
const char kProbe[] = ZQ_FRAMEWORK_PROBE;
// A regular expression for the date and time that open a log line. It ends with a space, so the
// patterns below append the next field to it directly.
const char kStamp[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
// A service address that refuses at once: the check-ins fail fast.
const char kNoService[] = "-api-uri=http://127.0.0.1:1";

class Probe : public Child {
 public:
  explicit Probe(std::vector<std::string> args, std::string mode = "metric")
      : Child(kProbe, std::move(args), Options(std::move(mode))) {}

 private:
  // Static because it runs to build an argument of the base constructor, before the Probe object
  // exists.
  static ChildOptions Options(std::string mode) {
    ChildOptions o;
    // The probe sets its environment prefix to ZQ, so the ZQ_ entry is listed to keep settings in
    // the test's own environment from reaching its options. An inherited mode goes too, and the
    // next line sets the one the case asked for.
    o.drop_env = {"__ZQ_SUPERVISOR=", "ZQ_", "FRAMEWORK_PROBE_MODE="};
    o.env = {"FRAMEWORK_PROBE_MODE=" + mode};
    return o;
  }
};

struct Outcome {
  int status;
  std::string out, err;
};

// Waits for the end before collecting the output. No line is read beforehand, so the rest of
// standard output is all of it.
Outcome RunProbe(std::vector<std::string> args, std::string mode = "metric") {
  Probe p(std::move(args), std::move(mode));
  const int status = p.Wait();
  return {status, p.stdout_rest(), p.stderr_text()};
}

// A file that cannot be opened gives an empty string, not an error. A check that some text is
// absent would then pass too, so pair it with one for text that must be there.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Startup, InformationalOptionsEndWithStatusZero) {
  // Shown entries carry the two leading spaces of a help line, while notShown entries are bare
  // names, so a mention anywhere in the output counts. No case passes -host-id: these options must
  // be dealt with before the host id is demanded. In db mode a missing "returned" shows that
  // ConfigInit ended the process itself.
  struct Case {
    std::vector<std::string> args;
    std::string mode;
    std::vector<std::string> shown, notShown;
  } cases[] = {
      {{"-version"}, "metric", {"zq-mysql-metrics version 1.8.432\n"}, {}},
      {{"-help"}, "metric", {"  -api-token=", "  -tag-denylist=", "  -host-tags="}, {"-dry-run", "-tag-blacklist", "-robust-rate"}},
      {{"-help-secret"}, "metric", {"  -dry-run=", "  -tag-blacklist=", "  -robust-rate=", "  -security-gateway="}, {}},
      // The hidden help wins over the licence, and needs no host id.
      {{"-license", "-help-secret"}, "metric", {"  -dry-run="}, {"Terms of use"}},
      {{"-help-secret"}, "db", {"  -disable-tagging="}, {"returned"}},
  };
  for (const auto& c : cases) {
    Outcome r = RunProbe(c.args, c.mode);
    EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
    for (const auto& s : c.shown) EXPECT_THAT(r.out, HasSubstr(s)) << c.args[0];
    for (const auto& s : c.notShown) EXPECT_THAT(r.out, Not(HasSubstr(s))) << c.args[0];
  }
}

TEST(Startup, TheLicenceIsPrintedOnceWithOneLineEnd) {
  Outcome r = RunProbe({"-license"});
  EXPECT_EQ(r.status, 0);
  // Compares the whole output, so a second copy of the text or a doubled line end fails. The
  // expected text comes from the agent's own function and follows any change to it.
  EXPECT_EQ(r.out, agents::dbagent::LicenseText() + "\n");
}

TEST(Startup, BadInputEndsWithItsStatusAndMessage) {
  TempDir dir;
  // Shared by two cases. The one ending with 3 must stay ahead of the last one, which gets past
  // the token check and may create this directory.
  const std::string lockDir = dir.Join("lock");
  const std::string stamp = kStamp;
  struct Case {
    std::vector<std::string> args;
    std::string mode;
    int status;
    std::string err;  // a regular expression for all of standard error
  } cases[] = {
      {{}, "db", 1, stamp + "\\[FATAL\\] pid\\[[0-9]+\\] host-id flag required\\.\n"},
      {{}, "metric", 1, stamp + "\\[FATAL\\] pid\\[[0-9]+\\] host-id flag required\\.\n"},
      {{"-host-id=42"}, "noname", 125, stamp + "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: Config not set (.|\n)*"},
      {{"-host-id=42", "-lock-dir=" + lockDir}, "metric", 3,
       stamp + "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required\\.\n"},
      {{"-host-id=42", "-tag-delimiters=abc"}, "metric", 1,
       stamp + "\\[FATAL\\] pid\\[[0-9]+\\] invalid value \"abc\" for flag -tag-delimiters: too many delimiters provided\n"},
      {{"-host-id=42", "-api-token=tok", "-fetch-config=false", kNoService, "-proxy-uri=ftp://proxy:21"}, "metric", 4,
       stamp + "\\[FATAL\\] pid\\[[0-9]+\\] bad proxy: unknown scheme ftp\n"},
      {{"-host-id=42", "-api-token=tok", "-fetch-config=false", kNoService, "-log-type=Syslog"}, "metric", 1,
       stamp + "\\[FATAL\\] pid\\[[0-9]+\\] illegal value for --log-type:Syslog\n"},
      {{"-host-id=42", "-api-token=tok", "-fetch-config=false", kNoService, "-log-type=stderr",
        "-lock-dir=" + lockDir, "-tags-sync-mode=both"},
       "metric", 1, stamp + "\\[FATAL\\] pid\\[[0-9]+\\] Illegal value for --tags-sync-mode: \"both\"\n"},
  };
  for (const auto& c : cases) {
    Outcome r = RunProbe(c.args, c.mode);
    // Labels a failure with the option under test, which stands last. Calling back() on the empty
    // argument lists of the first two cases would be undefined.
    const std::string last = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(r.status, c.status) << last;
    EXPECT_THAT(r.err, MatchesRegex(c.err)) << last;
    // A bare "tok" also occurs in "api-token flag required.", so the search is for the token value
    // at the end of a line.
    EXPECT_THAT(r.err, Not(HasSubstr("tok\n"))) << last;
    if (c.status == 3) {
      EXPECT_FALSE(fs::exists(lockDir)) << "the lock comes after the token check";
    }
  }
}

// One instance on host 42 with its files in a temporary directory.
class Instance : public testing::Test {
 protected:
  // The log directory is made in advance, while the lock directory is left to the probe.
  Instance() { fs::create_directories(dir.Join("log")); }

  // Extra options go after the seven common ones. Two calls within a test name the same
  // directories and host, which is what makes two probes compete for one lock. The token is
  // distinctive so that a leak into a log can be searched for.
  std::vector<std::string> Args(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-host-id=42",
                                  "-api-token=tok-3f9a1c7e",
                                  "-fetch-config=false",
                                  kNoService,
                                  "-log-dir=" + dir.Join("log"),
                                  "-lock-dir=" + dir.Join("lock"),
                                  "-run-dir=" + dir.Join("run")};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  TempDir dir;
};

TEST_F(Instance, LogAndLockAreNamedAfterProgramAndHostAndASecondInstanceEndsWithFive) {
  Probe first(Args());
  // The probe prints this after ConfigInit has returned, so the lock and log files can be checked
  // from here on.
  ASSERT_EQ(first.ReadLine(), "ready\n");
  // Every thread, those started before the pinning and after it, on one processor.
  const std::string pinning = first.ReadLine();
  // Holds iterators into pinning, which therefore has to be a named string that outlives the
  // checks on m.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(pinning, m, std::regex("threads ([0-9]+) pinned ([0-9]+)\n"))) << pinning;
  // With four threads or more, the equality below says something about threads other than the main
  // one.
  EXPECT_GT(std::stoi(m[1]), 3);
  EXPECT_EQ(m[1], m[2]);
  EXPECT_TRUE(fs::exists(dir.Join("lock/zq-mysql-metrics_42")));
  const std::string log = ReadFile(dir.Join("log/zq-mysql-metrics_42.log"));
  EXPECT_THAT(log, HasSubstr("] pid[") );
  EXPECT_THAT(log, HasSubstr("zq-mysql-metrics version 1.8.432 on host 42 starting (binding ), sending to "
                             "[{RUNDIR}/zq-aggregator/ipc.gob 127.0.0.1:8034] and http://127.0.0.1:1\n"));
  EXPECT_THAT(log, Not(HasSubstr("tok-3f9a1c7e")));

  // Logging to standard error puts any stray log line where the exact comparison below would catch
  // it.
  Outcome second = RunProbe(Args({"-log-type=stderr"}));
  EXPECT_EQ(second.status, 5);
  EXPECT_EQ(second.err, "another instance appears to be running\n");

  // The first probe keeps the lock until its standard input ends, so the second run has to come
  // before this wait.
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(Instance, SignalFiftyOneBeforeTheFeaturesExistTurnsOnlyTheSwitch) {
  Probe p(Args({"-log-type=stderr", "-dyn-sample-text=true"}));
  ASSERT_EQ(p.ReadLine(), "ready\n");
  p.Signal(51);
  // Lets the probe handle 51 before 50 is sent. Of two pending real-time signals the lower number
  // is delivered first, so without the pause the reset could overtake the switch.
  std::this_thread::sleep_for(300ms);
  p.Signal(50);
  std::this_thread::sleep_for(300ms);
  // An unhandled real-time signal would kill the process, so status 0 also shows that both were
  // handled.
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.stderr_text(), HasSubstr("] Enabling dyn sample text\n"));
  EXPECT_THAT(p.stderr_text(), HasSubstr("] Resetting dyn sample text\n"));
}

TEST_F(Instance, ATerminateSignalEndsItThroughTheExitCallback) {
  // In this mode the end of standard input does not end the probe, so status 0 has to come from
  // the signal shutdown.
  Probe p(Args({"-log-type=stderr"}), "forever");
  ASSERT_EQ(p.ReadLine(), "ready\n");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_LT(p.since_signal(), 5500ms);
  EXPECT_THAT(p.stderr_text(), HasSubstr("zq-mysql-metrics version 1.8.432 exiting on terminated"));
  EXPECT_THAT(p.stderr_text(), HasSubstr("[extra:clean]"));
  EXPECT_THAT(p.stderr_text(), Not(HasSubstr("tok-3f9a1c7e")));
}

TEST(SignificantChange, TwoAtOnceExitZeroAfterFiveSecondsWithOneLine) {
  // Needs no options, since this mode branches off before any ConfigInit and its host id check.
  Probe p({}, "significant");
  const int status = p.Wait();
  EXPECT_EQ(status, 0);
  EXPECT_GE(p.elapsed(), 5s);
  // Two five-second delays one after the other would take ten seconds and break this limit.
  EXPECT_LT(p.elapsed(), 8s);
  EXPECT_EQ(p.stdout_rest(), "second\n");  // the second subscription replaced the first; the crash changes nothing
  const std::string err = p.stderr_text();
  size_t lines = 0;
  for (size_t at = err.find("restarting agent due to significant change: "); at != std::string::npos;
       at = err.find("restarting agent due to significant change: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
  // Matches all of standard error. Either task may win the race, so both reasons are accepted.
  EXPECT_THAT(err, MatchesRegex(std::string(kStamp) +
                                "\\[INFO\\] pid\\[[0-9]+\\] restarting agent due to significant change: "
                                "(read_only|log_bin) state changed\n"));
}

}  // namespace
}  // namespace zq::tests::probes
