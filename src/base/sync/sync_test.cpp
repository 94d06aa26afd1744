/*
 * Tests channels, signals, wait groups, select, timers and contexts, most of them on a fake
 * default clock. The usual order is to start a thread, wait until the clock counts it as parked or
 * pending, and only then send, close, fire or advance, so that the blocking path is the one
 * tested. Results written by a thread are read after its join, which is what lets many of them be
 * plain variables. The tests that use plain TEST run on real time, either to race threads against
 * each other or because they need no waiting.
 */
#include "base/sync.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zq::base {
namespace {

using namespace std::chrono_literals;

// Runs the test body with a fake default clock, so every wait in it parks
// where the test can see it.
class WithFakeClock : public ::testing::Test {
 protected:
  FakeClock clock_;
  // Must follow clock_: members are destroyed in reverse order, so the default clock is restored
  // before the fake one goes.
  ScopedDefaultClock use_{clock_};
};

using ChanTest = WithFakeClock;

TEST_F(ChanTest, BufferedIsFifoAndBounded) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.capacity(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  int three = 3;
  EXPECT_FALSE(ch.TrySend(std::move(three)));
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST_F(ChanTest, FailedTrySendLeavesTheValue) {
  Chan<std::unique_ptr<int>> ch(0);
  auto p = std::make_unique<int>(7);
  // With no buffer and no receiver the send must fail. std::move alone moves nothing, so p keeps
  // its pointer as long as TrySend does not take it before it has a place for it.
  EXPECT_FALSE(ch.TrySend(std::move(p)));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 7);
}

TEST_F(ChanTest, CloseDeliversQueuedElementsFirst) {
  Chan<std::string> ch(3);
  ch.Send("a");
  ch.Send("b");
  ch.Close();
  EXPECT_TRUE(ch.closed());
  EXPECT_EQ(ch.Receive(), "a");
  EXPECT_EQ(ch.Receive(), "b");
  EXPECT_EQ(ch.Receive(), std::nullopt);
  // The end is lasting: once the queue is drained, each further Receive returns nullopt at once
  // and does not block.
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST_F(ChanTest, CloseWakesWaitingReceivers) {
  Chan<int> ch(1);
  std::vector<std::thread> ts;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      if (!ch.Receive()) ++ended;
    });
  }
  // Without this, Close could run before some thread reaches Receive. That thread would find the
  // channel already closed, and the wake-up would go untested.
  ASSERT_TRUE(clock_.AwaitParked(3));
  ch.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(ended, 3);
}

TEST_F(ChanTest, SendOnClosedOrClosingTwiceIsAnInternalFailure) {
  Chan<int> ch(1);
  ch.Close();
  EXPECT_THROW(ch.Send(1), InternalFailure);
  EXPECT_THROW(ch.TrySend(1), InternalFailure);
  EXPECT_THROW(ch.Close(), InternalFailure);
}

TEST_F(ChanTest, CloseFailsAWaitingSender) {
  Chan<int> ch(0);
  std::atomic<bool> failed{false};
  std::thread t([&] {
    try {
      ch.Send(1);
    } catch (const InternalFailure&) {
      failed = true;
    }
  });
  // The sender must already be blocked. A Send that starts after Close throws too, but by the path
  // tested above.
  ASSERT_TRUE(clock_.AwaitParked(1));
  ch.Close();
  t.join();
  EXPECT_TRUE(failed);
}

TEST_F(ChanTest, ZeroCapacityHandsOverOnlyToAWaitingReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  std::optional<int> got;
  std::thread t([&] { got = ch.Receive(); });
  ASSERT_TRUE(clock_.AwaitParked(1));
  EXPECT_TRUE(ch.TrySend(5));
  t.join();
  EXPECT_EQ(got, 5);
  // The 5 went straight to the receiver; a channel of capacity 0 stores nothing.
  EXPECT_EQ(ch.size(), 0u);
}

TEST_F(ChanTest, BlockedSenderResumesInOrderWhenRoomFrees) {
  Chan<int> ch(1);
  ch.Send(1);
  std::thread t([&] { ch.Send(2); });
  ASSERT_TRUE(clock_.AwaitParked(1));
  // Taking 1 frees the only place, which lets the blocked Send(2) finish, so the join below
  // returns.
  EXPECT_EQ(ch.Receive(), 1);
  t.join();
  EXPECT_EQ(ch.Receive(), 2);
}

