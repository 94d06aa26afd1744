/*
 * Runs the filter over events that differ in error, warnings, family and text, each starting from
 * result 0, so the expected value is exactly what the filter adds.
 */
#include "agents/queryagent/filter/query_error/query_error.h"

#include <gtest/gtest.h>

#include "agents/common/placeholder.h"
#include "tests/fakes/queryevent/queryevent.h"

namespace zq::agents::queryagent::filter::query_error {
namespace {

TEST(ErrorFilter, SamplesErrorsWarningsAndMalformedStatementsWithText) {
  const uint64_t malformed = common::MalformedQueryID();
  struct Case {
    tests::QueryEventData event;
    Result want;
  };
  // The last two rows share the malformed family and have neither error nor warnings, so the text
  // alone decides between a drop and an important sample.
  const Case cases[] = {
      {{.error = "1064", .queryId = 1, .text = "x"}, kSample | kImportant},
      {{.queryId = 1, .text = "x", .warnings = 2}, kSample | kImportant},
      {{.queryId = 1, .text = "x"}, 0},
      {{.queryId = malformed}, kDrop},
      {{.queryId = malformed, .text = "selec 1"}, kSample | kImportant},
  };
  ErrorFilter f;
  for (const auto& c : cases) {
    tests::FakeQueryEvent e(c.event);
    EXPECT_EQ(f.Check({}, e, 0), c.want) << c.event.text;
  }
}

}  // namespace
}  // namespace zq::agents::queryagent::filter::query_error
