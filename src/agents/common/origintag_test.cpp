/*
 * Runs a table of origins through ScrubOriginTag, covering addresses with ports, a bare name and
 * empty input.
 */
#include "agents/common/origintag.h"

#include <gtest/gtest.h>

namespace zq::agents::common {
namespace {

TEST(ScrubOriginTag, KeepsTheHostPartScrubbed) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"10.1.2.3:51234", "10_1_2_3"}, {"[fe80::1]:3306", "fe80_1"}, {"db-host", "db_host"}, {"", ""},
      {"[fe80::1", "fe80_1"},  // no closing bracket: the whole origin
      {"DB.Local:1", "db_local"},
  };
  // Streaming the input names the failing row, since all rows share this one check.
  for (const Case& c : cases) EXPECT_EQ(ScrubOriginTag(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zq::agents::common