TEST_F(ChanTest, ReceiveUntilFollowsTheGivenClock) {
  Chan<int> ch(1);
  // Starts with a value so that the nullopt expected below must come from the timed-out receive.
  std::optional<int> got = 42;
  std::thread t([&] { got = ch.ReceiveFor(5s); });
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(4s);
  // 4s of the 5s have passed, so the receiver must still be waiting; the next second reaches its
  // deadline.
  EXPECT_EQ(clock_.Parked(), 1u);
  clock_.Advance(1s);
  t.join();
  EXPECT_EQ(got, std::nullopt);

  // A wait on another clock is not moved by this one.
  FakeClock other;
  std::thread u([&] { got = ch.ReceiveUntil(Deadline::After(1s, other)); });
  ASSERT_TRUE(other.AwaitPending(1));
  clock_.Advance(1h);
  EXPECT_EQ(other.Parked(), 1u);
  // The other clock has not moved, so only the arriving element can end this wait.
  ch.Send(9);
  u.join();
  EXPECT_EQ(got, 9);
}

TEST_F(ChanTest, SendUntilGivesUpAtTheDeadline) {
  Chan<int> ch(0);
  // Starts as true so that false can only come from SendUntil giving up.
  bool sent = true;
  std::thread t([&] { sent = ch.SendUntil(1, Deadline::After(1s)); });
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(1s);
  t.join();
  EXPECT_FALSE(sent);
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  // Capacity 0 exercises direct hand-over, 1 constant blocking on both sides, and 16 the buffered
  // path.
  for (size_t cap : {0, 1, 16}) {
    Chan<int> ch(cap);
    constexpr int kPer = 2000, kProducers = 4, kConsumers = 3;
    std::vector<std::thread> producers, consumers;
    std::vector<std::vector<int>> got(kConsumers);
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        // Values are unique and name their producer: element 5 of producer 3 is 3 * 2000 + 5 =
        // 6005, and 6005 / 2000 gives 3 again.
        for (int i = 0; i < kPer; ++i) ch.Send(p * kPer + i);
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        while (auto v = ch.Receive()) got[c].push_back(*v);
      });
    }
    for (auto& t : producers) t.join();
    // Only after all producers are joined, since a Send on a closed channel throws. Closing is
    // what ends the consumers' loops once the queue is empty.
    ch.Close();
    for (auto& t : consumers) t.join();
    std::set<int> all;
    size_t n = 0;
    for (auto& g : got) {
      n += g.size();
      all.insert(g.begin(), g.end());
      // Each producer's elements reach any one consumer in sending order.
      std::vector<int> last(kProducers, -1);
      for (int v : g) {
        EXPECT_GT(v, last[v / kPer]);
        last[v / kPer] = v;
      }
    }
    // Both checks are needed: the count alone would miss one lost element offset by one delivered
    // twice, and the set alone would miss duplicates.
    EXPECT_EQ(n, size_t{kPer * kProducers}) << "capacity " << cap;
    EXPECT_EQ(all.size(), size_t{kPer * kProducers});
  }
}

using SignalTest = WithFakeClock;

TEST_F(SignalTest, OnlyTheFirstFireCountsAndEveryWaiterWakes) {
  Signal s;
  std::vector<std::thread> ts;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      s.Wait();
      ++woke;
    });
  }
  ASSERT_TRUE(clock_.AwaitParked(4));
  EXPECT_FALSE(s.Fired());
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(s.Fired());
  // A signal that has fired wins over a deadline that is already due, so a zero wait serves as a
  // poll.
  EXPECT_TRUE(s.WaitFor(0s));
}

TEST_F(SignalTest, WaitWithDeadlineTimesOutByTheClock) {
  Signal s;
  bool fired = true;
  std::thread t([&] { fired = s.WaitFor(30s); });
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(30s);
  t.join();
  EXPECT_FALSE(fired);
}

using WaitGroupTest = WithFakeClock;

