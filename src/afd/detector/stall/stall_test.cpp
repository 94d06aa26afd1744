/*
 * Tests the stall detector from the grid it searches to the faults it reports. The steady cases
 * rest on a plain formula: the first two observations give no hit and the later ones all do, so
 * after n seconds a model's coverage is 1 - (1 - alpha)^(n - 2). That settles when a model first
 * qualifies and which one is selected. The noisy cases draw their figures from generators with
 * fixed seeds, so a run can be repeated.
 */
#include "afd/detector/stall/stall.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "afd/model/ewma/ewma.h"

namespace zq::afd::detector::stall {
namespace {

using model::ewma::Model;

// The reference cast throws std::bad_cast if the grid holds another kind of model.
const Model& AsEwma(const std::unique_ptr<model::Model>& m) { return dynamic_cast<const Model&>(*m); }

TEST(StallGrid, ComesFromRepeatedMultiplication) {
  struct Case {
    const char* name;
    const Config& config;
    std::vector<double> alphas;
    std::vector<double> mults;
  };
  std::vector<double> diskAlphas{0.0002};
  // Seven products after 0.0002 give eight alphas; one more would be about 0.00119, past the
  // exclusive maximum of 0.001.
  for (int i = 1; i < 8; ++i) diskAlphas.push_back(diskAlphas.back() * 1.25);
  const Case cases[] = {
      {"default", DefaultConfig(), {0.01, 0.01 * 1.25, 0.01 * 1.25 * 1.25, 0.01 * 1.25 * 1.25 * 1.25,
                                    0.01 * 1.25 * 1.25 * 1.25 * 1.25},
       {2.1, 2.1 * 1.25, 2.1 * 1.25 * 1.25, 2.1 * 1.25 * 1.25 * 1.25, 2.1 * 1.25 * 1.25 * 1.25 * 1.25}},
      {"disk", DiskConfig(), diskAlphas, {3, 3.75, 4.6875, 5.859375, 7.32421875}},
  };
  for (const Case& c : cases) {
    auto grid = Grid(c.config);
    ASSERT_EQ(grid.size(), c.alphas.size() * c.mults.size()) << c.name;
    for (size_t a = 0; a < c.alphas.size(); ++a) {
      for (size_t m = 0; m < c.mults.size(); ++m) {
        // Level factors form the outer order: with five multipliers, a = 2 and m = 3 is model 13.
        const Model& model = AsEwma(grid[a * c.mults.size() + m]);
        EXPECT_EQ(model.Alpha(), c.alphas[a]) << c.name << " " << a << "," << m;
        EXPECT_EQ(model.Multiplier(), c.mults[m]) << c.name << " " << a << "," << m;
        EXPECT_EQ(model.Beta(), c.config.TrendFactor);
        EXPECT_EQ(model.ErrorDecay(), c.config.ErrorDecay);
        EXPECT_TRUE(std::isnan(model.Mean()));
        EXPECT_EQ(model.Coverage(), 0);
      }
    }
  }
  EXPECT_EQ(diskAlphas.back(), 0.00095367431640625);
  EXPECT_EQ(AsEwma(Grid(DefaultConfig()).back()).Multiplier(), 5.126953125);
}

// Steady figures, then one second of (t, c).
std::optional<Fault> SteadyThen(Detector& d, double tput, double conc, int seconds, double t, double c) {
  // A fault during the steady seconds is returned at once, so a case that expects none fails on it
  // as well.
  for (int i = 0; i < seconds; ++i) {
    if (auto f = d.Update(tput, conc)) return f;
  }
  return d.Update(t, c);
}

TEST(Stall, NothingWhileWarmingUpButModelsLearn) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> any(0, 1e6);
  auto d = New();
  // Select wants more than 30 observations and Update selects before it feeds, so the 30th call
  // decides with only 29 seen. After the loop the count is exactly 30, which is still warming up,
  // as Means reports below.
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(d->Update(i % 2 ? 0 : any(rng), i % 2 ? any(rng) : 0)) << i;
  EXPECT_EQ(d->ThroughputOptimizer().Observed(), 30u);
  EXPECT_EQ(d->ConcurrencyOptimizer().Observed(), 30u);
  EXPECT_FALSE(std::isnan(d->ThroughputOptimizer().Models()[0]->SquareError()));
  EXPECT_EQ(d->Means().error.text(), "optimizer: warming up");
}

TEST(Stall, DecisionCases) {
  struct Case {
    const char* name;
    const Config& config;
    int steady;
    double conc;  // steady concurrency
    double t, c;  // the second judged
    bool fault;
  };
  // The steady lengths sit on either side of the coverage threshold. With the largest default
  // alpha, 0.0244140625, 60 seconds give 58 hits and a coverage of about 0.76, short of 0.8. With
  // the largest disk alpha, about 0.00095, 1900 seconds reach about 0.836 and 2100 about 0.865,
  // against a threshold of 0.85. Figures equal to the steady ones lie on the closed bounds, so
  // they count as inside.
  const Case cases[] = {
      {"throughput down, concurrency up", DefaultConfig(), 100, 10, 100, 50, true},
      {"throughput down, concurrency inside", DefaultConfig(), 100, 10, 100, 10, false},
      {"throughput inside, concurrency up", DefaultConfig(), 100, 10, 1000, 50, false},
      {"both up", DefaultConfig(), 100, 10, 2000, 50, false},
      {"concurrency mean 8.3 is below 4 x 2.1", DefaultConfig(), 100, 8.3, 100, 50, false},
      {"concurrency mean 8.5 is enough", DefaultConfig(), 100, 8.5, 100, 50, true},
      {"no model covers well enough yet", DefaultConfig(), 60, 10, 100, 50, false},
      {"disk: concurrency mean 10 is below 4 x 3", DiskConfig(), 2100, 10, 100, 50, false},
      {"disk: concurrency mean 13", DiskConfig(), 2100, 13, 100, 50, true},
      {"disk: not warmed up at 1900 seconds", DiskConfig(), 1900, 13, 100, 50, false},
  };
  for (const Case& c : cases) {
    auto d = New(c.config);
    std::optional<Fault> f = SteadyThen(*d, 1000, c.conc, c.steady, c.t, c.c);
    EXPECT_EQ(f.has_value(), c.fault) << c.name;
  }
}

// Perfectly steady figures leave every squared error at 0; such an error
// counts as 1, so the severity is the plain distance from the means.
TEST(Stall, ZeroSquaredErrorCountsAsOne) {
  auto d = New();
  // After 100 seconds alpha 0.01953125 has 98 hits and a coverage of 0.8553, while the next
  // smaller alpha, 0.015625, has only about 0.786. All squared errors tie at 0, so the first
  // qualifying model in grid order wins, the one with multiplier 2.1.
  std::optional<Fault> f = SteadyThen(*d, 1000, 10, 100, 100, 50);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Detector, "stall");
  EXPECT_EQ(f->Duration, 0);
  EXPECT_EQ(f->Severity, 900 + 40);
  // The first model with coverage above 0.8 after 100 steady seconds.
  EXPECT_EQ(f->Diagnostics,
            "{t: 100.000000 (1000.000000, 1000.000000), c: 50.000000 (10.000000, 10.000000)} "
            "ms{t: [(a=0.0195, b=0.0000, m=2.1000){l=1000.0000 t=0.0000 e=(0.0000, 0.0000) c=0.8553}], "
            "c: [(a=0.0195, b=0.0000, m=2.1000){l=10.0000 t=0.0000 e=(0.0000, 0.0000) c=0.8553}]");
}

