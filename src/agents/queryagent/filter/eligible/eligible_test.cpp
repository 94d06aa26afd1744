/*
 * Runs one filter object over a table of events, each starting from result 0. Sharing the object
 * is fine because the filter keeps no state. Results are compared in printed form, so a failure
 * shows the names of the bits.
 */
#include "agents/queryagent/filter/eligible/eligible.h"

#include <gtest/gtest.h>

#include "tests/fakes/queryevent/queryevent.h"

namespace zq::agents::queryagent::filter::eligible {
namespace {

TEST(EligibleFilter, DropsWhatCannotBeSampled) {
  struct Case {
    tests::QueryEventData event;
    Result want;
  };
  // "Query" differs from "query" in case alone and is dropped. The row with two tags has no text
  // and carries the marker second, so it needs the whole tag list scanned and shows both bits set.
  const Case cases[] = {
      {{.action = "query", .text = "select 1"}, 0},
      {{.action = "execute", .text = "select 1"}, 0},
      {{.action = "prepare", .text = "select 1"}, kDrop},
      {{.action = "Query", .text = "select 1"}, kDrop},
      {{.action = "query", .isCursorOp = true, .text = "select 1"}, kDrop},
      {{.action = "query"}, kUnimportant},
      {{.action = "query", .tags = {{"zqopts", "sampleexplain"}}, .text = "x"}, kDrop},
      {{.action = "query", .tags = {{"a", "b"}, {"zqopts", "sampleexplain"}}}, kUnimportant | kDrop},
      {{.action = "query", .tags = {{"zqopts", "other"}}, .text = "x"}, 0},
  };
  EligibleFilter f;
  for (const auto& c : cases) {
    tests::FakeQueryEvent e(c.event);
    EXPECT_EQ(f.Check({}, e, 0).String(), c.want.String()) << c.event.action;
  }
}

}  // namespace
}  // namespace zq::agents::queryagent::filter::eligible
