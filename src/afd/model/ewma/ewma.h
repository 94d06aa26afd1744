// Holt's linear exponential smoothing as a fault model: a level and a trend,
// the smoothed squared error on each side of the forecast, and how often the
// prediction interval held the observed value. Not the moving averages of
// src/ewma.
//
//   ewma::Model m(/*alpha=*/0.01, /*beta=*/0, /*errorDecay=*/0.0369, /*multiplier=*/2.1);
//   m.Update(tput);                       // once a second
//   Interval next = m.PredictionInterval();
//
// Level, trend and errors start undefined (NaN) and the coverage at 0. The
// first observation sets the level, the second the errors and the trend;
// from the third on the interval is defined. The interval's bounds are whole
// numbers: each error unit (the square root of a squared error) is rounded up
// before it is multiplied, the lower bound down and the upper bound up.
#pragma once

#include <string>

#include "afd/model/model.h"

namespace zq::afd::model::ewma {

class Model final : public model::Model {
 public:
  Model(double alpha, double beta, double errorDecay, double multiplier);

  double Coverage() const override { return coverageProportion_; }
  double Mean() const override { return levelValue_; }
  interval::Interval PredictionInterval() const override;
  double SquareError() const override { return errorValueBelow_ + errorValueAbove_; }
  void Update(double x) override;
  // "(a=0.0100, b=0.0000, m=2.1000){l=... t=... e=(below, above) c=...}".
  std::string String() const override;

  double Alpha() const { return alpha_; }
  double Beta() const { return beta_; }
  double ErrorDecay() const { return errorDecay_; }
  double Multiplier() const { return multiplier_; }
  double Level() const { return levelValue_; }
  double Trend() const { return trendValue_; }
  double ErrorBelow() const { return errorValueBelow_; }
  double ErrorAbove() const { return errorValueAbove_; }

 private:
  double alpha_;       // level smoothing, also the weight of the newest coverage outcome
  double beta_;        // trend smoothing
  double errorDecay_;  // weight of the newest squared error
  double levelValue_;
  double trendValue_;       // per observation
  double errorValueBelow_;  // of observations at or below the forecast
  double errorValueAbove_;  // of observations above it
  double coverageProportion_ = 0;
  double multiplier_;  // half-width of the interval in error units
};

}  // namespace zq::afd::model::ewma
