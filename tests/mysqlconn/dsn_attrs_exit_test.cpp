// An invalid custom DSN attribute ends the agent with status 2 and a fatal
// line naming the item; valid ones let it go on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/fixtures/child.h"

namespace zq::tests {
namespace {

using testing::HasSubstr;

TEST(CustomDsnAttributes, AnInvalidItemEndsTheProcessWithStatus2) {
  struct Case {
    std::string attrs;
    int status;
    std::string stderrPart;
  };
  const Case cases[] = {
      {"a=1|wait_timeout=600||sql_mode='ANSI'", 0, ""},
      {" a=1", 2, "[FATAL]"},
      {"a =1", 2, "invalid custom DSN attr [a =1]"},
      {"a=1|noequals", 2, "invalid custom DSN attr [noequals]"},
      {"x=1;DROP TABLE t", 2, "invalid custom DSN attr [x=1;DROP TABLE t]"},
  };
  for (const auto& c : cases) {
    Child probe(ZQ_DSN_PROBE, {c.attrs}, ChildOptions{.drop_env = {"__ZQ_SUPERVISOR="}});
    EXPECT_EQ(probe.Wait(), c.status) << c.attrs;
    EXPECT_THAT(probe.stderr_text(), HasSubstr(c.stderrPart)) << c.attrs;
    EXPECT_EQ(probe.stdout_rest(), c.status == 0 ? "valid\n" : "") << c.attrs;
  }
}

}  // namespace
}  // namespace zq::tests