TEST(Stall, NoisyWorkloadStallHasFiniteSeverityOverThreshold) {
  std::mt19937 rng(11);
  std::normal_distribution<double> tput(1000, 30), conc(12, 1.5);
  auto d = New();
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(d->Update(tput(rng), conc(rng))) << i;
  auto means = d->Means();
  ASSERT_TRUE(means.error.ok()) << means.error.text();
  EXPECT_NEAR(means.throughput, 1000, 30);
  EXPECT_NEAR(means.concurrency, 12, 1.5);
  auto intervals = d->PredictionIntervals();
  ASSERT_TRUE(intervals.error.ok());
  EXPECT_LT(intervals.throughput.Lower(), 1000);
  EXPECT_GT(intervals.concurrency.Upper(), 12);

  // Both figures lie more than 30 standard deviations from their means, on the sides that make a
  // stall; 6 is the default severity threshold.
  std::optional<Fault> f = d->Update(50, 60);
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::isfinite(f->Severity));
  EXPECT_GE(f->Severity, 6);
}

TEST(Stall, NewWithoutConfigurationIsTheDefault) {
  std::mt19937 rng(3);
  std::normal_distribution<double> tput(500, 20), conc(10, 1);
  auto a = New();
  auto b = New(DefaultConfig());
  for (int i = 0; i < 400; ++i) {
    // Second 350 is a planted stall. Both detectors get identical figures, so they must agree on
    // every second, whether or not it brings a fault.
    double t = i == 350 ? 10 : tput(rng), c = i == 350 ? 40 : conc(rng);
    auto fa = a->Update(t, c);
    auto fb = b->Update(t, c);
    ASSERT_EQ(fa.has_value(), fb.has_value()) << i;
    if (fa) {
      EXPECT_EQ(fa->Diagnostics, fb->Diagnostics);
    }
  }
  EXPECT_EQ(a->Means().throughput, b->Means().throughput);
}

}  // namespace
}  // namespace zq::afd::detector::stall
