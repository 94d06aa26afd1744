/*
 * Checks how the agent's command-line options become process-wide settings: the query metrics
 * method, the digester's flag word, whether explains stay on, and which inputs end the process.
 * Tests hand arguments to Parse, set framework switches where a case needs them, then either query
 * a helper such as flagWordFromOptions or call applyOptions and read the globals it changed. Since
 * those globals outlive a test, the fixture sets them to known values before each one.
 */
#include "agents/zq-mysql-metrics/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/options.h"
#include "agents/proto/mysql/mysql.h"
#include "agents/zq-mysql-metrics/test_util.h"
#include "core/digest/digest.h"
#include "core/digest/settings.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using testing::HasSubstr;

// The agent's options registered on a registry of their own and read from
// `args`, with the framework's switches that the set-up reads as given.
class AgentOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style starts the test binary again for each EXPECT_EXIT, so the child reruns
    // the test body, its Parse calls included, up to the statement that must exit.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ResetOptionsForTest();
    core::digest::ResetDigestSettings();
    proto::mysql::SetFlagWord(core::digest::kMysql);
    metricagent::disableSampling = false;
    metricagent::dynSampleText = false;
    dbagent::digestHexInObjectNames = true;
  }
  // Puts back only the digest state; the options and the framework switches are set again by the
  // next SetUp.
  void TearDown() override {
    core::digest::ResetDigestSettings();
    proto::mysql::SetFlagWord(core::digest::kMysql);
  }

};

// ASSERT_TRUE returns from this helper only, so after a failed parse the calling test records the
// failure and still goes on.
void Parse(const std::vector<std::string>& args) { ASSERT_TRUE(ParseOptions(args).ok()) << args.size(); }

// A slow-log source decides the method even when a perf-schema method is named, and naming that
// method without -enable-perf-schema leaves on-host. The last row also relies on ParseOptions
// starting from the defaults: a source kept from the row before would give slow-log.
TEST_F(AgentOptions, MethodFollowsPerfSchemaAndSlowLog) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
  } cases[] = {
      {{}, "on-host"},
      {{"-enable-perf-schema"}, "P_S.digest_summary"},
      {{"-enable-perf-schema", "-perf-schema-method=events_statements_history_long"}, "P_S.history_long"},
      {{"-slow-log-source=aws", "-perf-schema-method=events_statements_history_long"}, "slow-log"},
      {{"-slow-log-source=local"}, "slow-log"},
      {{"-perf-schema-method=events_statements_history_long"}, "on-host"},
  };
  for (const Case& c : cases) {
    Parse(c.args);
    auto m = methodFromOptions();
    ASSERT_TRUE(m.ok()) << c.method;
    EXPECT_EQ(String(*m), c.method);
  }
}

// A value without a name of its own must still print, with its number in brackets.
TEST_F(AgentOptions, MethodOutsideTheKnownOnesPrintsItsNumber) {
  EXPECT_EQ(String(static_cast<queryMetricsMethodType>(7)), "unknown(7)");
}

TEST_F(AgentOptions, DefaultsGiveOnHostTheBareWordAndExplains) {
  Parse({});
  // The capture has to exist before applyOptions runs, or the line naming the method would be
  // missed.
  tests::LogCapture log;
  applyOptions();
  EXPECT_EQ(queryMetricsMethod, queryMetricsMethodType::onHost);
  EXPECT_THAT(log.Text(), HasSubstr("Query Metrics method: on-host"));
  EXPECT_EQ(proto::mysql::FlagWord(), 0x2u);
  EXPECT_TRUE(enableExplains);
}

// Each choice adds its own bits to the base 0x2. The second row gives 0x2 | 0x40 | 0x40000 |
// 0x8000 = 0x48042 and the fourth 0x620302; triggers with their flags leave the word at 0x2, as
// they count per statement.
TEST_F(AgentOptions, FlagWordIsTheOrOfTheDigestChoices) {
  struct Case {
    std::vector<std::string> args;
    bool hexInNames;
    uint32_t word;
  } cases[] = {
      {{}, true, 0x2},
      {{"-strip-select-columns=on-truncate", "-collapse-select-tables=always"}, false, 0x2 | 0x40 | 0x40000 | 0x8000},
      {{"-digest-tags=both"}, true, 0xC02},
      {{"-truncate-multi-statements=always", "-strip-case=always", "-strip-update-columns=on-truncate",
        "-strip-insert-columns=always", "-collapse-where-conditions=on-truncate"},
       true, 0x2 | 0x20000 | 0x400000 | 0x100 | 0x200 | 0x200000},
      {{"-digest-flag-triggers=a,b", "-trigger-flags=both"}, true, 0x2},
  };
  for (const Case& c : cases) {
    Parse(c.args);
    // Not one of the arguments, so Parse doesn't set it; writing it for each row keeps the false
    // of the second row out of the third.
    dbagent::digestHexInObjectNames = c.hexInNames;
    EXPECT_EQ(flagWordFromOptions(), c.word) << testing::PrintToString(c.args);
  }
}

