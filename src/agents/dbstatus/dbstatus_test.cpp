/*
 * Checks the liveness window with fake clocks, so the 15 seconds pass without waiting. Most tests
 * use a Checkpoint of their own; one goes through the process-wide functions.
 */
#include "agents/dbstatus/dbstatus.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zq::agents::dbstatus {
namespace {

using namespace std::chrono_literals;

TEST(Liveness, FalseBeforeAnyCheckpoint) {
  base::FakeClock clock;
  Checkpoint cp(&clock);
  EXPECT_FALSE(cp.IsAlive());
}

TEST(Liveness, AliveForStrictlyLessThanFifteenSeconds) {
  struct Case {
    base::Duration after;
    bool alive;
  } cases[] = {{0s, true}, {14999ms, true}, {14999999999ns, true}, {15s, false}, {1h, false}};
  // Each row gets a new clock and checkpoint, so its time is counted from zero.
  for (const auto& c : cases) {
    base::FakeClock clock;
    Checkpoint cp(&clock);
    cp.SetCheckPoint();
    clock.Advance(c.after);
    EXPECT_EQ(cp.IsAlive(), c.alive) << base::Duration(c.after).count();
  }
}

TEST(Liveness, NewCheckpointRevivesAtOnce) {
  base::FakeClock clock;
  Checkpoint cp(&clock);
  cp.SetCheckPoint();
  clock.Advance(20s);
  EXPECT_FALSE(cp.IsAlive());
  cp.SetCheckPoint();
  EXPECT_TRUE(cp.IsAlive());
}

TEST(Liveness, WallClockStepsDoNotMatter) {
  base::FakeClock clock;
  Checkpoint cp(&clock);
  cp.SetCheckPoint();
  clock.Set(clock.Now() - 24h);  // a step back moves only the wall clock
  clock.Advance(10s);
  EXPECT_TRUE(cp.IsAlive());
  clock.Set(clock.Now() - 1h);
  // Completes 10 + 5 = 15 monotonic seconds, the first moment that is no longer alive, despite 25
  // hours of steps back.
  clock.Advance(5s);
  EXPECT_FALSE(cp.IsAlive());
}

TEST(Liveness, ProcessWideCheckpointUsesTheDefaultClock) {
  base::FakeClock clock;
  // Must be in place before SetCheckPoint, which looks the default clock up at each call.
  base::ScopedDefaultClock use(clock);
  SetCheckPoint();
  EXPECT_TRUE(IsAlive());
  clock.Advance(15s);
  EXPECT_FALSE(IsAlive());
}

TEST(Liveness, SafeFromManyTasks) {
  base::FakeClock clock;
  Checkpoint cp(&clock);
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&cp, i] {
      for (int k = 0; k < 1000; ++k) {
        if (i % 2) {
          cp.SetCheckPoint();
        } else {
          cp.IsAlive();
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  // The clock never moves, so the checkpoints set by the two odd-numbered threads have no age.
  EXPECT_TRUE(cp.IsAlive());
}

}  // namespace
}  // namespace zq::agents::dbstatus
