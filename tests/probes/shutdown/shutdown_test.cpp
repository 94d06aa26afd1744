// The orderly shutdown seen from outside: each case starts the shutdown
// probe against a fake service, signals it, and checks its exit status, the
// time it took and the exit line on standard error.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "tests/fakes/service/service.h"

extern char** environ;

namespace zq::tests::probes {
namespace {

using namespace std::chrono_literals;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;

const char kProbe[] = ZQ_SHUTDOWN_PROBE;

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class Probe {
 public:
  Probe(const std::string& url, const std::string& mode) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> args = {kProbe, url, mode};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, kProbe, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Probe() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(stdout_);
    ::close(stderr_);
  }

  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1) {
      if (c == '\n') break;
      line += c;
    }
    return line;
  }

  // Waits for "ready" on standard output, collecting the lines before it.
  void AwaitReady() {
    for (;;) {
      std::string line = ReadLine();
      if (line == "ready") return;
      if (line.empty()) {
        ADD_FAILURE() << "probe ended before it was ready";
        return;
      }
      lines_.push_back(line);
    }
  }

  void Signal(int sig) {
    if (!signalled_) {
      signalled_ = true;
      start_ = base::RealClock().Monotonic();
    }
    ::kill(pid_, sig);
  }

  // The exit status (128 + signal when killed), stderr read to its end.
  int Wait() {
    std::string rest = ReadAll(stdout_);
    for (size_t p; (p = rest.find('\n')) != std::string::npos; rest.erase(0, p + 1)) lines_.push_back(rest.substr(0, p));
    err_ = ReadAll(stderr_);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    elapsed_ = base::RealClock().Monotonic() - start_;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  const std::string& err() const { return err_; }
  const std::vector<std::string>& lines() const { return lines_; }
  base::Duration elapsed() const { return elapsed_; }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  bool signalled_ = false;
  int stdout_ = -1, stderr_ = -1;
  std::vector<std::string> lines_;
  std::string err_;
  base::MonoTime start_;
  base::Duration elapsed_{};
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

const char kLinePrefix[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[INFO\\] pid\\[[0-9]+\\] ";

TEST(Shutdown, EachStandardSignalEndsWithStatusZeroAndTheExitLine) {
  struct Case {
    int sig;
    std::string mode;
    std::string end;  // how the exit line ends
  } cases[] = {
      {SIGTERM, "clean", "exiting on terminated [event:sent] [extra:clean]\n"},
      {SIGINT, "dirty", "exiting on interrupt [event:sent] [extra:dirty]\n"},
      {SIGHUP, "none", "exiting on hangup [event:sent] \n"},
  };
  for (const auto& c : cases) {
    FakeService svc;
    Probe p(svc.url(), c.mode);
    p.AwaitReady();
    p.Signal(c.sig);
    EXPECT_EQ(p.Wait(), 0) << c.mode;
    EXPECT_THAT(p.err(), ContainsRegex(std::string(kLinePrefix) + "zq-mysql-metrics version 1\\.8\\.432 "))
        << c.mode;
    EXPECT_THAT(p.err(), HasSubstr("zq-mysql-metrics version 1.8.432 " + c.end)) << p.err();
    EXPECT_LT(p.elapsed(), 3s) << c.mode;
    ASSERT_EQ(svc.RequestCount(), 1u) << c.mode;
    EXPECT_THAT(svc.Requests()[0].body, HasSubstr("stopped: signal received ("));
  }
}

TEST(Shutdown, BlockingCallbackEndsAtTheLimitWithItsProgress) {
  FakeService svc;
  Probe p(svc.url(), "block");
  p.AwaitReady();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.err(), HasSubstr("exiting on terminated [event:sent] [extra:timeout:handleSamples]\n"));
  EXPECT_GE(p.elapsed(), 5400ms);
  EXPECT_LT(p.elapsed(), 7500ms);
}

TEST(Shutdown, SecondSignalsDuringTheShutdownChangeNothing) {
  {
    // At once: one shutdown, named after the first signal.
    FakeService svc;
    Probe p(svc.url(), "slow");
    p.AwaitReady();
    p.Signal(SIGTERM);
    p.Signal(SIGINT);
    std::this_thread::sleep_for(100ms);
    p.Signal(SIGINT);
    p.Signal(SIGHUP);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(Count(p.err(), "exiting on"), 1u) << p.err();
    EXPECT_THAT(p.err(), HasSubstr("exiting on terminated [event:sent] [extra:clean]\n"));
    EXPECT_EQ(svc.RequestCount(), 1u);
  }
  {
    // Neither restarted nor shortened: a blocked callback still runs to the limit.
    FakeService svc;
    Probe p(svc.url(), "block");
    p.AwaitReady();
    p.Signal(SIGTERM);
    std::this_thread::sleep_for(1s);
    p.Signal(SIGINT);
    p.Signal(SIGINT);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(Count(p.err(), "exiting on"), 1u);
    EXPECT_THAT(p.err(), HasSubstr("exiting on terminated [event:sent] [extra:timeout:handleSamples]\n"));
    EXPECT_GE(p.elapsed(), 5400ms);
    EXPECT_LT(p.elapsed(), 7500ms);
  }
}

TEST(Shutdown, ServiceThatNeverAnswersLeavesTheEventTimedOut) {
  FakeService svc;
  CannedAnswer stuck(200, "{}");
  stuck.delay = 7s;
  svc.Answer("POST", "/v2/events", stuck);
  Probe p(svc.url(), "clean");
  p.AwaitReady();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.err(), HasSubstr("exiting on terminated [event:timeout] [extra:clean]\n"));
  EXPECT_GE(p.elapsed(), 5400ms);
  EXPECT_LT(p.elapsed(), 7000ms);
}

TEST(Shutdown, FailingCallbackIsLoggedWithItsStack) {
  FakeService svc;
  Probe p(svc.url(), "panic");
  p.AwaitReady();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.err(), ContainsRegex(std::string(kLinePrefix) + "EXIT CLEANUP PANIC: cleanup broke\n  .*Fail"));
  EXPECT_THAT(p.err(), HasSubstr("exiting on terminated [event:sent] [extra:panic]\n"));
}

TEST(Shutdown, SelfInterruptIsAnInterrupt) {
  FakeService svc;
  Probe p(svc.url(), "self");
  p.AwaitReady();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.lines(), testing::Contains("self: 1"));
  EXPECT_THAT(p.err(), HasSubstr("exiting on interrupt [event:sent] [extra:clean]\n"));
  EXPECT_THAT(svc.Requests().at(0).body, HasSubstr("stopped: signal received (interrupt)"));
}

TEST(Shutdown, DuringAShutdownOneSelfInterruptFillsTheQueueAndTheRestAreLost) {
  FakeService svc;
  Probe p(svc.url(), "self-many");
  p.AwaitReady();
  p.Signal(SIGHUP);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.lines(), testing::Contains("self: 1 0 0"));
  EXPECT_THAT(p.err(), HasSubstr("exiting on hangup [event:sent] [extra:clean]\n"));
}

TEST(Shutdown, SecondLoopIsRefusedAndTheFirstStaysInPlace) {
  FakeService svc;
  Probe p(svc.url(), "twice");
  p.AwaitReady();
  EXPECT_THAT(p.lines(), testing::Contains("twice: HandleStandardSignals called twice"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.err(), HasSubstr("exiting on terminated [event:sent] [extra:clean]\n"));
}

}  // namespace
}  // namespace zq::tests::probes
