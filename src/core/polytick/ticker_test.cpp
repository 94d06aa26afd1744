/*
 * Checks the ticker's rules in three settings. The subscription rules (drops, periods,
 * replacement, closing by dropped rate, the finish signal) run on a manual ticker whose ticks are
 * delivered on the test's own thread, so results can be checked right after each delivery. The
 * clock thread and the context watcher run on a fake clock; there a test first waits until the
 * thread has parked or armed its timer and only then advances time. One smoke test uses real time
 * and allows for scheduling delay.
 */
#include "core/polytick/ticker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/text.h"
#include "base/time.h"

namespace zq::core::polytick {
namespace {

using namespace std::chrono_literals;
using base::WallTime;

// Gives each hand-delivered tick a distinct time, so comparing a received value with `At(i)` tells
// which tick it was.
WallTime At(int64_t seconds) { return base::FakeClock::DefaultStart() + std::chrono::seconds(seconds); }

// Delivers ticks 1..n by hand, taking each delivered tick at once, and
// returns the numbers of the ticks that were delivered.
std::vector<int> Deliveries(ManualTicker& t, Subscriber& s, int n) {
  // Taking each tick before the next delivery keeps the mailbox empty, so a gap in the result
  // comes from the period and not from a drop.
  std::vector<int> got;
  for (int i = 1; i <= n; ++i) {
    t.Deliver(At(i));
    if (auto tick = s.C().TryReceive()) {
      EXPECT_EQ(*tick, At(i));
      got.push_back(i);
    }
  }
  return got;
}

TEST(Ticker, DropsTickWhenSubscriberIsSlow) {
  auto t = NewManual();
  auto s = t->Subscribe("slow");
  auto& ch = s->C();
  // Tick 2 pushes out tick 1 and tick 3 pushes out tick 2: two drops, with tick 3 left waiting.
  for (int i = 1; i <= 3; ++i) t->Deliver(At(i));
  EXPECT_EQ(t->Dropped(), 2);
  EXPECT_EQ(t->DroppedDetails(), (std::map<std::string, int64_t>{{"slow", 2}, {"ticker", 2}}));
  EXPECT_EQ(ch.TryReceive(), At(3));  // only the latest
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  s->Unsubscribe();
}

TEST(Ticker, CountsDropsPerSubscriptionAndInTotal) {
  auto t = NewManual();
  auto a = t->Subscribe("a");
  auto b = t->Subscribe("b");
  auto c = t->Subscribe("c");
  // Called only for its side effect: until `C` has been called, a subscription gets no ticks and
  // counts no drops.
  a->C();
  b->C();
  c->C();
  t->Deliver(At(1));
  b->C().TryReceive();
  t->Deliver(At(2));  // a and c drop
  b->C().TryReceive();
  c->C().TryReceive();
  t->Deliver(At(3));  // a drops
  b->C().TryReceive();
  // Tick 3 is still waiting in c's mailbox here. The total stays at 3 (two from a, one from c), so
  // leaving with a waiting tick does not count as a drop.
  c->Unsubscribe();
  // c's drop stays in the ticker's total.
  EXPECT_EQ(t->DroppedDetails(), (std::map<std::string, int64_t>{{"a", 2}, {"b", 0}, {"ticker", 3}}));
  EXPECT_EQ(t->Dropped(), 3);
  a->Unsubscribe();
  b->Unsubscribe();
}

TEST(Ticker, SubscriptionNotStartedReceivesNothingAndDropsNothing) {
  auto t = NewManual();
  auto s = t->Subscribe("idle");
  for (int i = 1; i <= 3; ++i) t->Deliver(At(i));
  EXPECT_EQ(t->Dropped(), 0);
  // This first call of `C` starts the subscription, but the three earlier ticks are not made up
  // for.
  EXPECT_EQ(s->C().TryReceive(), std::nullopt);
  s->Unsubscribe();
}

TEST(Ticker, SetPeriodChangesTheRhythm) {
  struct Case {
    int64_t n, p;
    int ticks;
    std::vector<int> want;
  };
  // The first delivery falls on tick n - p and the rest follow every n ticks: {300, 295} gives
  // tick 5, then 5 + 300 = 305.
  const Case cases[] = {
      {5, 0, 15, {5, 10, 15}},
      {300, 295, 305, {5, 305}},
      {300, 299, 3, {1}},
      {3, 7, 7, {1, 4, 7}},  // phase out of range: the next tick delivers
      {0, 0, 10, {}},
      {-1, 0, 10, {}},
  };
  for (const auto& c : cases) {
    auto t = NewManual();
    auto s = t->Subscribe("task");
    s->C();
    s->SetPeriod(c.n, c.p);
    EXPECT_EQ(Deliveries(*t, *s, c.ticks), c.want) << c.n << "," << c.p;
    EXPECT_EQ(t->Dropped(), 0);
    s->Unsubscribe();
  }
}

TEST(Ticker, SetPeriodAfterPauseResumesAndWithdrawsAWaitingTick) {
  auto t = NewManual();
  auto s = t->Subscribe("task");
  auto& ch = s->C();
  t->Deliver(At(1));  // waiting in the mailbox
  s->SetPeriod(2, 0);  // withdrawn, not dropped; one skip consumed by it
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  EXPECT_EQ(t->Dropped(), 0);
  // With a period of 2 and phase 0 the second tick is due; the withdrawn tick counted as the
  // first, so this one is delivered.
  t->Deliver(At(2));
  EXPECT_EQ(ch.TryReceive(), At(2));
  s->SetPeriod(0, 0);
  EXPECT_EQ(Deliveries(*t, *s, 4), std::vector<int>{});
  s->SetPeriod(1, 0);
  EXPECT_EQ(Deliveries(*t, *s, 2), (std::vector<int>{1, 2}));
  s->Unsubscribe();
}

TEST(Ticker, ResubscriptionClosesTheOldMailboxAndCarriesItsDrops) {
  auto t = NewManual();
  auto first = t->Subscribe("task");
  first->C();
  for (int i = 1; i <= 3; ++i) t->Deliver(At(i));
  auto second = t->Subscribe("task");
  EXPECT_EQ(first->C().TryReceive(), At(3));  // queued before the close
  // A blocking receive returns empty only because the mailbox is closed; on an open one it would
  // wait here for ever.
  EXPECT_EQ(first->C().Receive(), std::nullopt);
  EXPECT_EQ(t->DroppedDetails()["task"], 2);
  second->C();
  // Tick 4 waits and tick 5 pushes it out, adding one drop to the two carried over from the first
  // subscription.
  t->Deliver(At(4));
  t->Deliver(At(5));
  EXPECT_EQ(t->DroppedDetails()["task"], 3);

  // The name now belongs to the second subscription, so the first one's leaving must neither free
  // it nor stop the deliveries.
  first->Unsubscribe();
  EXPECT_TRUE(t->IsSubscribed("task"));
  t->Deliver(At(6));
  EXPECT_EQ(second->C().TryReceive(), At(6));
  second->Unsubscribe();
  EXPECT_FALSE(t->IsSubscribed("task"));
}

TEST(Ticker, UnsubscribeOfAReplacedClosedSubscriptionKeepsTheSuccessor) {
  auto t = NewManual();
  auto first = t->Subscribe("task");
  first->Nuke();  // closed before the name is taken again
  auto second = t->Subscribe("task");
  first->Unsubscribe();
  EXPECT_TRUE(t->IsSubscribed("task"));
  t->Stop();
  // The second subscription's mailbox is closed by now, but its name is still registered, and that
  // alone holds the signal back.
  EXPECT_FALSE(t->FinishCh().Fired());
  EXPECT_EQ(second->C().Receive(), std::nullopt);
  second->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Fired());
}

TEST(Ticker, DrySubscribeHoldsBackTheFinishSignalUntilUnsubscribe) {
  auto t = NewManual();
  auto dry = t->DrySubscribe("dry");
  EXPECT_EQ(dry->C().Receive(), std::nullopt);
  EXPECT_TRUE(t->IsSubscribed("dry"));
  t->Deliver(At(1));
  EXPECT_EQ(t->DroppedDetails(), (std::map<std::string, int64_t>{{"dry", 0}, {"ticker", 0}}));
  t->Stop();
  EXPECT_TRUE(t->StopCh().Fired());
  EXPECT_FALSE(t->FinishCh().Fired());
  dry->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Fired());
}

