/*
 * Tests a clock moved by hand, the real clock behind the same interface, and deadlines computed on
 * either. Tests with a sleeping thread keep one order: start the thread, wait with AwaitPending
 * until its sleep is registered, then advance. Advancing earlier would let the sleeper compute its
 * deadline from the new time and wait for an advance that does not come. The real clock is checked
 * mostly by lower bounds, since a loaded machine may wake a thread late.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zq::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, AdvanceMovesWallAndMonotonicTime) {
  FakeClock clock;
  WallTime w0 = clock.Now();
  MonoTime m0 = clock.Monotonic();
  EXPECT_EQ(w0, FakeClock::DefaultStart());
  clock.Advance(90s);
  EXPECT_EQ(clock.Now() - w0, 90s);
  EXPECT_EQ(clock.Monotonic() - m0, 90s);
}

TEST(FakeClock, SetBackwardMovesOnlyTheWallClock) {
  FakeClock clock;
  MonoTime m0 = clock.Monotonic();
  // The backward step leaves monotonic time at m0, and the later forward Set is measured from the
  // moved wall clock, not from the start.
  clock.Set(clock.Now() - 1h);
  EXPECT_EQ(clock.Now(), FakeClock::DefaultStart() - 1h);
  EXPECT_EQ(clock.Monotonic(), m0);
  clock.Set(FakeClock::DefaultStart() + 1s);  // forward: 1h1s
  EXPECT_EQ(clock.Monotonic() - m0, 1h + 1s);
}

TEST(FakeClock, SleepEndsOnlyWhenTheClockReachesItsDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.SleepFor(10min);
    woke = true;
  });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(10min - 1ns);
  // Real time, to give a sleeper that was woken too early the chance to set woke. A pause that is
  // too short could only miss an error, not cause a false one.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.Advance(1ns);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(FakeClock, NextDueIsTheEarliestWaitOrAlarm) {
  FakeClock clock;
  MonoTime m0 = clock.Monotonic();
  EXPECT_EQ(clock.NextDue(), MonoTime::max());
  clock.Schedule(m0 + 5s, [] {});
  std::thread t([&] { clock.SleepFor(3s); });
  ASSERT_TRUE(clock.AwaitPending(2));
  EXPECT_EQ(clock.NextDue(), m0 + 3s);
  clock.Advance(3s);
  t.join();
  // The sleep is gone at 3s, so the alarm at 5s is what remains, and another 2s makes it run.
  EXPECT_EQ(clock.NextDue(), m0 + 5s);
  clock.Advance(2s);
  EXPECT_EQ(clock.NextDue(), MonoTime::max());
}

TEST(FakeClock, AlarmsRunInOrderEachAtItsOwnInstant) {
  FakeClock clock;
  MonoTime m0 = clock.Monotonic();
  std::vector<std::pair<int, Duration>> ran;
  clock.Schedule(m0 + 3s, [&] { ran.emplace_back(3, clock.Monotonic() - m0); });
  clock.Schedule(m0 + 1s, [&] { ran.emplace_back(1, clock.Monotonic() - m0); });
  auto cancelled = clock.Schedule(m0 + 2s, [&] { ran.emplace_back(2, clock.Monotonic() - m0); });
  EXPECT_TRUE(clock.Cancel(cancelled));
  EXPECT_FALSE(clock.Cancel(cancelled));
  clock.Advance(10s);
  ASSERT_EQ(ran.size(), 2u);
  // Scheduled as 3, 1, 2 but run by due time. Each callback reads its own instant, 1s and 3s,
  // although a single Advance goes to 10s.
  EXPECT_EQ(ran[0], std::make_pair(1, Duration(1s)));
  EXPECT_EQ(ran[1], std::make_pair(3, Duration(3s)));
  EXPECT_EQ(clock.Monotonic() - m0, 10s);
}

TEST(FakeClock, AlarmScheduledWithinAdvanceRunsInTheSameAdvance) {
  FakeClock clock;
  MonoTime m0 = clock.Monotonic();
  int runs = 0;
  // Captured by reference so that the function can schedule itself; it must outlive the Advance
  // that runs it.
  std::function<void()> again = [&] {
    ++runs;
    clock.Schedule(clock.Monotonic() + 1s, again);
  };
  clock.Schedule(m0 + 1s, again);
  clock.Advance(5s);
  // Runs at 1, 2, 3, 4 and 5s. The fifth run schedules one for 6s, beyond the end of the advance.
  EXPECT_EQ(runs, 5);
}

TEST(FakeClock, DefaultClockCanBeReplacedAndRestored) {
  EXPECT_EQ(&DefaultClock(), &RealClock());
  {
    FakeClock clock;
    // Declared after the clock, so it is destroyed first and the default no longer refers to the
    // clock when that goes.
    ScopedDefaultClock use(clock);
    EXPECT_EQ(&DefaultClock(), &clock);
    EXPECT_TRUE(Deadline::After(1s).clock().Monotonic() == clock.Monotonic());
  }
  EXPECT_EQ(&DefaultClock(), &RealClock());
}

TEST(RealClock, SleepsAndRunsAlarms) {
  Clock& clock = RealClock();
  MonoTime start = clock.Monotonic();
  clock.SleepFor(10ms);
  EXPECT_GE(clock.Monotonic() - start, 10ms);

  std::atomic<bool> ran{false};
  Waiter w;
  clock.Schedule(clock.Monotonic() + 5ms, [&] {
    ran = true;
    // Claiming case 0 settles the wait, and Park returns that number. The 10s deadline only bounds
    // a failing run.
    if (w.TryClaim(0)) w.Wake();
  });
  EXPECT_EQ(clock.Park(w, AddSaturated(clock.Monotonic(), 10s)), 0);
  EXPECT_TRUE(ran);
}

TEST(Deadline, FarDeadlinesSaturateInsteadOfOverflowing) {
  FakeClock clock;
  Deadline d = Deadline::After(Duration::max(), clock);
  EXPECT_TRUE(d.never());
  EXPECT_FALSE(d.Passed());
  Deadline soon = Deadline::After(1s, clock);
  EXPECT_EQ(soon.Remaining(), 1s);
  clock.Advance(2s);
  EXPECT_TRUE(soon.Passed());
  // One second past due, yet the remainder stops at zero and does not become -1s.
  EXPECT_EQ(soon.Remaining(), 0s);
}

}  // namespace
}  // namespace zq::base
