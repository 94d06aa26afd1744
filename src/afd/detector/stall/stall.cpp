/*
 * Judges each second against two separate forecasts and reports a fault when throughput falls
 * below its interval while concurrency rises above its own. Each forecast comes from the model
 * that an optimizer selects out of its own grid. Update decides first and feeds the models
 * afterwards, so a second is not compared with a forecast it has already moved. Means and
 * PredictionIntervals make the same selection without changing any state.
 */
#include "afd/detector/stall/stall.h"

#include <cmath>

#include "afd/model/ewma/ewma.h"
#include "base/text.h"

namespace zq::afd::detector::stall {

using model::optimizer::Selected;

const Config& DefaultConfig() {
  static const Config c{0.036866359447004630, 0.01, 0.03, 1.25, 2.1, 6.0, 1.25, 0, 0.8, 6.0};
  return c;
}

const Config& DiskConfig() {
  static const Config c{0.036866359447004630, 0.0002, 0.001, 1.25, 3.0, 8.0, 1.25, 0.00089, 0.85, 6.0};
  return c;
}

std::vector<std::unique_ptr<model::Model>> Grid(const Config& c) {
  std::vector<std::unique_ptr<model::Model>> models;
  // Repeated multiplication, not powers: the grid values are what the
  // products round to.
  for (double alpha = c.LevelFactorMin; alpha < c.LevelFactorMax; alpha *= c.LevelFactorInc) {
    // The maximum is exclusive: from 2.1 the default reaches 5.126953125, and the next product,
    // about 6.41, ends the loop. The order matters too, since the optimizer keeps the earlier of
    // two equal models.
    for (double mult = c.MultFactorMin; mult < c.MultFactorMax; mult *= c.MultFactorInc) {
      models.push_back(std::make_unique<model::ewma::Model>(alpha, c.TrendFactor, c.ErrorDecay, mult));
    }
  }
  return models;
}

// The grids are built from the parameter because config_ is declared last and is not yet set at
// this point.
Detector::Detector(const Config& config)
    : tputOptimizer_(config.MinCoverage, Grid(config)),
      concOptimizer_(config.MinCoverage, Grid(config)),
      config_(config) {}

namespace {

// A squared error of 0 counts as 1, so that a perfectly quiet model gives a
// finite severity: the event's JSON refuses infinities and NaN.
double ErrorUnit(double squareError) { return std::sqrt(squareError == 0 ? 1 : squareError); }

}  // namespace

std::optional<Fault> Detector::Update(double t, double c) {
  std::optional<Fault> fault;
  const Selected ts = tputOptimizer_.Select();
  const Selected cs = ts.ok() ? concOptimizer_.Select() : Selected{};
  if (ts.ok() && cs.ok()) {
    const model::Model& tm = *ts.model;
    const model::Model& cm = *cs.model;
    const model::interval::Interval ti = tm.PredictionInterval();
    const model::interval::Interval ci = cm.PredictionInterval();
    // NaN bounds make the interval checks false, so an undefined forecast gives no fault. The
    // floor on mean concurrency uses the configured minimum, not the selected model's multiplier:
    // 4 * 2.1 = 8.4 by default, 4 * 3 = 12 for disk.
    if (ti.Below(t) && ci.Above(c) && cm.Mean() >= 4 * config_.MultFactorMin) {
      const double s =
          std::fabs(t - tm.Mean()) / ErrorUnit(tm.SquareError()) + std::fabs(c - cm.Mean()) / ErrorUnit(cm.SquareError());
      if (s >= config_.MinSeverityThreshold) {
        fault = Fault{"stall", 0, s,
                      base::Sprintf("{t: %f %v, c: %f %v} ms{t: [%v], c: [%v]", t, ti.String(), c, ci.String(),
                                    tm.String(), cm.String())};
      }
    }
  }
  // Reached on every path, fault or not, because the warm-up count and the models' smoothing
  // depend on seeing each second.
  concOptimizer_.Update(c);
  tputOptimizer_.Update(t);
  return fault;
}

Detector::MeanPair Detector::Means() const {
  const Selected ts = tputOptimizer_.Select();
  if (!ts.ok()) return {0, 0, *ts.error};
  const Selected cs = concOptimizer_.Select();
  if (!cs.ok()) return {0, 0, *cs.error};
  return {cs.model->Mean(), ts.model->Mean(), {}};
}

Detector::IntervalPair Detector::PredictionIntervals() const {
  const Selected ts = tputOptimizer_.Select();
  if (!ts.ok()) return {{}, {}, *ts.error};
  const Selected cs = concOptimizer_.Select();
  if (!cs.ok()) return {{}, {}, *cs.error};
  return {cs.model->PredictionInterval(), ts.model->PredictionInterval(), {}};
}

std::unique_ptr<Detector> New(std::optional<Config> config) {
  return std::make_unique<Detector>(config ? *config : DefaultConfig());
}

}  // namespace zq::afd::detector::stall
