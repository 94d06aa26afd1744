#include "agents/queryagent/filter/probability/probability.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "tests/fakes/queryevent/queryevent.h"

namespace zq::agents::queryagent::filter::probability {
namespace {

using std::chrono::seconds;

base::WallTime At(int64_t unix) { return base::WallTime(seconds(unix)); }

class ProbabilityFilterTest : public testing::Test {
 protected:
  // Each draw r is 1 - draw_: d / interval >= draw_ chooses the statement.
  void SetUp() override {
    base::SetRandomSourceForTest([this] { return draws_++, bits_; });
  }
  void TearDown() override { base::SetRandomSourceForTest(nullptr); }
  void Never() { bits_ = 0; }             // r = 0: only a certain choice
  void Always() { bits_ = ~uint64_t{0}; }  // r close to 1: any d > 0

  uint64_t bits_ = 0;
  int draws_ = 0;
};

TEST_F(ProbabilityFilterTest, ANewFamilyIsChosenAndASecondStatementOfItsSecondIsNot) {
  Never();
  ProbabilityFilter f(360, 100);
  tests::FakeQueryEvent e({.queryId = 11});
  EXPECT_EQ(f.Check(At(1000), e, 0), Result(kSample));
  EXPECT_EQ(f.Check(At(1000), e, kImportant), Result(kImportant));
  EXPECT_EQ(draws_, 1);
  // Ten seconds later with r = 0: 10 / 360 < 1, not chosen, time refreshed.
  EXPECT_EQ(f.Check(At(1010), e, 0), Result(0));
  // 360 s after that: certain.
  EXPECT_EQ(f.Check(At(1370), e, 0), Result(kSample));
}

TEST_F(ProbabilityFilterTest, TheSixthChosenStatementOfASecondGetsNoSample) {
  Always();
  ProbabilityFilter f(360, 100);
  for (uint64_t id = 1; id <= 5; ++id) {
    tests::FakeQueryEvent e({.queryId = id});
    EXPECT_EQ(f.Check(At(2000), e, 0), Result(kSample)) << id;
  }
  tests::FakeQueryEvent sixth({.queryId = 6});
  EXPECT_EQ(f.Check(At(2000), sixth, 0), Result(0));
  // The next second has a new budget; the sixth family was recorded anyway.
  EXPECT_EQ(f.Check(At(2001), sixth, 0), Result(kSample));
}

TEST_F(ProbabilityFilterTest, AnUnimportantStatementBeforeTheIntervalLeavesTheFamilyAlone) {
  Never();
  ProbabilityFilter f(360, 100);
  tests::FakeQueryEvent e({.queryId = 5});
  f.Check(At(3000), e, 0);
  EXPECT_EQ(f.Check(At(3100), e, kUnimportant), Result(kUnimportant));
  EXPECT_EQ(draws_, 1);
  // Had 3100 refreshed the family, 3360 would be 260 s on and not certain.
  EXPECT_EQ(f.Check(At(3360), e, 0), Result(kSample));
}

}  // namespace
}  // namespace zq::agents::queryagent::filter::probability
