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
#include "tests/fixtures/child.h"


namespace zq::tests::probes {
namespace {

using namespace std::chrono_literals;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;

const char kProbe[] = ZQ_SHUTDOWN_PROBE;

// The shutdown probe, talking to the fake service at `url`, in one of its
// modes. It prints lines while starting and "ready" once its signal
// handling stands.
class Probe {
 public:
  Probe(const std::string& url, const std::string& mode) : child_(kProbe, {url, mode}) {}

  // Waits for "ready" on standard output, collecting the lines before it.
  void AwaitReady() {
    for (;;) {
      std::string line = child_.ReadLine();
      if (line == "ready\n") return;
      if (line.empty()) {
        ADD_FAILURE() << "probe ended before it was ready";
        return;
      }
      if (line.back() == '\n') line.pop_back();
      lines_.push_back(line);
    }
  }

  void Signal(int sig) { child_.Signal(sig); }

  int Wait() {
    int status = child_.Wait();
    std::string rest = child_.stdout_rest();
    for (size_t p; (p = rest.find('\n')) != std::string::npos; rest.erase(0, p + 1)) lines_.push_back(rest.substr(0, p));
    return status;
  }

  const std::string& err() const { return child_.stderr_text(); }
  const std::vector<std::string>& lines() const { return lines_; }
  // From the first signal to the end.
  base::Duration elapsed() const { return child_.since_signal(); }

 private:
  tests::Child child_;
  std::vector<std::string> lines_;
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
    // At once: one shutdown, named after the signal handled first. Two
    // signals pending together are delivered lowest number first, so either
    // may name it.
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
    EXPECT_THAT(p.err(), ContainsRegex("exiting on (terminated|interrupt) \\[event:sent\\] \\[extra:clean\\]\n"));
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
