/*
 * Runs the filter over a table of texts and compares whole results, so a match must add kDrop and
 * also keep the incoming kSample.
 */
#include "agents/queryagent/filter/drop_kavrimot_queries/drop_kavrimot_queries.h"

#include <gtest/gtest.h>

#include "tests/fakes/queryevent/queryevent.h"

namespace zq::agents::queryagent::filter::drop_kavrimot_queries {
namespace {

TEST(DropKavrimotQueriesFilter, DropsTextsThatCarryTheMarkerAnywhere) {
  struct Case {
    const char* text;
    Result want;
  };
  // The underscore in sample_explain breaks the match, and an empty text passes through unchanged.
  const Case cases[] = {
      {"/*zqopts=sampleexplain*/ SELECT 1", kSample | kDrop},
      {"SELECT 'sampleexplain' FROM t", kSample | kDrop},
      {"SELECT sample_explain FROM t", kSample},
      {"", kSample},
  };
  DropKavrimotQueriesFilter f;
  for (const auto& c : cases) {
    tests::FakeQueryEvent e({.text = c.text});
    EXPECT_EQ(f.Check({}, e, kSample), c.want) << c.text;
  }
}

}  // namespace
}  // namespace zq::agents::queryagent::filter::drop_kavrimot_queries
