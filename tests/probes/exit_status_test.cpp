// The exit statuses of the log, the fatal exits and the single-instance lock,
// seen from outside: each case runs the probe program and checks its status
// and what it wrote to standard error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/fixtures/tempdir.h"
#include "tests/fixtures/child.h"


namespace zq::tests::probes {
namespace {

using namespace std::chrono_literals;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::MatchesRegex;
namespace fs = std::filesystem;

const char kProbe[] = ZQ_PROBE;

using ProbeOptions = tests::ChildOptions;

// One run of the probe, without the supervisor variable of the test's own
// environment.
class Probe : public tests::Child {
 public:
  explicit Probe(std::vector<std::string> args, ProbeOptions opts = {})
      : Child(kProbe, std::move(args), WithoutSupervisor(std::move(opts))) {}

 private:
  static ProbeOptions WithoutSupervisor(ProbeOptions o) {
    o.drop_env.push_back("__ZQ_SUPERVISOR=");
    return o;
  }
};

struct Outcome {
  int status;
  std::string err;
};

Outcome RunProbe(std::vector<std::string> args, ProbeOptions opts = {}) {
  Probe p(std::move(args), std::move(opts));
  int status = p.Wait();
  return {status, p.stderr_text()};
}

using tests::TempDir;

const char kStamp[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(ExitStatus, FatalExitsEndWithTheCallersStatus) {
  const std::string stamp = kStamp;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a regular expression for all of standard error
  } cases[] = {
      // log's Fatal: status 1, the pid only from level INFO up.
      {{"log-fatal", "0"}, 1, ""},
      {{"log-fatal", "3"}, 1, stamp + "\\[FATAL\\] fatal line\n"},
      {{"log-fatal", "4"}, 1, stamp + "\\[FATAL\\] pid\\[[0-9]+\\] fatal line\n"},
      // The line writer's: no tag, no pid, whatever the level.
      {{"writer-fatalln"}, 1, stamp + "No valid aggregator URIs\n"},
      // common's: the caller's status, the pid at every level that writes.
      {{"fatalf", "2", "0", "invalid custom DSN attr [%s]", "x"}, 2, ""},
      {{"fatalf", "2", "4", "invalid custom DSN attr [%s]", "x"},
       2,
       stamp + "\\[FATAL\\] pid\\[[0-9]+\\] invalid custom DSN attr \\[x\\]\n"},
      {{"fatalln", "4", "3", "bad proxy:", "missing port"},
       4,
       stamp + "\\[FATAL\\] pid\\[[0-9]+\\] bad proxy: missing port\n"},
      {{"fatalln", "7", "1", "failed to get config from the API:", "503"},
       7,
       stamp + "\\[FATAL\\] pid\\[[0-9]+\\] failed to get config from the API: 503\n"},
      {{"fatalln", "31", "7", "database server restart/failover detected;", "exiting"},
       31,
       stamp + "probe\\.cpp:[0-9]+: \\[FATAL\\] pid\\[[0-9]+\\] database server restart/failover detected; exiting\n"},
  };
  for (const auto& c : cases) {
    Outcome r = RunProbe(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1];
    EXPECT_THAT(r.err, MatchesRegex(c.err)) << c.args[0] << " " << c.args[1];
  }
}

TEST(ExitStatus, FailureOnTheStartupThreadIs125WithItsStack) {
  Outcome r = RunProbe({"catch-panic"});
  EXPECT_EQ(r.status, 125);
  EXPECT_THAT(r.err, ContainsRegex(std::string("^") + kStamp + "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: startup broke "));
  // The stack where the failure was raised, one frame per line.
  EXPECT_THAT(r.err, HasSubstr("\n  "));
  EXPECT_EQ(RunProbe({"catch-nothing"}).status, 0);
}

TEST(ExitStatus, CrashSignalsAndFailuresOffTheStartupThreadAre2) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"crash", "segv"}, "fatal error: SIGSEGV"},   {{"crash", "bus"}, "fatal error: SIGBUS"},
      {{"crash", "fpe"}, "fatal error: SIGFPE"},     {{"crash", "ill"}, "fatal error: SIGILL"},
      {{"crash", "abort"}, "fatal error: SIGABRT"},  {{"thread-throw"}, "task broke"},
      {{"task-throw"}, "internal failure in task \"probeTask\": task broke"},
  };
  for (const auto& c : cases) {
    Outcome r = RunProbe(c.args);
    EXPECT_EQ(r.status, 2) << c.args.back();
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args.back();
    // The stack follows: at least one frame of the probe itself.
    EXPECT_THAT(r.err, HasSubstr("zq_probe")) << c.args.back();
  }
}

