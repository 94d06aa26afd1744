/*
 * Checks the quantile stream on both sides of its first flush: exact answers read from the buffer,
 * then estimates read from the compressed summary. Most cases insert 1, 2, 3 and so on, so that a
 * value equals its rank and the expected entries can be worked out by hand. Others cover storage
 * kept over Reset, merging of weighted samples, NaN input and the error on random data.
 */
#include "perks/quantile/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace zq::perks::quantile {
namespace {

// Inserts 1 to upTo in ascending order. A multiple of 500 leaves the buffer empty and everything
// in the summary; any other count leaves the remainder buffered.
Stream Filled(double epsilon, int upTo, Buffering buffering = Buffering::kReserved) {
  Stream s = Stream::NewTargeted({0.99}, buffering);
  s.SetEpsilon(epsilon);
  for (int v = 1; v <= upTo; ++v) s.Insert(v);
  return s;
}

TEST(QuantileStream, NewStreamIsEmpty) {
  Stream s = Stream::NewTargeted({0.99});
  for (double q : {0.0, 0.5, 0.99, 1.0}) EXPECT_EQ(s.Query(q), 0);
  EXPECT_EQ(s.Count(), 0);
  EXPECT_TRUE(s.Samples().empty());
}

// The index is q times the length, truncated, less one: 0.99 gives 99, so index 98 and value 99,
// while 0.015 gives 1.5, then 1, so index 0 and value 1. NaN fails both range comparisons and
// falls to index 0. Insertion order must not matter, since Query sorts the buffer first.
TEST(QuantileStream, ExactFromTheBufferBeforeTheFirstFlush) {
  struct Case {
    double q;
    double want;
  } cases[] = {{0.99, 99}, {0, 1}, {1, 100}, {0.5, 50}, {0.015, 1}, {-1, 1}, {2, 100},
               {std::numeric_limits<double>::quiet_NaN(), 1}};
  std::vector<double> values(100);
  for (int i = 0; i < 100; ++i) values[i] = i + 1;
  std::vector<std::vector<double>> orders = {values, values, values};
  std::reverse(orders[1].begin(), orders[1].end());
  std::shuffle(orders[2].begin(), orders[2].end(), std::mt19937(7));
  for (const auto& order : orders) {
    Stream s = Stream::NewTargeted({0.99});
    for (double v : order) s.Insert(v);
    EXPECT_EQ(s.Count(), 100);
    EXPECT_TRUE(s.Summary().empty());
    for (const auto& c : cases) EXPECT_EQ(s.Query(c.q), c.want) << c.q;
  }
}

// With epsilon 0.01 the whole buffer folds into its largest value. Below rank 495 the allowed
// width is 0.02 * (500 - r) / 0.01, or 12 at r = 494, which grows faster than the width gathered
// so far (5 there, plus 1 for the next entry).
TEST(QuantileStream, FiveHundredthInsertFlushesAndCompresses) {
  Stream s = Filled(0.01, 500);
  EXPECT_EQ(s.Summary(), (Samples{{500, 500, 0}}));
  EXPECT_EQ(s.Count(), 500);
  EXPECT_EQ(s.Query(0.99), 500);
}

// The finer epsilon keeps entries near the target apart. For 500 values the wanted rank is 495
// plus ceil(1 / 2), so 496; the scan stops at entry 498, where 496 + 1 exceeds 496, and returns
// the entry before it, 497.
TEST(QuantileStream, WorkedSummariesWithFineEpsilon) {
  struct Case {
    int upTo;
    size_t entries;
    double p99;
  } cases[] = {{500, 29, 497}, {10000, 33, 9920}};
  for (Buffering buffering : {Buffering::kReserved, Buffering::kGrowWithUse}) {
    for (const auto& c : cases) {
      Stream s = Filled(0.001, c.upTo, buffering);
      EXPECT_EQ(s.Summary().size(), c.entries) << c.upTo;
      EXPECT_EQ(s.Query(0.99), c.p99) << c.upTo;
      EXPECT_EQ(s.Count(), c.upTo);
    }
  }
}

TEST(QuantileStream, GrowingBufferKeepsItsStorageOnlyWhileBusy) {
  Stream s = Stream::NewTargeted({0.99}, Buffering::kGrowWithUse);
  s.SetEpsilon(0.001);
  for (int round = 0; round < 2; ++round) {
    for (int v = 1; v <= 10000; ++v) s.Insert(v);
    EXPECT_EQ(s.Query(0.99), 9920) << round;  // as with the reserved buffer
    const size_t summary = s.Summary().capacity();
    EXPECT_GT(summary, Stream::kKeptRoom);
    s.Reset();  // busy: the storage stays for the next interval
    EXPECT_EQ(s.Count(), 0);
    EXPECT_EQ(s.Query(0.99), 0);
    EXPECT_EQ(s.Summary().capacity(), summary);
  }
  // Three observations, doubled, stay far below the capacity left by the busy rounds, so the next
  // Reset counts the stream as idle. The median reads index 0, because 3 * 0.5 truncates to 1.
  for (int v = 1; v <= 3; ++v) s.Insert(v);
  EXPECT_EQ(s.Query(0.5), 1);
  s.Reset();  // idle: little is kept
  EXPECT_LE(s.Summary().capacity(), Stream::kKeptRoom);
  EXPECT_EQ(s.Query(0.99), 0);
}

TEST(QuantileStream, ResetEmptiesSummaryAndBuffer) {
  // One flush at 500 leaves 200 values buffered, so Reset has both parts to empty. The 499 inserts
  // below would flush early if any of the 200 were left.
  Stream s = Filled(0.01, 700);
  EXPECT_EQ(s.Count(), 700);
  s.Reset();
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.Query(0.99), 0);
  for (int v = 1; v <= 499; ++v) s.Insert(v);
  EXPECT_TRUE(s.Summary().empty());
  s.Insert(500);
  EXPECT_FALSE(s.Summary().empty());
  EXPECT_EQ(s.Count(), 500);
}

