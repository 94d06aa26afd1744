#include "agents/queryagent/tagrate/detector.h"

#include <gtest/gtest.h>

#include <string>

#include "base/codec.h"

namespace zq::agents::queryagent::tagrate {
namespace {

namespace lastseen32p = core::stats::sketch::lastseen32p;

// Start of a 90-second bucket.
constexpr core::ts::Ts kB = 90 * 20000000u;

std::unique_ptr<Detector> Make(int64_t slots, core::ts::Ts threshold, double maxRate, base::Clock& clock) {
  auto d = NewDetector(slots, threshold, maxRate, clock);
  EXPECT_TRUE(d.ok()) << d.error().text();
  return std::move(d).value();
}

// Closes the current bucket with a pair of its own, so RealRate shows it.
double CloseBucket(Detector& d, core::ts::Ts nextBucketTime) {
  d.AddTag("closer", std::to_string(nextBucketTime), nextBucketTime);
  return d.RealRate();
}

TEST(TagRateDetector, KeyIsTheChecksumOfNameEqualsValue) {
  EXPECT_EQ(TagKey("app", "web"), base::Crc64("app=web"));
  EXPECT_EQ(TagKey("", ""), base::Crc64("="));
}

TEST(TagRateDetector, SketchHoldsTheLargerOfSlotsAndTwoThresholdsOfPairs) {
  base::FakeClock clock;
  struct Case {
    int64_t slots;
    int64_t wantSize;
  } cases[] = {{7500, 7500}, {100, 1200}, {-5, 1200}};
  for (const auto& c : cases) {
    auto d = Make(c.slots, 60, 10, clock);
    auto want = std::move(lastseen32p::NewSketch(c.wantSize)).value();
    EXPECT_EQ(d->Sketch().RowLengths(), want->RowLengths()) << c.slots;
  }
  auto tooBig = NewDetector(2000000, 60, 10, clock);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error().text(), "NewSketch unsupported size");
  EXPECT_FALSE(NewDetector(100, 60, 1e300, clock).ok());
}

TEST(TagRateDetector, PairSeenWithinTheThresholdCountsOnce) {
  base::FakeClock clock;
  auto d = Make(7500, 60, 10, clock);
  d->AddTag("app", "web", kB);
  d->AddTag("app", "db", kB);       // two increments in one second
  d->AddTag("app", "web", kB + 30);  // within 60 s: nothing
  d->AddTag("app", "web", kB + 59);  // still within
  EXPECT_EQ(CloseBucket(*d, kB + 90), 2);  // 2 increments over 1 active second
}

TEST(TagRateDetector, PairSeenAgainAfterTheThresholdCountsAnew) {
  base::FakeClock clock;
  auto d = Make(7500, 60, 10, clock);
  d->AddTag("app", "web", kB);
  d->AddTag("app", "db", kB);
  d->AddTag("app", "web", kB + 60);  // 60 s after the last sighting: counts again
  EXPECT_EQ(CloseBucket(*d, kB + 90), 1.5);  // 3 increments over 2 active seconds
}

TEST(TagRateDetector, RepeatsKeepTheStoredTimeFresh) {
  base::FakeClock clock;
  auto d = Make(7500, 60, 10, clock);
  d->AddTag("app", "web", kB);
  d->AddTag("app", "web", kB + 40);
  // Seen again 80 s after the first sighting but 40 s after the last one.
  d->AddTag("app", "web", kB + 80);
  EXPECT_EQ(d->Sketch().Lookup(TagKey("app", "web")).last, kB + 80);
  EXPECT_EQ(CloseBucket(*d, kB + 90), 1);  // 1 increment over 1 active second
}

TEST(TagRateDetector, OverwrittenPairCountsAgain) {
  base::FakeClock clock;
  auto d = Make(0, 60, 0, clock);  // the smallest sketch: rows 2..17
  d->AddTag("app", "web", kB);
  for (int i = 0; i < 200; ++i) d->AddTag("user", std::to_string(i), kB);
  ASSERT_EQ(d->Sketch().Lookup(TagKey("app", "web")).certainty, lastseen32p::SeenCertainty::MaybeSeen);
  d->AddTag("app", "web", kB + 1);
  // 201 increments at kB and one at kB + 1 (200 distinct fingerprints never
  // collide with app=web's here, so each of them counted).
  EXPECT_EQ(CloseBucket(*d, kB + 90), 101);
}

TEST(TagRateDetector, FlagsComeFromTheRateDetector) {
  base::FakeClock clock;
  auto d = Make(7500, 60, 10, clock);
  EXPECT_FALSE(d->Primed());
  EXPECT_FALSE(d->HighRate());
  // 12 new pairs per second for ten seconds of each of four buckets.
  int n = 0;
  for (int k = 1; k <= 5; ++k) {
    for (int sec = 0; sec < 10; ++sec) {
      for (int i = 0; i < 12; ++i) d->AddTag("id", std::to_string(n++), kB + 90 * k + sec);
    }
  }
  EXPECT_TRUE(d->HighRate());
  EXPECT_EQ(d->RealRate(), 12);
  clock.Advance(std::chrono::seconds(360));
  EXPECT_TRUE(d->Primed());
}

}  // namespace
}  // namespace zq::agents::queryagent::tagrate