// A pipe nobody reads, already full: a line written to it can never go out.
class StuckPipe {
 public:
  StuckPipe() {
    EXPECT_EQ(::pipe2(p_, O_CLOEXEC | O_NONBLOCK), 0);
    std::string chunk(65536, 'x');
    while (::write(p_[1], chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(::fcntl(p_[1], F_SETFL, 0), 0);  // the probe's writes block
  }
  ~StuckPipe() {
    ::close(p_[0]);
    ::close(p_[1]);
  }
  int write_end() const { return p_[1]; }

 private:
  int p_[2] = {-1, -1};
};

TEST(ExitStatus, HangingFatalWriteIsCutShortAfterFiveSecondsByTheFirstExit) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"fatalln", "7", "4", "failed to get config from the API:", "timeout"}, 7},
      // The second fatal call, two seconds after the first, neither changes
      // the status nor puts the first one's forced exit off.
      {{"fatal-twice"}, 7},
  };
  for (const auto& c : cases) {
    StuckPipe pipe;
    Probe probe(c.args, {.stderr_fd = pipe.write_end()});
    EXPECT_EQ(probe.Wait(), c.status) << c.args[0];
    EXPECT_GE(probe.elapsed(), 4500ms) << c.args[0];
    EXPECT_LT(probe.elapsed(), 30s) << c.args[0];
  }
}

TEST(ExitStatus, SecondInstanceIs5UnlessSupervisedOrForAnotherHost) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/var/lock/kavrimot";
  Probe first({"lock", dir, "zq-mysql-metrics_1234"});
  ASSERT_EQ(first.ReadLine(), "ready\n");

  Outcome second = RunProbe({"lock", dir, "zq-mysql-metrics_1234"});
  EXPECT_EQ(second.status, 5);
  EXPECT_EQ(second.err, "another instance appears to be running\n");

  EXPECT_EQ(RunProbe({"lock", dir, "zq-mysql-metrics_99"}).status, 0);
  EXPECT_EQ(RunProbe({"lock", dir, "zq-mysql-metrics_1234"}, {.env = {"__ZQ_SUPERVISOR=1"}}).status, 0);
  EXPECT_EQ(RunProbe({"lock", dir, "zq-mysql-metrics_1234"}, {.env = {"__ZQ_SUPERVISOR="}}).status, 5);

  EXPECT_EQ(first.Wait(), 0);
  // The lock went with the process; its file stays and is locked again.
  EXPECT_TRUE(fs::exists(dir + "/zq-mysql-metrics_1234"));
  EXPECT_EQ(RunProbe({"lock", dir, "zq-mysql-metrics_1234"}).status, 0);
}

TEST(ExitStatus, UnopenableLockFileIs5) {
  TempDir tmp;
  // A symbolic link in place of the lock file is never followed.
  fs::create_symlink(tmp.path() + "/target", tmp.path() + "/zq_1");
  Outcome r = RunProbe({"lock", tmp.path(), "zq_1"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "another instance appears to be running\n");
  EXPECT_FALSE(fs::exists(tmp.path() + "/target"));
}

TEST(ExitStatus, LockDirectoryThatCannotBeMadeIsAFatalLine) {
  TempDir tmp;
  std::ofstream(tmp.path() + "/plain") << "x";
  Outcome r = RunProbe({"lock", tmp.path() + "/plain/sub", "zq_1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, MatchesRegex(std::string(kStamp) + "\\[FATAL\\] pid\\[[0-9]+\\] error creating locking directory \\(" +
                                  tmp.path() + "/plain/sub\\): mkdir " + tmp.path() + "/plain: Not a directory\n"));
}

TEST(ExitStatus, BrokenOrClosedStandardErrorDoesNotEndTheProcess) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);  // no reader: every write raises SIGPIPE unless ignored
  {
    Probe probe({"log-lines", "100"}, {.stderr_fd = p[1]});
    EXPECT_EQ(probe.ReadLine(), "alive\n");
    EXPECT_EQ(probe.Wait(), 0);
  }
  ::close(p[1]);

  TempDir tmp;
  Probe probe({"stderr-closed", tmp.path()}, {.stderr_fd = -1});
  EXPECT_EQ(probe.ReadLine(), "alive\n");
  EXPECT_EQ(probe.Wait(), 0);
  // The lock file did not become standard error.
  EXPECT_EQ(fs::file_size(tmp.path() + "/probe"), 0u);
}

}  // namespace
}  // namespace zq::tests::probes
