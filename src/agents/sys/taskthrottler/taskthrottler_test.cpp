#include "agents/sys/taskthrottler/taskthrottler.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/task.h"
#include "tests/fixtures/eventually.h"

namespace zq::agents::sys::taskthrottler {
namespace {

using namespace std::chrono_literals;

// 2026-12-27 12:00:00 UTC.
const base::WallTime kNoon = base::WallTime(std::chrono::seconds(1798372800));

// One Throttle on a task of its own: the wait it asked the clock for (the
// test then moves the clock by it) and what it returned.
struct outcome {
  base::Duration wait{};
  NextRun next;
};

class ThrottlerTest : public ::testing::Test {
 protected:
  std::unique_ptr<AdaptiveThrottler> make(base::Duration tgt = 1s, base::Duration max = 60s, uint8_t duty = 5) {
    auto avg = std::make_unique<ewma::VariableEWMA>(2.0 / 41);
    average = avg.get();
    return NewMAThrottler(tgt, max, duty, std::move(avg), clock);
  }
  outcome throttle(AdaptiveThrottler& t, base::Signal* quit = nullptr) {
    outcome o;
    std::atomic<bool> done{false};
    base::Task task = base::Spawn("throttle", [&] {
      o.next = t.Throttle(quit);
      done = true;
    });
    EXPECT_TRUE(tests::Eventually([&] { return done || clock.Pending() > 0; }));
    if (!done) {
      o.wait = clock.NextDue() - clock.Monotonic();
      clock.Advance(o.wait);
    }
    task.Join();
    return o;
  }
  // The first Throttle at 12:00:00.100, on the grid: returns at once.
  base::WallTime start(AdaptiveThrottler& t) {
    clock.Set(kNoon + 100ms);
    outcome o = throttle(t);
    EXPECT_EQ(o.wait, 0ns);
    return o.next.start;
  }
  // A run of d after the previous start, then Throttle.
  outcome runFor(AdaptiveThrottler& t, base::Duration d) {
    clock.Advance(d);
    return throttle(t);
  }