TEST(Ticker, StopWithoutSubscriptionsFiresBothSignalsAndSubscribeAfterStopIsClosed) {
  auto t = NewManual();
  t->Stop();
  t->Stop();
  EXPECT_TRUE(t->Stopped());
  EXPECT_TRUE(t->StopCh().Fired());
  EXPECT_TRUE(t->FinishCh().Fired());

  auto u = NewManual();
  auto live = u->Subscribe("live");
  auto& ch = live->C();
  u->Stop();
  EXPECT_EQ(ch.Receive(), std::nullopt);
  auto late = u->Subscribe("late");
  EXPECT_EQ(late->C().Receive(), std::nullopt);
  // The subscription made after the stop counts as well: the finish signal has to wait for it
  // although its mailbox never opened.
  live->Unsubscribe();
  EXPECT_FALSE(u->FinishCh().Fired());
  late->Unsubscribe();
  EXPECT_TRUE(u->FinishCh().Fired());
}

// Makes `s` record one clean delivery (mailbox empty at the tick).
void Clean(ManualTicker& t, Subscriber& s, int& tick) {
  // Empties the mailbox before the tick, not after it, so the delivered tick stays waiting and a
  // following `Lost` finds it there.
  s.C().TryReceive();
  t.Deliver(At(++tick));
}
// Makes `s` record one loss (the previous tick still waiting).
void Lost(ManualTicker& t, int& tick) { t.Deliver(At(++tick)); }