TEST_F(WaitGroupTest, WaitReturnsWhenEveryTaskIsDone) {
  WaitGroup wg;
  Chan<int> go(0);
  std::vector<std::thread> ts;
  wg.Add(3);
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      go.Receive();
      wg.Done();
    });
  }
  // No task can pass go yet, so the count is still 3 and the zero deadline ends the wait with
  // false.
  EXPECT_FALSE(wg.WaitUntil(Deadline::After(0s)));
  for (int i = 0; i < 3; ++i) go.Send(i);
  wg.Wait();
  for (auto& t : ts) t.join();
  // The count is back at 0, and one more Done would take it below zero.
  EXPECT_THROW(wg.Done(), InternalFailure);
}

using SelectTest = WithFakeClock;

TEST_F(SelectTest, TakesTheReadyCase) {
  Chan<int> a(1), b(1);
  Signal stop;
  std::optional<int> va, vb;
  Select sel;
  const int kA = sel.AddReceive(a, &va);
  const int kB = sel.AddReceive(b, &vb);
  const int kStop = sel.AddSignal(stop);
  EXPECT_EQ(sel.Poll(), Select::kNone);
  b.Send(2);
  EXPECT_EQ(sel.Wait(), kB);
  EXPECT_EQ(vb, 2);
  stop.Fire();
  EXPECT_EQ(sel.Wait(), kStop);
  // A fired signal stays ready. Left enabled, it would compete with the closed channel below and
  // the chosen case would be a matter of chance.
  sel.SetEnabled(kStop, false);
  a.Close();
  // A closed and empty channel counts as ready to receive and yields nullopt.
  EXPECT_EQ(sel.Wait(), kA);
  EXPECT_EQ(va, std::nullopt);
}

TEST_F(SelectTest, WakesOnTheFirstEventWhileWaiting) {
  Chan<std::string> a(0);
  Signal stop;
  std::optional<std::string> v;
  Select sel;
  const int kA = sel.AddReceive(a, &v);
  sel.AddSignal(stop);
  int got = -5;
  std::thread t([&] { got = sel.Wait(); });
  ASSERT_TRUE(clock_.AwaitParked(1));
  a.Send("x");  // hand-over to the waiting select
  t.join();
  EXPECT_EQ(got, kA);
  EXPECT_EQ(v, "x");
}

TEST_F(SelectTest, DeadlineFollowsTheClock) {
  Chan<int> a(1);
  std::optional<int> v;
  Select sel;
  sel.AddReceive(a, &v);
  sel.SetDeadline(Deadline::After(1min));
  // Starts at a value other than the expected kTimedOut, so the result must come from Wait.
  int got = 0;
  std::thread t([&] { got = sel.Wait(); });
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(1min);
  t.join();
  EXPECT_EQ(got, Select::kTimedOut);
  EXPECT_EQ(a.size(), 0u);
}

TEST_F(SelectTest, SendCaseMovesOnlyWhenChosen) {
  Chan<std::string> full(1), out(1);
  full.Send("old");
  std::string a = "to-full", b = "to-out";
  Select sel;
  sel.AddSend(full, &a);
  const int kOut = sel.AddSend(out, &b);
  // full has no room, so the second case is the only one ready. The string of the case not chosen
  // must stay whole for a later attempt.
  EXPECT_EQ(sel.Wait(), kOut);
  EXPECT_EQ(a, "to-full");
  EXPECT_EQ(out.Receive(), "to-out");
}

TEST_F(SelectTest, SendUnlessFiredWaitsForRoomOrTheSignal) {
  Chan<std::string> ch(1);
  Signal stop;
  EXPECT_TRUE(SendUnlessFired(ch, std::string("a"), stop));
  bool sent = false;
  std::thread t([&] { sent = SendUnlessFired(ch, std::string("b"), stop); });
  ASSERT_TRUE(clock_.AwaitParked(1));
  EXPECT_EQ(ch.Receive(), "a");  // the room frees the waiting sender
  t.join();
  EXPECT_TRUE(sent);
  // The queue now holds "b", so this sender blocks until the signal fires.
  std::thread u([&] { sent = SendUnlessFired(ch, std::string("c"), stop); });
  ASSERT_TRUE(clock_.AwaitParked(1));
  stop.Fire();
  u.join();
  EXPECT_FALSE(sent);
  EXPECT_FALSE(SendUnlessFired(ch, std::string("d"), stop));  // a full queue is not waited on
  // Neither "c" nor "d" got in: a send that gives up leaves nothing behind.
  EXPECT_EQ(ch.Receive(), "b");
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Select, ChoosesFairlyAmongReadyCases) {
  Chan<int> a(1), b(1), c(1);
  std::optional<int> v;
  Select sel;
  sel.AddReceive(a, &v);
  sel.AddReceive(b, &v);
  sel.AddReceive(c, &v);
  int counts[3] = {};
  for (int i = 0; i < 3000; ++i) {
    // Refills the one channel emptied by the last round. The other two are still full and refuse,
    // so all three cases are ready at each Wait.
    a.TrySend(0);
    b.TrySend(1);
    c.TrySend(2);
    // Uses the case number as an index, which relies on cases being numbered from 0 in the order
    // they were added.
    ++counts[sel.Wait()];
  }
  // With even odds each count is near 1000 with a standard deviation of about 26, so 800 leaves
  // ample margin against chance failures.
  for (int n : counts) EXPECT_GT(n, 800);
}

