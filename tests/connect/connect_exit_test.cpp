// With fetch-config off, a failed connection cycle ends the agent with
// status 2 and a fatal line that names the credentials with the password
// masked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/fixtures/child.h"

namespace zq::tests {
namespace {

using testing::HasSubstr;
using testing::Not;

TEST(ConnectExit, AFailedCycleWithoutFetchConfigExits2WithTheMaskedDSN) {
  struct Case {
    std::string mode;
    std::string message;
  };
  const Case cases[] = {
      {"connect", "cannot connect to db @ {u:****@h:3306/} + {127.0.0.1:3306} : dial tcp h:3306: connect: "
                  "connection refused"},
      {"setup-user", "cannot connect to db @ {u:****@h:3306/} + {127.0.0.1:3306} : error connecting to DB as root "
                     "in SetupUser: Access denied for user 'root'@'h'"},
  };
  for (const auto& c : cases) {
    Child probe(ZQ_CONNECT_PROBE, {c.mode}, ChildOptions{.drop_env = {"__ZQ_SUPERVISOR="}});
    EXPECT_EQ(probe.Wait(), 2) << c.mode;
    EXPECT_THAT(probe.stderr_text(), HasSubstr("[FATAL]")) << c.mode;
    EXPECT_THAT(probe.stderr_text(), HasSubstr(c.message)) << c.mode;
    EXPECT_THAT(probe.stderr_text(), Not(HasSubstr("secretpw"))) << c.mode;
    EXPECT_THAT(probe.stderr_text(), Not(HasSubstr("ConnectToDB returned"))) << c.mode;
  }
}

}  // namespace
}  // namespace zq::tests