TEST(Ticker, NukesAtTheDroppedRateThreshold) {
  auto t = NewManual();
  auto s = t->Subscribe("task");
  s->C();
  s->NukeOnDroppedRate(40);  // at least 60% of the last 32 deliveries clean
  int tick = 0;
  for (int i = 0; i < 31; ++i) Clean(*t, *s, tick);
  // After k alternations of loss and clean delivery, the last 32 outcomes
  // hold 32 - k ones: the 12th loss leaves 20 (62%), the 13th 19 (59%).
  for (int k = 1; k <= 12; ++k) {
    Lost(*t, tick);
    ASSERT_FALSE(s->NukedByDroppedRate()) << k;
    // Separates the losses: a run of consecutive losses is recorded as one outcome, so without
    // this the share of clean deliveries would not fall step by step.
    Clean(*t, *s, tick);
  }
  Lost(*t, tick);
  EXPECT_TRUE(s->NukedByDroppedRate());
  EXPECT_EQ(s->C().Receive(), std::nullopt);  // the waiting tick went as dropped
  EXPECT_TRUE(t->IsSubscribed("task"));
  s->Unsubscribe();
}

TEST(Ticker, NoNukingBeforeThirtyOneOutcomesNorForConsecutiveLosses) {
  auto t = NewManual();
  auto s = t->Subscribe("task");
  s->C();
  s->NukeOnDroppedRate(1);  // any loss among 32 is too many, once judged
  int tick = 0;
  // Thirty clean deliveries and one loss make 31 outcomes, one short of the 32 that the rule looks
  // at.
  for (int i = 0; i < 30; ++i) Clean(*t, *s, tick);
  Lost(*t, tick);  // 31st outcome: not judged yet
  for (int i = 0; i < 50; ++i) Lost(*t, tick);  // one run of losses records once
  EXPECT_FALSE(s->NukedByDroppedRate());
  // Ends the run of losses and adds the 32nd outcome. Now 31 of 32 are clean, about 97%, which is
  // below the 99% that a rate of 1 demands.
  Clean(*t, *s, tick);
  Lost(*t, tick);
  EXPECT_TRUE(s->NukedByDroppedRate());
  s->Unsubscribe();

  // Both values lie just outside 1 to 99, which turns the rule off.
  for (int64_t off : {0, 100}) {
    auto u = t->Subscribe("off");
    u->C();
    u->NukeOnDroppedRate(off);
    for (int i = 0; i < 100; ++i) Lost(*t, tick);
    EXPECT_FALSE(u->NukedByDroppedRate());
    u->Unsubscribe();
  }
}

