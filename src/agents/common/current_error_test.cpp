#include "agents/common/current_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "log/log.h"

namespace zq::agents::common {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
};

class CaptureDest final : public log::Destination {
 public:
  explicit CaptureDest(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> l(c_->mu);
    c_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<Captured> c_;
};

// Lines without header: the tag and the message only.
class CurrentError : public testing::Test {
 protected:
  void SetUp() override {
    log::UseDestination(std::make_unique<CaptureDest>(captured_), 0);
    log::SetLevel(log::kWarn);
  }
  void TearDown() override {
    log::SetLevel(log::kInfo);
    log::UseDestination(log::StderrDestination(), log::kDate | log::kTime);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(captured_->mu);
    return std::exchange(captured_->lines, {});
  }

  base::FakeClock clock_;
  std::shared_ptr<Captured> captured_ = std::make_shared<Captured>();
};

TEST_F(CurrentError, IntervalZeroWarnsOncePerDistinctFailure) {
  currentError c = ErrLogger("getMutexMetrics:", 0s, true);
  c.clock = &clock_;
  EXPECT_EQ(c.prefix, "getMutexMetrics: ");
  EXPECT_TRUE(c.Update(base::Error("timeout")));
  EXPECT_FALSE(c.Update(base::Error("timeout")));
  EXPECT_FALSE(c.Update(base::Error("timeout")));
  EXPECT_THAT(Lines(), ElementsAre("[WARN] getMutexMetrics: timeout\n"));

  log::SetLevel(log::kDebug);
  EXPECT_FALSE(c.Update(base::Error("timeout")));
  EXPECT_THAT(Lines(), ElementsAre(testing::MatchesRegex("\\[DEBUG\\] pid\\[[0-9]+\\] getMutexMetrics: timeout\n")));

  log::SetLevel(log::kWarn);
  EXPECT_TRUE(c.Update(base::Error("access denied")));
  EXPECT_THAT(Lines(), ElementsAre("[WARN] getMutexMetrics: access denied\n"));
}

TEST_F(CurrentError, RepeatsAWarningOnceTheIntervalHasPassed) {
  currentError c = ErrLogger("x:", 60s, true);
  c.clock = &clock_;
  int news = 0;
  for (int second = 0; second <= 120; ++second) {
    news += c.Update(base::Error("down")) ? 1 : 0;
    clock_.Advance(1s);
  }
  EXPECT_EQ(news, 1);
  // Seconds 0, 60 and 120.
  EXPECT_THAT(Lines(), ElementsAre("[WARN] x: down\n", "[WARN] x: down\n", "[WARN] x: down\n"));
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
  clock_.Advance(60s);
  EXPECT_FALSE(c.Update(GetCodedError(base::Error("time stamp went back 12s"), "TSDECREASED")));
  EXPECT_THAT(Lines(), ElementsAre("[WARN] slowlog: lag 5s\n", "[WARN] slowlog: lag 6s\n",
                                   "[WARN] slowlog: time stamp went back 3s\n",
                                   "[WARN] slowlog: time stamp went back 12s\n"));
  EXPECT_TRUE(GetCodedError(base::Error(), "TSDECREASED").ok());
}

TEST_F(CurrentError, SetTakesTheFailureAsReported) {
  currentError c = ErrLogger("", 0s, true);
  c.clock = &clock_;
  EXPECT_EQ(c.prefix, "");
  c.Set(base::Error("known"));
  EXPECT_FALSE(c.Update(base::Error("known")));
  EXPECT_THAT(Lines(), IsEmpty());
  c.Set(base::Error());
  EXPECT_TRUE(c.Update(base::Error("known")));
  EXPECT_THAT(Lines(), ElementsAre("[WARN] known\n"));
}

}  // namespace
}  // namespace zq::agents::common
