/*
 * Feeds the logger failures and successes at made-up times, so nothing waits, and checks
 * separately what it logs and what it counts, since withheld failures still count.
 */
#include "agents/sys/explogger/explogger.h"

#include <gtest/gtest.h>

#include <vector>

namespace zq::agents::sys::explogger {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  std::vector<std::string> lines;
  // The function keeps a pointer to this recorder, which must outlive the logger.
  LogFunc func() {
    return [this](const std::string& prefix, const base::Error& err) { lines.push_back(prefix + " " + err.text()); };
  }
};

const base::WallTime kStart = base::WallTime(1628164989s);

TEST(ExpLogger, SpacesLoggedFailuresExponentiallyUpToTheBound) {
  Recorder rec;
  std::vector<int> logged_at;
  auto el = NewExpLogger("CW/GetLogEvents:", 10, rec.func());
  for (int second = 0; second < 6000; ++second) {
    size_t before = rec.lines.size();
    el->Error(kStart + std::chrono::seconds(second), base::Error("throttled"));
    if (rec.lines.size() != before) logged_at.push_back(second);
  }
  ASSERT_GE(logged_at.size(), 12u);
  // Each gap is the back-off plus one second, because a failure at the deadline itself is
  // withheld: logged at 0, deadline 2, next logged at 3; then 4 + 1 gives 8.
  const std::vector<int> first = {0, 3, 8, 17, 34, 67, 132, 261, 518, 1031, 2056};
  EXPECT_EQ(std::vector<int>(logged_at.begin(), logged_at.begin() + 11), first);
  // From here the back-off count stays at 10: 2^10 + 1 = 1025.
  for (size_t i = 11; i < logged_at.size(); ++i) EXPECT_EQ(logged_at[i] - logged_at[i - 1], 1025);
  EXPECT_EQ(rec.lines.front(), "CW/GetLogEvents: throttled");
  EXPECT_EQ(static_cast<expLoggerState*>(el.get())->totalFailCount(), 6000u);
}

TEST(ExpLogger, ResetLogsTheNextFailureAtOnce) {
  Recorder rec;
  auto el = NewExpLogger("p", 10, rec.func());
  el->Error(kStart, base::Error("a"));
  el->Error(kStart + 1s, base::Error("b"));  // within the 2 s back-off
  EXPECT_FALSE(el->VerifyNoError(kStart + 1s, base::Error("c")));
  EXPECT_TRUE(el->VerifyNoError(kStart + 1s, base::Error()));
  // Same second as the withheld "c", yet logged: the success before it cleared the deadline.
  EXPECT_FALSE(el->VerifySuccess(kStart + 1s, false));
  EXPECT_TRUE(el->VerifySuccess(kStart + 1s, true));
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"p a", "p operation failed."}));
}

TEST(ExpLogger, IsFirstErrorOnlyAfterTheVeryFirstFailure) {
  Recorder rec;
  auto el = NewExpLogger("p", 10, rec.func());
  EXPECT_FALSE(el->IsFirstError());
  el->Error(kStart, base::Error("a"));
  EXPECT_TRUE(el->IsFirstError());
  el->Error(kStart + 1s, base::Error("a"));
  EXPECT_FALSE(el->IsFirstError());
  el->Reset();
  // The back-off count is 1 again after this, but the count of all failures is 3.
  el->Error(kStart + 2s, base::Error("a"));
  EXPECT_FALSE(el->IsFirstError());
}

}  // namespace
}  // namespace zq::agents::sys::explogger