TEST(AlignmentDelay, SleepsToTheNextAlignedInstant) {
  // A whole minute, so for the periods of 1 s and 60 s below the time since noon is itself the
  // remainder that the delay is computed from.
  const WallTime noon = base::FromUnixNano(int64_t{1718193600} * 1000000000);  // 12:00:00 UTC
  struct Case {
    base::Duration since_noon, period, offset, want;
  };
  // In {800ms, 1s, 500ms} the remainder is past the offset, so the wait is 1000 + 500 - 800 = 700
  // ms. An offset equal to the period never equals the remainder, so {0ms, 1s, 1s} waits a full
  // second instead of none.
  const Case cases[] = {
      {300ms, 1s, 1s, 700ms}, {800ms, 1s, 500ms, 700ms}, {200ms, 1s, 500ms, 300ms},
      {0ms, 1s, 1s, 1s},      {500ms, 1s, 500ms, 0ms},   {3s, 60s, 5s, 2s},
      {7s, 60s, 5s, 58s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AlignmentDelay(noon + c.since_noon, c.period, c.offset), c.want)
        << base::FormatDuration(c.since_noon) << " " << base::FormatDuration(c.offset);
  }
}

TEST(Ticker, AlignedTickerTicksOnWholeSecondsOfTheFakeClock) {
  base::FakeClock clock(base::FromUnixNano(int64_t{1718193600} * 1000000000 + 300000000));  // 12:00:00.300
  const WallTime noon = base::FromUnixNano(int64_t{1718193600} * 1000000000);
  auto t = New(1s, 1s, clock);
  auto s = t->Subscribe("task");
  auto& ch = s->C();
  // Advancing before the clock thread sleeps could let it work out its delay from the later time,
  // and the tick expected below would not come.
  ASSERT_TRUE(clock.AwaitPending(1));  // the alignment sleep
  clock.Advance(700ms);
  EXPECT_EQ(ch.Receive(), noon + 1s);
  for (int i = 2; i <= 4; ++i) {
    ASSERT_TRUE(clock.AwaitPending(1));  // the periodic timer
    clock.Advance(1s);
    EXPECT_EQ(ch.Receive(), noon + std::chrono::seconds(i));
  }
  t->Stop();
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_FALSE(t->FinishCh().Fired());
  s->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().WaitFor(0s));
}

TEST(Ticker, UnalignedTickerFirstTicksOnePeriodAfterNew) {
  base::FakeClock clock;
  auto t = New(10s, -1s, clock);
  auto s = t->Subscribe("task");
  auto& ch = s->C();
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(9s);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  clock.Advance(1s);
  // Blocks until the clock thread has delivered; the fake clock stands still meanwhile, so `Now`
  // is still the tick's time.
  EXPECT_EQ(ch.Receive(), clock.Now());
  s->Unsubscribe();
}

