/*
 * Checks which failures count as new and which lines reach the log, with a fake clock so that no
 * test has to wait. Each test builds its own tracker and points it at the fixture's clock_, which
 * is advanced by hand where time matters. Lines() hands over the captured text and empties the
 * capture, so an expectation covers just what was logged since the previous call.
 */
#include "agents/common/current_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::common {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// Lines without header: the tag and the message only.
class CurrentError : public testing::Test {
 protected:
  // The lines since the last call.
  std::vector<std::string> Lines() {
    std::vector<std::string> l = logs_.Lines();
    logs_.Clear();
    return l;
  }

  tests::LogCapture logs_{log::kWarn};
  base::FakeClock clock_;
};

TEST_F(CurrentError, IntervalZeroWarnsOncePerDistinctFailure) {
  currentError c = ErrLogger("getMutexMetrics:", 0s, true);
  c.clock = &clock_;
  EXPECT_EQ(c.prefix, "getMutexMetrics: ");
  EXPECT_TRUE(c.Update(base::Error("timeout")));
  EXPECT_FALSE(c.Update(base::Error("timeout")));
  EXPECT_FALSE(c.Update(base::Error("timeout")));
  EXPECT_THAT(Lines(), ElementsAre("[WARN] getMutexMetrics: timeout"));

  // At interval 0 a repeat is demoted to debug level and not dropped, and Update still returns
  // false. The process id varies between runs, hence the pattern.
  log::SetLevel(log::kDebug);
  EXPECT_FALSE(c.Update(base::Error("timeout")));
  EXPECT_THAT(Lines(), ElementsAre(testing::MatchesRegex("\\[DEBUG\\] pid\\[[0-9]+\\] getMutexMetrics: timeout")));

  log::SetLevel(log::kWarn);
  EXPECT_TRUE(c.Update(base::Error("access denied")));
  EXPECT_THAT(Lines(), ElementsAre("[WARN] getMutexMetrics: access denied"));
}

TEST_F(CurrentError, RepeatsAWarningOnceTheIntervalHasPassed) {
  currentError c = ErrLogger("x:", 60s, true);
  c.clock = &clock_;
  int news = 0;
  // The clock moves after the call, so round n runs at second n: 121 calls give three warnings,
  // but only the first is news.
  for (int second = 0; second <= 120; ++second) {
    news += c.Update(base::Error("down")) ? 1 : 0;
    clock_.Advance(1s);
  }
  EXPECT_EQ(news, 1);
  // Seconds 0, 60 and 120.
  EXPECT_THAT(Lines(), ElementsAre("[WARN] x: down", "[WARN] x: down", "[WARN] x: down"));
}

TEST_F(CurrentError, SuccessForgetsTheFailureUnlessSticky) {
  struct Case {
    bool sticky;
    std::vector<bool> want;
    size_t warnings;
  } cases[] = {
      {false, {true, false, true}, 2},
      {true, {true, false, false}, 1},
  };
  // The third call brings A back after a success: without sticky it is new and warned again, with
  // sticky it is still a repeat.
  for (const auto& c : cases) {
    currentError e = ErrLogger("p:", 0s, c.sticky);
    e.clock = &clock_;
    std::vector<bool> got;
    got.push_back(e.Update(base::Error("A")));
    got.push_back(e.Update(base::Error()));
    got.push_back(e.Update(base::Error("A")));
    EXPECT_EQ(got, c.want) << "sticky " << c.sticky;
    EXPECT_EQ(Lines().size(), c.warnings) << "sticky " << c.sticky;
  }
}

TEST_F(CurrentError, CodesDecideWhatCountsAsTheSameFailure) {
  currentError c = ErrLogger("slowlog:", 60s, false);
  c.clock = &clock_;
  EXPECT_TRUE(c.Update(base::Error("lag 5s")));
  EXPECT_TRUE(c.Update(base::Error("lag 6s")));  // uncoded: every text is its own failure
  EXPECT_TRUE(c.Update(GetCodedError(base::Error("time stamp went back 3s"), "TSDECREASED")));
  EXPECT_FALSE(c.Update(GetCodedError(base::Error("time stamp went back 9s"), "TSDECREASED")));
  // The clock has stood still until now, so the 9s text fell inside the interval and was not
  // logged. After 60 seconds the repeat is warned with its current text.
  clock_.Advance(60s);
  EXPECT_FALSE(c.Update(GetCodedError(base::Error("time stamp went back 12s"), "TSDECREASED")));
  EXPECT_THAT(Lines(), ElementsAre("[WARN] slowlog: lag 5s", "[WARN] slowlog: lag 6s",
                                   "[WARN] slowlog: time stamp went back 3s",
                                   "[WARN] slowlog: time stamp went back 12s"));
  EXPECT_TRUE(GetCodedError(base::Error(), "TSDECREASED").ok());
}

TEST_F(CurrentError, SetTakesTheFailureAsReported) {
  currentError c = ErrLogger("", 0s, true);
  c.clock = &clock_;
  EXPECT_EQ(c.prefix, "");
  c.Set(base::Error("known"));
  EXPECT_FALSE(c.Update(base::Error("known")));
  EXPECT_THAT(Lines(), IsEmpty());
  // Set with a success forgets the failure even on this sticky tracker, which Update would not do.
  c.Set(base::Error());
  EXPECT_TRUE(c.Update(base::Error("known")));
  EXPECT_THAT(Lines(), ElementsAre("[WARN] known"));
}

}  // namespace
}  // namespace zq::agents::common