TEST_F(AgentOptions, TriggersReachTheDigesterWithTheirOwnBits) {
  Parse({"-digest-flag-triggers=join magic_table,other_marker", "-trigger-flags=both"});
  applyOptions();
  EXPECT_EQ(proto::mysql::FlagWord(), 0x2u);
  // A statement holding a trigger digests as with 0x402A0 added; one without
  // does not.
  const std::string triggered = "SELECT a, b, c, d, e FROM t2 JOIN magic_table ON t2.id = magic_table.id WHERE x = 1";
  std::string s = triggered, expected = triggered;
  EXPECT_EQ(std::string(proto::mysql::Digest(s).digest),
            std::string(core::digest::Digest(expected, 0x2 | 0x402A0).digest));
  // Once the triggers are cleared, the words 0x2 and 0x402A2 must give different digests for this
  // text; if they were equal, the comparison above would hold even with triggers that do nothing.
  core::digest::ResetDigestSettings();
  std::string plain = triggered, other = triggered;
  ASSERT_NE(std::string(core::digest::Digest(plain, 0x2).digest),
            std::string(core::digest::Digest(other, 0x2 | 0x402A0).digest));
}

// Explains are switched off when sampling is disabled and dynSampleText is false, and an explicit
// false stays false. Giving the option in each row sets it afresh after an applyOptions that may
// have cleared it.
TEST_F(AgentOptions, ExplainsGoOffOnlyWhenSamplingCannotComeBack) {
  struct Case {
    bool disableSampling, dynSampleText;
    const char* given;
    bool explains;
  } cases[] = {
      {true, false, "-enable-explains=true", false},
      {true, true, "-enable-explains=true", true},
      {false, false, "-enable-explains=true", true},
      {true, true, "-enable-explains=false", false},
  };
  for (const Case& c : cases) {
    Parse({c.given});
    metricagent::disableSampling = c.disableSampling;
    metricagent::dynSampleText = c.dynSampleText;
    applyOptions();
    EXPECT_EQ(enableExplains, c.explains) << c.disableSampling << c.dynSampleText << c.given;
  }
}

TEST_F(AgentOptions, DeprecatedOptionsAreAcceptedAndChangeNothing) {
  Parse({"-optimization=fast", "-get-table-interval=5s", "-show-processlist=3", "-enable-index-sizes",
         "-mysql-metrics-uri=x"});
  applyOptions();
  EXPECT_EQ(proto::mysql::FlagWord(), 0x2u);
  EXPECT_EQ(queryMetricsMethod, queryMetricsMethodType::onHost);
}

// A lone comma contains no trigger text and is refused, as is an unknown source; both options keep
// their defaults.
TEST_F(AgentOptions, RefusedValuesLeaveTheOption) {
  EXPECT_FALSE(ParseOptions({"-slow-log-source=remote"}).ok());
  EXPECT_EQ(slowLogSource.String(), "disabled");
  EXPECT_FALSE(ParseOptions({"-digest-flag-triggers=,"}).ok());
  EXPECT_TRUE(digestFlagTriggers.empty());
}

// Parsing accepts both options together; the conflict only ends the process in applyOptions, which
// runs in the child.
TEST_F(AgentOptions, BothSlowLogAndPerfSchemaIsFatal) {
  Parse({"-slow-log-source=local", "-enable-perf-schema"});
  EXPECT_EXIT(applyOptions(), testing::ExitedWithCode(1), "\\[FATAL\\].*Off-host mode: both PS and Slow-log enabled");
}

// Parse takes the broken expressions as plain text; applyOptions is what reports them, quoting the
// expression and the reason.
TEST_F(AgentOptions, ExpressionsThatDoNotCompileAreFatal) {
  Parse({"-collapse-where-cond-regexp=("});
  EXPECT_EXIT(applyOptions(), testing::ExitedWithCode(1),
              "\\[FATAL\\].*Invalid collapse-where-condition-regexp regexp \"\\(\" : .+");
  Parse({"-collapse-tables-regexp-select=a[b"});
  EXPECT_EXIT(applyOptions(), testing::ExitedWithCode(1),
              "\\[FATAL\\].*Invalid collapse-tables-regexp-select regexp \"a\\[b\" : .+");
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
