#include "core/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/errors.h"

// The loop itself never returns; tests/probes/shutdown runs it in a child
// process and sends it real signals.
namespace zq::core::signals {
namespace {

TEST(Signals, SelfInterruptBeforeTheLoopIsLost) {
  EXPECT_FALSE(SelfInterrupt());
  EXPECT_FALSE(SelfInterrupt());
}

TEST(Signals, NamesOfTheRoutedSignals) {
  EXPECT_EQ(Name(SIGHUP), "hangup");
  EXPECT_EQ(Name(SIGINT), "interrupt");
  EXPECT_EQ(Name(SIGTERM), "terminated");
  EXPECT_EQ(Name(SIGUSR1), "signal 10");
}

TEST(Signals, NotifiedSignalsReachTheirQueueOfOnePlace) {
  using namespace std::chrono_literals;
  base::Chan<int> q(1);
  Notify(q, {50, 51});
  ASSERT_EQ(::raise(51), 0);
  EXPECT_EQ(q.ReceiveFor(5s), 51);
  // A burst finds the place taken: the first stays, the rest are dropped.
  ASSERT_EQ(::raise(50), 0);
  ASSERT_EQ(::raise(51), 0);
  ASSERT_EQ(::raise(51), 0);
  while (q.size() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // time for the others to be forwarded, and dropped
  EXPECT_EQ(q.TryReceive(), 50);
  EXPECT_FALSE(q.ReceiveFor(100ms));
}

TEST(Signals, NotifyRefusesTheLoopsSignalsAndSecondRoutes) {
  base::Chan<int> q(1);
  EXPECT_THROW(Notify(q, {SIGINT}), base::InternalFailure);
  Notify(q, {52});
  EXPECT_THROW(Notify(q, {52}), base::InternalFailure);
}

}  // namespace
}  // namespace zq::core::signals
