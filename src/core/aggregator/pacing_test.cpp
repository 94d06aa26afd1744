/*
 * Checks the pacing rules first as pure functions, then through `Pacer` with a recording send
 * callback. Times are plain numbers passed in, so no test waits or reads a clock. The `Pacer`
 * tests queue samples early in a second, then drive ticks or a late sample and look at what left,
 * in which order, and at the counters. Several pin which event resets which counter: a flush
 * clears the sent count, while a late sample folds and clears the queued count.
 */
#include "core/aggregator/pacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::core::aggregator {
namespace {

using telemetry::Sample;

constexpr int64_t kMs = 1'000'000;
constexpr ts::Ts kNow = 1700000000;

TEST(PacingDecision, Arrival) {
  struct Case {
    ts::Ts stamp;
    ts::Ts now;
    int64_t frac;
    Arrival want;
  } cases[] = {
      {kNow - 1, kNow, 100 * kMs, Arrival::kSendNow},
      {kNow - 1, kNow, 900 * kMs, Arrival::kSendNow},
      {kNow, kNow, 0, Arrival::kQueue},
      {kNow, kNow, 725 * kMs - 1, Arrival::kQueue},
      {kNow, kNow, 725 * kMs, Arrival::kFlushThenSend},
      {kNow, kNow, 800 * kMs, Arrival::kFlushThenSend},
      {kNow + 5, kNow, 100 * kMs, Arrival::kQueue},
      // Unsigned comparison: the largest stamp is never "earlier".
      {0xFFFFFFFFu, 0, 100 * kMs, Arrival::kQueue},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideArrival(c.stamp, c.now, c.frac), c.want) << c.stamp << " " << c.now << " " << c.frac;
  }
}