TEST(QuantileStream, SamplesBeforeFlushAreTheBufferedObservations) {
  Stream s = Stream::NewTargeted({0.99});
  s.Insert(3);
  s.Insert(1);
  s.Insert(2);
  EXPECT_EQ(s.Samples(), (Samples{{3, 1, 0}, {1, 1, 0}, {2, 1, 0}}));
  s.Query(0.5);  // sorts the buffer
  EXPECT_EQ(s.Samples(), (Samples{{1, 1, 0}, {2, 1, 0}, {3, 1, 0}}));
}

TEST(QuantileStream, SamplesAfterFlushCompressesAndCopiesTheSummary) {
  Stream s = Filled(0.001, 600);
  Samples got = s.Samples();
  EXPECT_EQ(got, s.Summary());
  double width = 0;
  // Merging adds widths and compression only moves them between entries, so their sum stays the
  // number of observations, including the 100 that were still buffered.
  for (const auto& e : got) width += e.Width;
  EXPECT_EQ(width, 600);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), Less));
}

TEST(QuantileStream, QueryAfterFlushMergesTheBufferWithoutCompressing) {
  Stream s = Filled(0.01, 500);
  s.Insert(1000);
  // 1000 is above every summary entry, so it is appended with delta 0. The wanted rank is at least
  // 501, no entry stops the scan, and the last one is returned.
  EXPECT_EQ(s.Query(1), 1000);
  EXPECT_EQ(s.Summary(), (Samples{{500, 500, 0}, {1000, 1, 0}}));
  EXPECT_EQ(s.Count(), 501);
}

TEST(QuantileStream, MergeSortsTheListAndAssignsRankUncertainty) {
  Stream s = Stream::NewTargeted({0.5});
  Samples first = {{30, 1, 0}, {10, 1, 0}, {20, 1, 0}};
  s.Merge(first);
  EXPECT_EQ(first, (Samples{{10, 1, 0}, {20, 1, 0}, {30, 1, 0}}));
  EXPECT_EQ(s.Summary(), first);  // appended at the end: delta 0
  Samples second = {{15, 2, 0}};
  s.Merge(second);
  // Inserted before 20 with r = 1, n = 3: f = 2*0.01*(3-1)/0.5 = 0.08, floor - 1 = -1.
  EXPECT_EQ(s.Summary()[1], (Sample{15, 2, -1}));
  // Count follows widths, not entries: 3 plus the one sample of width 2.
  EXPECT_EQ(s.Count(), 5);
}

// Without targets the allowed width is the largest double, so every neighbour is absorbed. The
// survivor keeps its own value, the largest, and gathers all the widths over both flushes.
TEST(QuantileStream, NoTargetCompressesIntoTheLastEntry) {
  Stream s = Stream::NewTargeted({});
  for (int v = 1; v <= 1000; ++v) s.Insert(v);
  EXPECT_EQ(s.Summary(), (Samples{{1000, 1000, 0}}));
}

TEST(QuantileStream, SurvivesNaNObservations) {
  Stream s = Stream::NewTargeted({0.99});
  for (int v = 1; v <= 2000; ++v) s.Insert(v % 7 == 0 ? std::nan("") : v);
  EXPECT_EQ(s.Count(), 2000);
  // Of the 2000 inputs 285 are NaN, so no exact median is expected, only NaN or a number from the
  // inserted range.
  double p = s.Query(0.5);
  EXPECT_TRUE(std::isnan(p) || (p >= 1 && p <= 2000));
}

TEST(QuantileStream, EstimateStaysWithinTheTargetError) {
  Stream s = Stream::NewTargeted({0.99});
  s.SetEpsilon(0.001);
  std::mt19937 rng(42);
  std::lognormal_distribution<double> latency(0, 1);
  std::vector<double> all;
  for (int i = 0; i < 100000; ++i) {
    double v = latency(rng);
    all.push_back(v);
    s.Insert(v);
  }
  std::sort(all.begin(), all.end());
  double got = s.Query(0.99);
  // lower_bound counts the observations strictly below the estimate; divided by the total, that is
  // the quantile really reached. It may miss 0.99 by twice the epsilon.
  auto rank = std::lower_bound(all.begin(), all.end(), got) - all.begin();
  EXPECT_NEAR(static_cast<double>(rank) / all.size(), 0.99, 0.002);
  EXPECT_LT(s.Summary().size(), 200u);
}

}  // namespace
}  // namespace zq::perks::quantile