// Both sides wait in a Select, so a hand-over has to settle two waits together. If only one side
// were settled, an element would be lost or a thread would hang.
TEST(Select, HandsOverBetweenTwoSelectsOnAZeroCapacityChannel) {
  constexpr int kN = 2000;
  Chan<int> ch(0);
  Signal never;
  std::thread sender([&] {
    Select sel;
    int v = 0;
    sel.AddSend(ch, &v);
    sel.AddSignal(never);
    for (int i = 0; i < kN; ++i) {
      // The case holds a pointer to v, so the same Select sends a new value each round without
      // being rebuilt.
      v = i;
      ASSERT_EQ(sel.Wait(), 0);
    }
  });
  Select sel;
  std::optional<int> got;
  sel.AddReceive(ch, &got);
  sel.AddSignal(never);
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(sel.Wait(), 0);
    EXPECT_EQ(got, i);
  }
  sender.join();
}

using TimerTest = WithFakeClock;

TEST_F(TimerTest, OneShotFiresOnceAtItsTime) {
  WallTime start = clock_.Now();
  Timer t(5s);
  clock_.Advance(4s);
  EXPECT_EQ(t.C().TryReceive(), std::nullopt);
  clock_.Advance(10s);
  // The clock jumped from 4s to 14s, but the element carries the instant the timer was due, 5s.
  EXPECT_EQ(t.C().TryReceive(), start + 5s);
  EXPECT_FALSE(t.Stop());
  // Reset returns false because the timer had already fired, yet it arms it again, which the true
  // from Stop confirms.
  EXPECT_TRUE(t.Reset(1s) == false);
  EXPECT_TRUE(t.Stop());
  clock_.Advance(1h);
  EXPECT_EQ(t.C().TryReceive(), std::nullopt);
}

TEST_F(TimerTest, PeriodicDeliversEachPeriodAndDropsWhatIsNotTaken) {
  WallTime start = clock_.Now();
  PeriodicTimer t(1s);
  for (int i = 1; i <= 3; ++i) {
    clock_.Advance(1s);
    EXPECT_EQ(t.C().TryReceive(), start + std::chrono::seconds(i));
  }
  clock_.Advance(5s);  // five firings, one place: the first stays
  EXPECT_EQ(t.C().TryReceive(), start + 4s);
  EXPECT_EQ(t.C().TryReceive(), std::nullopt);
  // The clock stands at start + 8s, so the first firing of the new period is due at 18s and
  // nothing may come at 17s.
  t.Reset(10s);
  clock_.Advance(9s);
  EXPECT_EQ(t.C().TryReceive(), std::nullopt);
  clock_.Advance(1s);
  EXPECT_EQ(t.C().TryReceive(), start + 18s);
  t.Stop();
  clock_.Advance(1min);
  EXPECT_EQ(t.C().TryReceive(), std::nullopt);
  EXPECT_EQ(clock_.Pending(), 0u);
}

