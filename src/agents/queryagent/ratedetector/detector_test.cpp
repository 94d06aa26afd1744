/*
 * Feeds the rate detector hand-placed increments and checks its rates, text form and flags.
 * Increment times come from the bucket helpers, while the fake clock matters only to New and
 * Primed, so the two timelines move independently. A bucket's rate shows only once an increment
 * lands in another bucket, which is why tests finish a bucket with an increment, often of value 0,
 * in the next one.
 */
#include "agents/queryagent/ratedetector/detector.h"

#include <gtest/gtest.h>

namespace zq::agents::queryagent::ratedetector {
namespace {

using std::chrono::seconds;

// Start of a bucket: a multiple of 90 seconds since the epoch.
constexpr int64_t kB = 90 * int64_t{20000000};

base::WallTime At(int64_t unixSeconds) { return base::WallTime(seconds(unixSeconds)); }

// Second `sec` of bucket k (counted from kB).
base::WallTime InBucket(int k, int sec) { return At(kB + 90 * k + sec); }

// Increments that make bucket k average `rate` over ten active seconds.
void FillBucket(Detector& d, int k, double rate) {
  // Seconds 0, 3, ... 27 are distinct, so the bucket sums to 10 x rate over 10 active seconds.
  for (int sec = 0; sec < 10; ++sec) d.Inc(rate, InBucket(k, sec * 3));
}

TEST(RateDetector, RateIsPerActiveSecondNotPerWallSecond) {
  base::FakeClock clock;
  Detector d = Detector::New(100, clock);
  for (int sec = 0; sec < 10; ++sec) d.Inc(5, InBucket(1, sec * 8));
  EXPECT_EQ(d.RealRate(), 0);
  d.Inc(1, InBucket(2, 0));
  EXPECT_EQ(d.RealRate(), 5);
}

TEST(RateDetector, IncrementsInOneSecondCountTheSecondOnce) {
  base::FakeClock clock;
  Detector d = Detector::New(100, clock);
  for (int i = 0; i < 3; ++i) d.Inc(1, InBucket(1, 4));
  d.Inc(1, InBucket(1, 2));  // an earlier second adds no second either
  d.Inc(0, InBucket(2, 0));
  EXPECT_EQ(d.RealRate(), 4);
}

TEST(RateDetector, HighRateNeedsThreeHighBucketChangesWithoutSharpFall) {
  base::FakeClock clock;
  Detector d = Detector::New(10, clock);
  for (int k = 1; k <= 4; ++k) {
    FillBucket(d, k, 12);
    // The count at a close goes by the rate recorded at the close before it, so closing buckets 1
    // to 3 has only brought it to 2 by the last pass.
    EXPECT_FALSE(d.HighRate()) << "bucket " << k;
  }
  d.Inc(0, InBucket(5, 0));
  EXPECT_TRUE(d.HighRate());
  EXPECT_EQ(d.String(), "12.00\t0.00\t3\ttrue");
  for (int sec = 1; sec < 10; ++sec) d.Inc(0, InBucket(5, sec));  // bucket 5 averages 0
  d.Inc(0, InBucket(6, 0));
  EXPECT_FALSE(d.HighRate());
  // Closing bucket 5 still counts bucket 4's 12, hence 4, but the fall of 12 already clears the
  // flag; the count drops to 0 one close later.
  EXPECT_EQ(d.String(), "0.00\t-12.00\t4\tfalse");
  d.Inc(0, InBucket(7, 0));
  EXPECT_EQ(d.String(), "0.00\t0.00\t0\tfalse");
}

TEST(RateDetector, DecayOfExactlyMinusHalfIsASharpFall) {
  base::FakeClock clock;
  Detector d = Detector::New(10, clock);
  for (int k = 1; k <= 4; ++k) FillBucket(d, k, 12);
  FillBucket(d, 5, 11.5);
  EXPECT_TRUE(d.HighRate());
  d.Inc(0, InBucket(6, 0));
  EXPECT_EQ(d.String(), "11.50\t-0.50\t4\tfalse");
  EXPECT_FALSE(d.HighRate());
}

TEST(RateDetector, RateIsCappedBelowTheThresholdUnlessHigh) {
  base::FakeClock clock;
  Detector d = Detector::New(10, clock);
  FillBucket(d, 1, 25);
  d.Inc(0, InBucket(2, 0));
  EXPECT_FALSE(d.HighRate());
  EXPECT_EQ(d.RealRate(), 25);
  EXPECT_EQ(d.Rate(), 9);
  // Second 0 of bucket 2 is already active from the zero increment above, so filling it still
  // gives 250 / 10 = 25.
  for (int k = 2; k <= 4; ++k) FillBucket(d, k, 25);
  d.Inc(0, InBucket(5, 0));
  EXPECT_TRUE(d.HighRate());
  EXPECT_EQ(d.Rate(), 25);
  Detector low = Detector::New(10, clock);
  FillBucket(low, 1, 7);
  low.Inc(0, InBucket(2, 0));
  EXPECT_EQ(low.Rate(), 7);
}

TEST(RateDetector, PrimedAfterTwoBucketsOnlyWhileNotHighAndAfterFourAlways) {
  struct Case {
    int elapsed;
    bool high;  // a high bucket change on record
    bool primed;
  } cases[] = {{0, false, false},  {179, false, false}, {180, false, true}, {180, true, false},
               {359, false, true}, {359, true, false},  {360, true, true},  {3600, false, true}};
  for (const auto& c : cases) {
    base::FakeClock clock;
    Detector d = Detector::New(10, clock);
    if (c.high) {
      FillBucket(d, 1, 12);
      // A second bucket is needed: closing bucket 1 records the rate 12, and closing bucket 2
      // counts it.
      FillBucket(d, 2, 12);
      d.Inc(0, InBucket(3, 0));
    }
    clock.Advance(seconds(c.elapsed));
    EXPECT_EQ(d.Primed(), c.primed) << c.elapsed << " high " << c.high;
  }
}

TEST(RateDetector, FirstIncrementClosesTheEmptyBucketZero) {
  base::FakeClock clock;
  Detector d = Detector::New(10, clock);
  EXPECT_EQ(d.String(), "0.00\t0.00\t0\tfalse");
  d.Inc(3, InBucket(1, 0));
  EXPECT_EQ(d.String(), "0.00\t0.00\t0\tfalse");
  Detector zero = Detector::New(0, clock);
  // With threshold 0 the initial rate of 0 already counts as high at the first close.
  zero.Inc(3, InBucket(1, 0));
  EXPECT_EQ(zero.String(), "0.00\t0.00\t1\tfalse");
}

TEST(RateDetector, DefaultsToTheDefaultClock) {
  base::FakeClock clock;
  base::ScopedDefaultClock use(clock);
  // The default clock is looked up at this call, so the override must already be in place.
  Detector d = Detector::New(10);
  clock.Advance(seconds(360));
  EXPECT_TRUE(d.Primed());
}

}  // namespace
}  // namespace zq::agents::queryagent::ratedetector
