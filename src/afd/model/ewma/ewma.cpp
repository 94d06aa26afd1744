/*
 * Keeps one series' level, trend, two-sided squared error and coverage, and derives the prediction
 * interval from them on request. Update judges an observation against the forecast made before it,
 * then moves the state, so the order of its steps matters.
 */
#include "afd/model/ewma/ewma.h"

#include <cmath>
#include <limits>

#include "base/text.h"

namespace zq::afd::model::ewma {

namespace {
constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();
}  // namespace

Model::Model(double alpha, double beta, double errorDecay, double multiplier)
    : alpha_(alpha),
      beta_(beta),
      errorDecay_(errorDecay),
      levelValue_(kUndefined),
      trendValue_(kUndefined),
      errorValueBelow_(kUndefined),
      errorValueAbove_(kUndefined),
      multiplier_(multiplier) {}

interval::Interval Model::PredictionInterval() const {
  const double f = levelValue_ + trendValue_;
  return {std::floor(f - std::ceil(std::sqrt(errorValueBelow_)) * multiplier_),
          std::ceil(f + std::ceil(std::sqrt(errorValueAbove_)) * multiplier_)};
}

void Model::Update(double x) {
  // A NaN here leaves the level undefined, so the next observation is again treated as the first.
  if (std::isnan(levelValue_)) {
    levelValue_ = x;
    return;
  }
  if (std::isnan(trendValue_)) {
    // No forecast yet, so this observation counts as not covered.
    coverageProportion_ = (1 - alpha_) * coverageProportion_;
    // With no forecast there is no side to choose, so both errors start from the same value.
    const double e = (levelValue_ - x) * (levelValue_ - x);
    errorValueAbove_ = e;
    errorValueBelow_ = e;
    const double level = (1 - alpha_) * levelValue_ + alpha_ * x;
    levelValue_ = level;
    // Measured from the new level, not the old one: 10 then 14 with alpha 0.5 and beta 0.25 give
    // 0.25 * (14 - 12) = 0.5.
    trendValue_ = beta_ != 0 ? beta_ * (x - level) : 0;
    return;
  }
  const double f = levelValue_ + trendValue_;
  // Must be taken before the errors and the level change, because it is computed from them.
  const interval::Interval in = PredictionInterval();
  const double hit = in.Contains(x) ? 1 : 0;
  coverageProportion_ = alpha_ * hit + (1 - alpha_) * coverageProportion_;
  if (x > f) {
    errorValueAbove_ = (1 - errorDecay_) * errorValueAbove_ + errorDecay_ * ((f - x) * (f - x));
  } else {
    errorValueBelow_ = (1 - errorDecay_) * errorValueBelow_ + errorDecay_ * ((f - x) * (f - x));
  }
  const double level = (1 - alpha_) * f + alpha_ * x;
  // Needs the previous level, so levelValue_ is assigned last.
  trendValue_ = (1 - beta_) * trendValue_ + beta_ * (level - levelValue_);
  levelValue_ = level;
}

std::string Model::String() const {
  return base::Sprintf("(a=%0.4f, b=%0.4f, m=%0.4f){l=%0.4f t=%0.4f e=(%0.4f, %0.4f) c=%0.4f}", alpha_, beta_,
                       multiplier_, levelValue_, trendValue_, errorValueBelow_, errorValueAbove_,
                       coverageProportion_);
}

}  // namespace zq::afd::model::ewma