// The result stays on the grid of due plus whole periods and lies strictly after now. At 35s late
// with a 10s period, 10, 20 and 30 have passed, so 40 is next; at exactly 10s late it is 20, not
// 10.
TEST(NextPeriodic, OnePeriodLaterOrTheFirstInstantAfterNow) {
  const MonoTime due = MonoTime() + 100s;
  struct Case {
    const char* what;
    Duration now;  // after due
    Duration want;
  } cases[] = {
      {"on time", 0s, 10s},
      {"late within the period", 9s, 10s},
      {"exactly at the next instant", 10s, 20s},
      {"three periods missed", 35s, 40s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextPeriodic(due, 10s, due + c.now), due + c.want) << c.what;
  }
  // A due time at the maximum stays there, because adding a period would overflow.
  EXPECT_EQ(NextPeriodic(MonoTime::max(), 10s, due), MonoTime::max());
}

TEST(PeriodicTimer, RejectsNonPositivePeriods) {
  EXPECT_THROW(PeriodicTimer(0s), InternalFailure);
}

TEST(Timer, RealTimerWakesAReceiver) {
  Timer t(5ms, RealClock());
  // The 10s only bounds a failing run; the element is due after 5ms.
  EXPECT_TRUE(t.C().ReceiveFor(10s, RealClock()).has_value());
}

using ContextTest = WithFakeClock;

TEST_F(ContextTest, CancelEndsTheContextAndItsChildren) {
  Context root;
  Context parent = root.WithCancel();
  Context child = parent.WithCancel();
  EXPECT_FALSE(child.IsDone());
  EXPECT_TRUE(child.Err().ok());
  parent.Cancel();
  EXPECT_TRUE(child.Done().WaitFor(0s));
  EXPECT_EQ(child.Err().text(), "context canceled");
  EXPECT_FALSE(root.IsDone());
  root.Cancel();  // the background cannot be cancelled
  EXPECT_FALSE(root.IsDone());
  // A child made from a context that has already ended must start as ended, since no later cancel
  // would reach it.
  Context late = parent.WithCancel();
  EXPECT_TRUE(late.IsDone());
}

TEST_F(ContextTest, DeadlineEndsItByTheClock) {
  Context ctx = Context().WithTimeout(30s);
  Context child = ctx.WithTimeout(1h);
  // The child asks for 1h but its parent ends after 30s, and the earlier deadline holds.
  EXPECT_EQ(child.deadline().time(), ctx.deadline().time());
  clock_.Advance(29s);
  EXPECT_FALSE(child.IsDone());
  clock_.Advance(1s);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(child.IsDone());
  EXPECT_EQ(child.Err().text(), "context deadline exceeded");
  // The first reason stays: cancelling after the deadline does not change the error.
  ctx.Cancel();
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  EXPECT_TRUE(Context().WithTimeout(-1s).IsDone());
}

TEST_F(ContextTest, DroppedChildrenLeaveNoTimer) {
  Context parent = Context().WithCancel();
  // Each child is dropped at once. Were its timer to outlive it, 100 alarms would stay pending for
  // an hour.
  for (int i = 0; i < 100; ++i) parent.WithTimeout(1h);
  EXPECT_EQ(clock_.Pending(), 0u);
}

// Signal delivery (a profiler's timer signal, say) interrupts system calls;
// the waits must neither end early nor miss their event because of it.
TEST(Waits, SurviveSignalDelivery) {
  struct sigaction sa {};
  // An empty handler and not SIG_IGN, because an ignored signal does not interrupt system calls.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);

  Signal never, timed, done;
  Chan<int> ch(0);
  bool timed_out = false;
  std::optional<int> got;
  Duration waited{};
  std::thread t([&] {
    MonoTime start = RealClock().Monotonic();
    timed_out = !never.WaitFor(std::chrono::milliseconds(100), RealClock());
    waited = RealClock().Monotonic() - start;
    timed.Fire();
    got = ch.Receive();
    done.Fire();
  });
  pthread_t handle = t.native_handle();
  // The loop covers both waits of the thread, the timed one and then the receive. The handle stays
  // valid even if the thread has just returned, since it is joined only after the loop.
  while (!done.Fired()) {
    pthread_kill(handle, SIGUSR2);
    // Offered only while the receiver waits (capacity 0), amid the signals.
    if (timed.Fired()) ch.TrySend(5);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  t.join();
  // Restored only after the join: a signal still on its way to the thread would otherwise meet the
  // old action, which by default ends the process.
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_TRUE(timed_out);
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_EQ(got, 5);
}

}  // namespace
}  // namespace zq::base