TEST(PacingTicks, NextTickKeepsThePhaseOfTheStart) {
  // The uneven offset makes a tick aligned to anything but `start` show up.
  const base::MonoTime start(std::chrono::hours(1000) + std::chrono::nanoseconds(7 * kMs + 3));
  const base::Duration tick(kPacingTickNs);
  struct Case {
    base::Duration from_start;
    base::Duration want;  // from the start
  } cases[] = {
      {-tick * 5, tick},                             // before the start: the first tick
      {base::Duration::zero(), tick},                // the start is no tick
      {tick - base::Duration(1), tick},
      {tick, 2 * tick},                              // a tick's own instant: the one after
      {tick + base::Duration(1), 2 * tick},
      {base::Duration(1'000'000'000), 35 * tick},    // 34 ticks past, phase kept
      {std::chrono::hours(24), (86'400'000'000'000 / kPacingTickNs + 1) * tick},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextPacingTick(start, start + c.from_start) - start, c.want) << c.from_start.count();
  }
}

TEST(PacingDecision, Tick) {
  // At 319 ms, 290 of the 725 ms count as elapsed, a fraction of 0.4, so average 100 gives a share
  // of 40 while the cap of 6 sets the budget. With average 1000 and 100 already sent, the share is
  // 400 - 100 = 300, the cap 60 and the budget 160. Both edges are pinned: exactly 29 ms does
  // nothing, and exactly 725 ms still paces while one nanosecond more flushes.
  struct Case {
    const char* what;
    int64_t frac;
    bool empty;
    double average;
    int64_t sent;
    TickAction action;
    int64_t cap, share, budget;
  } cases[] = {
      {"first tick of the second", 29 * kMs, false, 100, 0, TickAction::kNothing, 0, 0, 0},
      {"empty queue", 319 * kMs, true, 100, 3, TickAction::kNothing, 0, 0, 0},
      {"initial average at 319 ms", 319 * kMs, false, 100, 0, TickAction::kPace, 6, 40, 6},
      {"share below cap", 58 * kMs, false, 100, 0, TickAction::kPace, 6, 4, 4},
      {"ahead of the share: one sample", 100 * kMs, false, 100, 20, TickAction::kPace, 6, -10, 10},
      {"larger average, larger cap", 319 * kMs, false, 1000, 100, TickAction::kPace, 60, 300, 160},
      {"fractional average truncates", 319 * kMs, false, 8.4, 0, TickAction::kPace, 1, 3, 1},
      {"end of the window still paces", 725 * kMs, false, 100, 0, TickAction::kPace, 6, 96, 6},
      {"past the window flushes", 725 * kMs + 1, false, 100, 0, TickAction::kFlush, 0, 0, 0},
      {"past the window, empty queue", 900 * kMs, true, 100, 0, TickAction::kNothing, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TickDecision d = DecideTick(c.frac, c.empty, c.average, c.sent);
    EXPECT_EQ(d.action, c.action);
    // For the other actions the three numbers keep their zero defaults and carry no meaning.
    if (c.action == TickAction::kPace) {
      EXPECT_EQ(d.cap, c.cap);
      EXPECT_EQ(d.share, c.share);
      EXPECT_EQ(d.budget, c.budget);
    }
  }
}

TEST(PacingDecision, FoldAverage) {
  // One second weighs 1/15: (10 + 14 * 100) / 15 = 94.
  EXPECT_DOUBLE_EQ(FoldAverage(100, 10), 94);
  EXPECT_DOUBLE_EQ(FoldAverage(100, 100), 100);
  EXPECT_DOUBLE_EQ(FoldAverage(0, 15), 1);
}

// Builds a sample of `n` points, the unit in which the pacer counts.
Sample Points(ts::Ts stamp, int n, const std::string& tag) {
  Sample s{1, stamp, {}};
  for (int i = 0; i < n; ++i) s.Add({tag + "." + std::to_string(i), 1, 'g'});
  return s;
}

// Notes the point count of each sample in leaving order. Tests pass it through std::ref so that
// all calls record into the same object.
struct Recorder {
  std::vector<size_t> sizes;
  void operator()(Sample& s) { sizes.push_back(s.GetNumMetrics()); }
};

TEST(Pacer, TickSendsTheBudgetOfSmallSamples) {
  Pacer p;
  Recorder sent;
  for (int i = 0; i < 10; ++i) p.OnSample(Points(kNow, 1, "s" + std::to_string(i)), kNow, 10 * kMs, std::ref(sent));
  EXPECT_TRUE(sent.sizes.empty());
  EXPECT_EQ(p.queued_points(), 10);
  p.OnTick(319 * kMs, std::ref(sent));
  // The budget is 6, the cap, so six one-point samples leave and four stay queued.
  EXPECT_EQ(sent.sizes.size(), 6u);
  EXPECT_EQ(p.queue_length(), 4u);
  EXPECT_EQ(p.sent_points(), 6);
}

TEST(Pacer, LargeSamplesLeaveOnePerTick) {
  Pacer p;
  Recorder sent;
  for (int i = 0; i < 3; ++i) p.OnSample(Points(kNow, 50, "s" + std::to_string(i)), kNow, 10 * kMs, std::ref(sent));
  // The budget at 58 ms is 4, yet a 50-point sample leaves whole. At 87 ms the share is 8 - 50 =
  // -42 and the budget 8, already exceeded, but a tick that paces sends one sample before it tests
  // the budget.
  for (int64_t f : {58 * kMs, 87 * kMs, 116 * kMs}) {
    size_t before = sent.sizes.size();
    p.OnTick(f, std::ref(sent));
    EXPECT_EQ(sent.sizes.size(), before + 1) << f;
  }
  EXPECT_EQ(p.queue_length(), 0u);
}

TEST(Pacer, PastSampleGoesOutOnArrival) {
  Pacer p;
  Recorder sent;
  p.OnSample(Points(kNow, 2, "q"), kNow, 50 * kMs, std::ref(sent));
  p.OnSample(Points(kNow - 1, 3, "old"), kNow, 100 * kMs, std::ref(sent));
  // The older sample overtakes the queued one and is not added to the queued points, which stay at
  // 2.
  EXPECT_EQ(sent.sizes, std::vector<size_t>{3});
  EXPECT_EQ(p.queue_length(), 1u);
  EXPECT_EQ(p.queued_points(), 2);
}

TEST(Pacer, LateSampleFlushesTheQueueFoldsTheAverageAndFollows) {
  Pacer p;
  Recorder sent;
  p.OnSample(Points(kNow, 4, "a"), kNow, 10 * kMs, std::ref(sent));
  p.OnSample(Points(kNow, 6, "b"), kNow, 20 * kMs, std::ref(sent));
  p.OnSample(Points(kNow, 1, "late"), kNow, 800 * kMs, std::ref(sent));
  // The queue empties before the late sample goes out. Its own point is not part of the average,
  // which folds 10 points, not 11.
  EXPECT_EQ(sent.sizes, (std::vector<size_t>{4, 6, 1}));
  EXPECT_EQ(p.queued_points(), 0);
  EXPECT_EQ(p.sent_points(), 0);
  EXPECT_DOUBLE_EQ(p.average(), 94);  // (10 + 14 * 100) / 15
}

TEST(Pacer, DrainedSecondKeepsItsSentCount) {
  Pacer p;
  Recorder sent;
  p.OnSample(Points(kNow, 2, "a"), kNow, 10 * kMs, std::ref(sent));
  // The budget of 6 exceeds the two queued points, so the queue drains through pacing and not
  // through a flush.
  p.OnTick(319 * kMs, std::ref(sent));
  ASSERT_EQ(p.queue_length(), 0u);
  EXPECT_EQ(p.sent_points(), 2);
  // The end of the window finds nothing queued: S is not set back, and the
  // next second's budgets start from it.
  p.OnTick(754 * kMs, std::ref(sent));
  // With the queue empty no flush runs, so this folds the average but leaves the sent count alone.
  p.OnSample(Points(kNow, 1, "late"), kNow, 760 * kMs, std::ref(sent));
  EXPECT_EQ(p.sent_points(), 2);
  // average (2 + 14 * 100) / 15 = 93.47; at 58 ms the share is 3.74 - 2.
  EXPECT_EQ(DecideTick(58 * kMs, false, p.average(), p.sent_points()).budget, 3);
}

TEST(Pacer, AverageWaitsForALateSample) {
  Pacer p;
  Recorder sent;
  // Two seconds whose samples all arrive early and leave on ticks.
  for (ts::Ts sec : {kNow, kNow + 1}) {
    p.OnSample(Points(sec, 30, "a"), sec, 10 * kMs, std::ref(sent));
    // A tick past the window flushes the queue but does not touch the average or the queued
    // points, so they add up to 60 over the two seconds.
    p.OnTick(900 * kMs, std::ref(sent));
  }
  EXPECT_DOUBLE_EQ(p.average(), 100);
  EXPECT_EQ(p.queued_points(), 60);
  // The next late sample folds both seconds' points at once.
  p.OnSample(Points(kNow + 2, 1, "late"), kNow + 2, 730 * kMs, std::ref(sent));
  EXPECT_DOUBLE_EQ(p.average(), (60 + 14 * 100.0) / 15);
}

TEST(Pacer, FlushSendsAllInOrder) {
  Pacer p;
  Recorder sent;
  // Different sizes make the order of leaving visible in the record.
  for (int n : {1, 2, 3}) p.OnSample(Points(kNow, n, "s"), kNow, 10 * kMs, std::ref(sent));
  p.Flush(std::ref(sent));
  EXPECT_EQ(sent.sizes, (std::vector<size_t>{1, 2, 3}));
  EXPECT_EQ(p.queue_length(), 0u);
}

}  // namespace
}  // namespace zq::core::aggregator
