#include "robustly/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "base/task.h"

namespace zq::robustly {
namespace {

using namespace std::chrono_literals;

class RunTest : public ::testing::Test {
 protected:
  // A task function that fails `crashes` times, moving the clock by `every`
  // before each run, and then returns.
  std::function<void()> FailsThenReturns(int crashes, base::Duration every) {
    return [this, crashes, every] {
      clock_.Advance(every);
      if (runs_++ < crashes) base::Fail("crash " + std::to_string(runs_));
    };
  }

  base::FakeClock clock_;
  base::ScopedDefaultClock use_{clock_};
  int runs_ = 0;
};

TEST_F(RunTest, ReturnsTheCrashesSurvived) {
  EXPECT_EQ(robustly::Run([] {}), 0);
  EXPECT_EQ(robustly::Run(FailsThenReturns(2, 0s)), 2);
}

TEST_F(RunTest, CatchesAnyException) {
  int n = 0;
  EXPECT_EQ(robustly::Run([&] {
              if (n++ == 0) throw std::runtime_error("x");
            }),
            1);
}

TEST_F(RunTest, KeepsRestartingWithinTheGracePeriod) {
  // 100 crashes per second: the rate goes over the limit at the 11th crash
  // (0.11 s); the 110th comes at 1.1 s, still within one second of it.
  EXPECT_EQ(robustly::Run(FailsThenReturns(109, 10ms)), 109);
}

TEST_F(RunTest, AQuietSpellStartsANewGracePeriod) {
  int runs = 0;
  auto f = [&] {
    ++runs;
    // 50 fast crashes (over the limit from the 11th, at 0.11 s), one after
    // a quiet 2 s (rate 0.5/s: back within it), then 90 fast ones again.
    clock_.Advance(runs == 51 ? 2s : 10ms);
    if (runs <= 141) base::Fail("crash");
  };
  EXPECT_EQ(robustly::Run(f), 141);
}

TEST_F(RunTest, PrintsTheFailureAndItsStackWhenAsked) {
  std::vector<std::string> lines;
  RunOptions o;
  o.PrintStack = true;
  o.Logger = [&](const std::string& text) { lines.push_back(text); };
  EXPECT_EQ(robustly::Run(FailsThenReturns(1, 0s), o), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[robustly] crash 1\n", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Fail"), std::string::npos) << lines[0];
}

TEST_F(RunTest, DefaultLoggerWritesToStandardErrorAfterTheDate) {
  setenv("TZ", "UTC", 1);
  tzset();
  RunOptions o;
  o.PrintStack = true;
  testing::internal::CaptureStderr();
  robustly::Run(FailsThenReturns(1, 0s), o);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("2024/01/01 00:00:00 [robustly] crash 1\n", 0), 0u) << err;
  unsetenv("TZ");
  tzset();
}

TEST_F(RunTest, WaitsTheRetryDelayBeforeEachRestart) {
  RunOptions o;
  o.RetryDelay = 5s;
  int result = -1;
  std::thread t([&] { result = robustly::Run(FailsThenReturns(1, 0s), o); });
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_EQ(runs_, 1);
  clock_.Advance(5s);
  t.join();
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(result, 1);
}

TEST(RunDeathTest, GivesUpWithStatus2AfterTooManyCrashes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("TZ", "UTC", 1);
        tzset();
        base::FakeClock clock;
        base::ScopedDefaultClock use(clock);
        base::Task t = base::Spawn("crashy", [&] {
          robustly::Run([&] {
            clock.Advance(50ms);
            base::Fail("crash");
          });
        });
        t.Join();
      },
      ::testing::ExitedWithCode(2),
      "internal failure in task \"crashy\": giving up after 31 errors at 20.00/sec since "
      "2024-01-01 00:00:00.55 \\+0000 UTC");
}

TEST(RunDeathTest, ThirtySecondTimeoutCountsFromTheFirstCrash) {
  // With a 30 s timeout the average has no warm-up: the first crash, 0.1 s
  // after the start, already shows 10/s, over the limit of 5, so the 301st
  // crash (30 s later) gives up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("TZ", "UTC", 1);
        tzset();
        base::FakeClock clock;
        base::ScopedDefaultClock use(clock);
        base::Task t = base::Spawn("crashy", [&] {
          RunOptions o;
          o.RateLimit = 5;
          o.Timeout = 30s;
          robustly::Run(
              [&] {
                clock.Advance(100ms);
                base::Fail("crash");
              },
              o);
        });
        t.Join();
      },
      ::testing::ExitedWithCode(2),
      "giving up after 301 errors at 10.00/sec since 2024-01-01 00:00:00.1 \\+0000 UTC");
}

}  // namespace
}  // namespace zq::robustly
