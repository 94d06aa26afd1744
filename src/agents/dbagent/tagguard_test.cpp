/*
 * Runs handleHighTagRate on made-up tag families against a fake service and checks the four things
 * it can affect: the names passed to the blacklist, the tagging switch, the log and the posted
 * events. With the rate set to 10 the threshold is 100 families, so 99 is a misfire and 100 is
 * acted upon. How the 100 are spread over names then decides between blocking and switching off.
 */
#include "agents/dbagent/tagguard.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agents/dbagent/dbagent.h"
#include "api-client/client.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::dbagent {
namespace {

using namespace std::chrono_literals;

// n families spread round-robin over the given number of names.
taggedFamilies Families(int n, int names) {
  // The value carries i itself, so no two tags are equal and the map really holds n entries.
  // Families(100, 20) gives 20 names with 5 values each.
  taggedFamilies out;
  for (int i = 0; i < n; ++i) {
    out.try_emplace(core::digest::Tag{"name" + std::to_string(i % names), "v" + std::to_string(i)});
  }
  return out;
}

class TagGuard : public ::testing::Test {
 protected:
  // The tagging switch and the misfire state are process-wide, so each test has to start from
  // known values.
  void SetUp() override {
    disableTagging = false;
    maxAvgDigestRate = 10;
    agentName = "zq_mysql_metrics";
    resetTagRateGuardForTest();
    api_client::SetApiURI(svc_.url());
  }
  void TearDown() override {
    disableTagging = false;
    agentName.clear();
  }

  // The bodies of the events posted so far.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const auto& r : svc_.Requests()) {
      // Checks every request while collecting, so a call to another endpoint fails the test that
      // made it.
      EXPECT_EQ(r.method + " " + r.path, "POST /v2/events");
      out.push_back(r.body);
    }
    return out;
  }

  BlacklistFunc Recorder() {
    // Stores a copy, as the view need not outlive the call. The multiset would show a name blocked
    // twice. Tagging stays on, unlike with builtinBlacklist.
    return [this](std::string_view name) { blocked_.insert(std::string(name)); };
  }

  tests::FakeService svc_;
  api_client::Client client_{"token"};
  base::FakeClock clock_;
  std::multiset<std::string> blocked_;
};

// The calls come at 0, 299 and 300 seconds after the first. The second falls inside the five
// minutes and goes to debug; the third is exactly at the limit and is information again. The
// number in the line counts all three.
TEST_F(TagGuard, FewFamiliesAreAMisfireLoggedAtInfoOnceInFiveMinutes) {
  tests::LogCapture logs(log::kDebug, /*strip_pid=*/true);
  taggedFamilies tagged = Families(99, 1);
  EXPECT_FALSE(handleHighTagRate(tagged, Recorder(), 7, &client_, clock_));
  clock_.Advance(299s);
  EXPECT_FALSE(handleHighTagRate(tagged, Recorder(), 7, &client_, clock_));
  clock_.Advance(1s);
  EXPECT_FALSE(handleHighTagRate(tagged, Recorder(), 7, &client_, clock_));
  EXPECT_EQ(logs.Count("[INFO] tagrate detector misfire: 99 < 100 tags; misfire number 1"), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("[DEBUG] tagrate detector misfire: 99 < 100 tags; misfire number 2"), 1u);
  EXPECT_EQ(logs.Count("[INFO] tagrate detector misfire: 99 < 100 tags; misfire number 3"), 1u);
  EXPECT_TRUE(blocked_.empty());
  EXPECT_FALSE(TaggingDisabled());
  EXPECT_TRUE(Events().empty());
}

// One name holds all 100 values, above the square root of 10, so it is blocked and reported at
// info level while tagging stays on.
TEST_F(TagGuard, ANameWithTooManyValuesIsBlocked) {
  tests::LogCapture logs(log::kInfo);
  EXPECT_TRUE(handleHighTagRate(Families(100, 1), Recorder(), 7, &client_, clock_));
  EXPECT_EQ(blocked_, (std::multiset<std::string>{"name0"}));
  EXPECT_FALSE(TaggingDisabled());
  EXPECT_EQ(logs.Count("tag name0 triggered the Tag Rate detector [100 in 100; 1 tag names], blocking"), 1u)
      << logs.Text();
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("type":"High Distinct Tag Rate")"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find(R"("level":"info")"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find(R"("metric":"agents.zq_mysql_metrics.tags.avg_tput")"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find(R"(High distinct tag rate detected for \"name0\". Tag metrics disabled for that)"),
            std::string::npos)
      << events[0];
  EXPECT_NE(events[0].find(R"("host":7)"), std::string::npos) << events[0];
}

// Each of the 20 names holds 5 values, below the limit of 10, so none is blocked and tagging goes
// off as a whole.
TEST_F(TagGuard, ValuesSpreadOverManyNamesDisableTagMetrics) {
  tests::LogCapture logs(log::kInfo);
  EXPECT_TRUE(handleHighTagRate(Families(100, 20), Recorder(), 7, &client_, clock_));
  EXPECT_TRUE(blocked_.empty());
  EXPECT_TRUE(TaggingDisabled());
  // The process id is not stripped in this capture, hence "pid[" after the level. It counts
  // warnings of any text.
  EXPECT_EQ(logs.Count("[WARN] pid["), 1u);
  EXPECT_EQ(logs.Count("too many tag names [20 names for 100 tags], disabling tag metrics"), 1u) << logs.Text();
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("level":"warn")"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("High distinct tag rate detected. Tag metrics disabled. Please contact Kavrimot for support."),
            std::string::npos)
      << events[0];
}

TEST_F(TagGuard, TheBuiltInBlacklistDisablesTagMetricsAtTheFirstName) {
  tests::LogCapture logs(log::kInfo);
  EXPECT_TRUE(handleHighTagRate(Families(100, 1), builtinBlacklist, 7, &client_, clock_));
  EXPECT_TRUE(TaggingDisabled());
  EXPECT_EQ(logs.Count(R"(cannot blacklist individual tags ["name0"]; disabling tag metrics)"), 1u) << logs.Text();
  // A name was blocked, so the branch that blames the number of names is not taken.
  EXPECT_EQ(logs.Count("too many tag names"), 0u);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("level":"warn")"), std::string::npos) << events[0];
}

TEST_F(TagGuard, WithoutAClientNothingIsSentButTheDecisionStands) {
  EXPECT_TRUE(handleHighTagRate(Families(100, 1), Recorder(), 7, nullptr, clock_));
  EXPECT_EQ(blocked_.size(), 1u);
  // The first call left tagging on, so the switch-off seen below comes from this one.
  EXPECT_TRUE(handleHighTagRate(Families(100, 20), Recorder(), 7, nullptr, clock_));
  EXPECT_TRUE(TaggingDisabled());
  EXPECT_EQ(svc_.RequestCount(), 0u);
}

TEST_F(TagGuard, AFailedEventIsLogged) {
  svc_.Answer("POST", "/v2/events", {500, "{}"});
  tests::LogCapture logs(log::kInfo);
  // The result stays true: a refused event does not undo the switch-off.
  EXPECT_TRUE(handleHighTagRate(Families(100, 20), Recorder(), 7, &client_, clock_));
  EXPECT_EQ(logs.Count("Failed to send high distinct tag rate event [High distinct tag rate detected. Tag metrics "
                       "disabled. Please contact Kavrimot for support.]: "),
            1u)
      << logs.Text();
}

}  // namespace
}  // namespace zq::agents::dbagent