  base::FakeClock clock{kNoon};
  ewma::MovingAverage* average = nullptr;
};

TEST_F(ThrottlerTest, TheFirstRunStartsATenthOfTheTargetPastTheGrid) {
  struct Case {
    base::Duration at;  // after 12:00:00
    base::Duration wait;
  };
  for (const Case& c : {Case{50ms, 50ms}, Case{300ms, 800ms}, Case{100ms, 0ms}, Case{0ms, 100ms}}) {
    auto t = make();
    clock.Set(kNoon + 10s + c.at);
    outcome o = throttle(*t);
    EXPECT_EQ(o.wait, c.wait) << c.at.count() << " ns past the second";
    EXPECT_EQ(o.next.start, kNoon + 10s + c.at + c.wait);
    EXPECT_FALSE(o.next.stopped);
  }
}

TEST_F(ThrottlerTest, RunsAreSpacedByTheirRuntime) {
  struct Case {
    const char* name;
    std::optional<double> average;  // set before the run (ends the warm-up); none: warming up
    base::Duration run;
    base::Duration nextStart;  // after the previous start
    Counters counters;
  };
  const std::vector<Case> cases = {
      // A run under 1 ms counts as 1 ms: 999 ms to wait, not 999.7.
      {"0.3 ms", std::nullopt, 300us, 999300us, {1, 0, 0}},
      {"within the budget", std::nullopt, 40ms, 1s, {1, 0, 0}},
      // While the average warms up the run's own duration decides.
      {"120 ms while warming up", std::nullopt, 120ms, 3s, {0, 1, 0}},
      // 1 ms × 39/41 + 10.2 s × 2/41 = 498.5 ms: a slot of 10 s, outlasted.
      {"10.2 s after warm-up", 1e6, 10200ms, 11s, {0, 1, 0}},
      // Slot 65 s, cut to the maximum.
      {"3.2 s average", 3.2e9, 3200ms, 60s, {0, 1, 0}},
      // Longer than the maximum: the next whole maximum after the end.
      {"70 s", 70e9, 70s, 120s, {0, 0, 1}},
      // 119.5 s: 0.5 s to the next 60 s mark is under the target, 1 s more.
      {"119.5 s", 119.5e9, 119500ms, 121s, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    auto t = make();
    const base::WallTime s0 = start(*t);
    if (c.average) average->Set(*c.average);
    outcome o = runFor(*t, c.run);
    EXPECT_EQ(o.next.start - s0, c.nextStart) << c.name;
    EXPECT_EQ(o.wait, c.nextStart - c.run) << c.name;
    EXPECT_EQ(t->GetCounters(), c.counters) << c.name;
  }
}

TEST_F(ThrottlerTest, TheAverageSetsTheSpacingOnceWarm) {
  auto t = make();
  base::WallTime s = start(*t);
  // Ten quick runs warm the average up; then 200 ms runs raise it slowly.
  for (int i = 0; i < 10; ++i) s = runFor(*t, 10ms).next.start;
  outcome o = runFor(*t, 200ms);
  EXPECT_EQ(o.next.start - s, 1s) << "one slow run among quick ones";
  EXPECT_EQ(t->GetCounters(), (Counters{10, 1, 0}));
  t->ResetCounters();
  EXPECT_EQ(t->GetCounters(), Counters{});
}

TEST_F(ThrottlerTest, TinyBudgetsAndIntervalsCountAsOneNanosecond) {
  struct Case {
    const char* name;
    base::Duration tgt, max;
    uint8_t duty;
    double average;
    base::Duration run, nextStart;
  };
  const std::vector<Case> cases = {
      // A budget of 1 ns: the slot far beyond the maximum.
      {"duty 0", 1s, 60s, 0, 1e6, 10ms, 60s},
      // 1 ms × 39/41 + 10 ms × 2/41 = 1439024 ns: a slot of 1439025 × 10 ns.
      {"tiny target", 10ns, 60s, 5, 1e6, 10ms, 14390250ns},
      // Slot 1439025 ns, outlasted: the next whole nanosecond.
      {"zero target and maximum", 0s, 0s, 5, 1e6, 10ms, 10ms + 1ns},
      {"a huge average saturates the slot", 1s, 60s, 5, 1e30, 10ms, 60s},
  };
  for (const Case& c : cases) {
    auto t = make(c.tgt, c.max, c.duty);
    clock.Set(kNoon + 1h);
    const base::WallTime s0 = throttle(*t).next.start;
    average->Set(c.average);
    outcome o = runFor(*t, c.run);
    EXPECT_EQ(o.next.start - s0, c.nextStart) << c.name;
  }
}

TEST_F(ThrottlerTest, SettingTheDutyCycleMovesTheBudget) {
  auto t = make();
  base::WallTime s0 = start(*t);
  EXPECT_EQ(t->GetDutyCycle(), 5);
  t->SetDutyCycle(50);  // 500 ms
  EXPECT_EQ(t->GetDutyCycle(), 50);
  EXPECT_EQ(runFor(*t, 120ms).next.start - s0, 1s);
}

TEST_F(ThrottlerTest, QuitEndsTheWaitAtOnce) {
  auto t = make();
  base::WallTime s0 = start(*t);
  clock.Advance(120ms);  // the next start is 3 s after s0
  base::Signal quit;
  NextRun got;
  base::Task task = base::Spawn("throttle", [&] { got = t->Throttle(&quit); });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(1s);
  quit.Fire();
  task.Join();
  EXPECT_TRUE(got.stopped);
  EXPECT_EQ(got.start, s0 + 1120ms);
  // Already fired: at once.
  got = t->Throttle(&quit);
  EXPECT_TRUE(got.stopped);
}

}  // namespace
}  // namespace zq::agents::sys::taskthrottler
