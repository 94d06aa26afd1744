/*
 * Walks one process through a series of values for the variable and checks the answer after each
 * change.
 */
#include "agents/options/supervisor.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zq::agents::options {
namespace {

TEST(IsSupervisorChild, ReadsTheVariableAfreshAndTakesEmptyAsUnset) {
  struct Case {
    const char* value;  // null: unset
    bool want;
  } cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"no", true}, {nullptr, false}};
  // The order matters: the closing null follows "no", so an answer that stuck at true would fail
  // there.
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("__ZQ_SUPERVISOR", c.value, 1);
    } else {
      ::unsetenv("__ZQ_SUPERVISOR");
    }
    EXPECT_EQ(IsSupervisorChild(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("__ZQ_SUPERVISOR");
}

}  // namespace
}  // namespace zq::agents::options
