/*
 * Checks run times on both sides of the filter's limits, with a threshold of one second, and that
 * marking a statement unimportant keeps its earlier bits.
 */
#include "agents/queryagent/filter/long_running/long_running.h"

#include <gtest/gtest.h>

#include "tests/fakes/queryevent/queryevent.h"

namespace zq::agents::queryagent::filter::long_running {
namespace {

TEST(LongRunningFilter, SamplesOnlyStrictlyAboveTheThreshold) {
  struct Case {
    int64_t ns;
    Result want;
  };
  // One nanosecond above the threshold is enough, while exactly one second is not. 999 and 1001
  // show that 1000 is matched exactly, not as a range.
  const Case cases[] = {
      {1000000000, 0},
      {1000000001, kSample | kImportant},
      {5000000000, kSample | kImportant},
      {0, kUnimportant},
      {1000, kUnimportant},
      {999, 0},
      {1001, 0},
  };
  LongRunningFilter f(1);
  for (const auto& c : cases) {
    tests::FakeQueryEvent e({.duration = base::Duration(c.ns)});
    EXPECT_EQ(f.Check({}, e, 0), c.want) << c.ns;
  }
  tests::FakeQueryEvent fast({.duration = base::Duration(0)});
  EXPECT_EQ(f.Check({}, fast, kSample), Result(kSample | kUnimportant));
}

}  // namespace
}  // namespace zq::agents::queryagent::filter::long_running
