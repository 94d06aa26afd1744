#include "core/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
}  // namespace zq::core::signals
