// The stall detector: a fault when throughput falls below its forecast while
// concurrency rises above its own, by a margin measured in forecast errors.
//
//   auto d = stall::New();                    // the default configuration
//   auto disk = stall::New(stall::DiskConfig());
//   if (auto f = d->Update(tput, conc)) ...   // once a second
//
// Each of the two figures has an optimizer over a grid of Holt models
// (alpha-major: every level factor, and within it every interval width, each
// grid value the previous one times the increment while below the maximum).
// A decision uses the models as they were before the current second, which
// every model is then fed; so no fault comes before the 31st observation.
//
// One Update touches every model of both grids at most twice and allocates
// nothing unless it reports a fault. A detector belongs to one task.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "afd/detector/detector.h"
#include "afd/model/interval/interval.h"
#include "afd/model/optimizer/optimizer.h"
#include "base/errors.h"

namespace zq::afd::detector::stall {

struct Config {
  double ErrorDecay;
  double LevelFactorMin;
  double LevelFactorMax;
  double LevelFactorInc;
  double MultFactorMin;
  double MultFactorMax;
  double MultFactorInc;
  double TrendFactor;
  double MinCoverage;
  double MinSeverityThreshold;
};

// 25 models per grid: alphas 0.01 .. 0.0244140625, multipliers 2.1 .. 5.126953125.
const Config& DefaultConfig();
// 40 models per grid, for slow-moving workloads ("stall:disk").
const Config& DiskConfig();

// One optimizer's models for the configuration, in grid order.
std::vector<std::unique_ptr<model::Model>> Grid(const Config& config);

class Detector final : public detector::Detector {
 public:
  explicit Detector(const Config& config);

  std::optional<Fault> Update(double throughput, double concurrency) override;

  struct MeanPair {
    double concurrency = 0;
    double throughput = 0;
    base::Error error;
  };
  struct IntervalPair {
    model::interval::Interval concurrency;
    model::interval::Interval throughput;
    base::Error error;
  };
  // Of the selected models; the first failed selection (throughput first)
  // gives its error and zero values.
  MeanPair Means() const;
  IntervalPair PredictionIntervals() const;

  const model::optimizer::Optimizer& ThroughputOptimizer() const { return tputOptimizer_; }
  const model::optimizer::Optimizer& ConcurrencyOptimizer() const { return concOptimizer_; }

 private:
  model::optimizer::Optimizer tputOptimizer_;
  model::optimizer::Optimizer concOptimizer_;
  Config config_;
};

// A detector with the configuration, the default one when none is given.
std::unique_ptr<Detector> New(std::optional<Config> config = std::nullopt);

}  // namespace zq::afd::detector::stall
