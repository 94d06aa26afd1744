/*
 * Runs the filter on results with and without the sample bit: a missing one adds DROP to whatever
 * bits came in, and a present one passes unchanged.
 */
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"

#include <gtest/gtest.h>

#include "tests/fakes/queryevent/queryevent.h"

namespace zq::agents::queryagent::filter::drop_unsampled {
namespace {

TEST(DropUnsampledFilter, DropsWhatHasNoSample) {
  DropUnsampledFilter f;
  tests::FakeQueryEvent e({});
  EXPECT_EQ(f.Check({}, e, 0), Result(kDrop));
  EXPECT_EQ(f.Check({}, e, kImportant | kRateLimited), Result(kImportant | kRateLimited | kDrop));
  EXPECT_EQ(f.Check({}, e, kSample), Result(kSample));
}

}  // namespace
}  // namespace zq::agents::queryagent::filter::drop_unsampled
