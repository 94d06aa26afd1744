// The forecaster interface of the stall detector: a model fed one value per
// second that predicts the next one with an interval around it, and keeps
// track of how far off and how often inside its predictions were.
//
//   model.Update(x);
//   if (model.PredictionInterval().Below(next)) ...
//
// All arithmetic is in 64-bit floating point; an undefined value is NaN.
// A model belongs to the one task that feeds it.
#pragma once

#include <string>

#include "afd/model/interval/interval.h"

namespace zq::afd::model {

class Model {
 public:
  virtual ~Model() = default;

  // Smoothed share of observations that fell inside the prediction interval.
  virtual double Coverage() const = 0;
  // The smoothed level.
  virtual double Mean() const = 0;
  // Where the next observation is expected; undefined bounds until the
  // model has seen enough.
  virtual interval::Interval PredictionInterval() const = 0;
  // The smoothed squared errors below and above the forecast, summed.
  virtual double SquareError() const = 0;
  // Feeds one observation.
  virtual void Update(double x) = 0;
  // The model's parameters and state, for diagnostics.
  virtual std::string String() const = 0;
};

}  // namespace zq::afd::model