TEST(Ticker, StopDuringAlignmentClosesTheMailboxes) {
  base::FakeClock clock;
  auto t = New(60s, 30s, clock);
  auto s = t->Subscribe("task");
  ASSERT_TRUE(clock.AwaitPending(1));
  t->Stop();
  // Closing is the clock thread's work, so this waits for it to wake from its alignment sleep,
  // long before the sleep would have ended.
  EXPECT_EQ(s->C().Receive(), std::nullopt);
  s->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Fired());
}

TEST(Ticker, WithContextStopsTheTickerWhenTheContextEnds) {
  base::FakeClock clock;
  auto t = New(1s, 1s, clock);
  base::Context ctx = base::Context().WithCancel();
  t->WithContext(ctx);
  auto s = t->Subscribe("task");
  auto& ch = s->C();
  ctx.Cancel();
  // Returns once the watcher has stopped the ticker and the clock thread has closed the mailbox,
  // so `Stopped` can be checked next without a race.
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_TRUE(t->Stopped());
  s->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().WaitFor(0s));

  // A ticker stopped first lets its watcher go without touching the context.
  auto u = New(1s, 1s, clock);
  base::Context other = base::Context().WithCancel();
  u->WithContext(other);
  u->Stop();
  // The destructor joins the watcher, so this would hang if the watcher waited only for the
  // context, which is never cancelled.
  u.reset();
  EXPECT_FALSE(other.IsDone());
}

TEST(Ticker, TasksLeaveTheirLoopsAtStopAndFinishFires) {
  base::FakeClock clock;
  base::ScopedDefaultClock use(clock);  // so that the waits without deadline show in Parked
  auto t = New(1s, -1s, clock);
  std::vector<std::thread> tasks;
  std::atomic<int> ticks{0};
  for (int i = 0; i < 5; ++i) {
    auto s = t->Subscribe("task" + std::to_string(i));
    tasks.emplace_back([s, &ticks] {
      auto& ch = s->C();
      while (ch.Receive()) ++ticks;
      s->Unsubscribe();
    });
  }
  // Each task must have started its subscription before time moves, or it would miss the single
  // tick and the count would fall short of 5.
  ASSERT_TRUE(clock.AwaitParked(6));  // five tasks and the clock thread
  clock.Advance(1s);
  // Parked again means that every task has taken its tick and is back in `Receive` before the
  // stop.
  ASSERT_TRUE(clock.AwaitParked(6));
  t->Stop();
  // The default clock is the fake one here and no longer advances, so the time limit has to run on
  // the real clock.
  EXPECT_TRUE(t->FinishCh().WaitFor(10s, base::RealClock()));
  for (auto& th : tasks) th.join();
  EXPECT_EQ(ticks, 5);
}

// Real time: a 200 ms ticker aligned to whole periods of the wall clock.
TEST(TickerSmoke, AlignedTickerTicksOnWholePeriods) {
  constexpr int64_t kPeriod = 200'000'000;
  auto t = New(std::chrono::nanoseconds(kPeriod), std::chrono::nanoseconds(0), base::RealClock());
  auto s = t->Subscribe("smoke");
  auto& ch = s->C();
  WallTime last{};
  for (int i = 0; i < 3; ++i) {
    // The time limit turns a missing tick into a failure instead of a hang.
    auto tick = ch.ReceiveFor(2s, base::RealClock());
    ASSERT_TRUE(tick.has_value());
    // Ticks arrive just after a whole period, give or take scheduling.
    int64_t late = base::UnixNano(*tick) % kPeriod;
    // A tick that came too early would fail too: its remainder would be close to the full 200 ms.
    EXPECT_LT(late, 60'000'000) << i;
    if (i > 0) {
      EXPECT_NEAR(static_cast<double>((*tick - last).count()), kPeriod, 60e6);
    }
    last = *tick;
  }
  t->Stop();
  s->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Fired());
}

TEST(Ticker, NewRejectsNonPositivePeriods) { EXPECT_THROW(New(0s, 0s), base::InternalFailure); }

}  // namespace
}  // namespace zq::core::polytick
