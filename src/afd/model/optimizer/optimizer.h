// A set of fault models fed alike, and the choice of the one to trust now.
//
//   Optimizer opt(0.8, std::move(models));
//   opt.Update(x);                          // every model, in order
//   Selected s = opt.Select();
//   if (s.ok()) use(*s.model);
//
// Select fails while warming up (30 observations or fewer) and when no model
// has covered more than the threshold. Its errors are fixed values made
// once, so that a failed selection costs no allocation; compare them by
// address with ErrWarmingUp() and ErrAllUnsuitable().
//
// An optimizer belongs to the one task that feeds it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "afd/model/model.h"
#include "base/errors.h"

namespace zq::afd::model::optimizer {

// "optimizer: warming up".
const base::Error& ErrWarmingUp();
// "optimizer: all models unsuitable".
const base::Error& ErrAllUnsuitable();

// A selected model, or the reason there is none.
struct Selected {
  const Model* model = nullptr;
  const base::Error* error = nullptr;  // one of the fixed errors, or null

  bool ok() const { return error == nullptr; }
};

class Optimizer {
 public:
  Optimizer(double coverageThreshold, std::vector<std::unique_ptr<Model>> models);
  Optimizer(const Optimizer&) = delete;
  Optimizer& operator=(const Optimizer&) = delete;

  // Feeds x to every model in list order, then counts the observation.
  void Update(double x);
  // Among the models whose coverage is strictly above the threshold, the
  // first with the smallest squared error (a later one wins only when its
  // error is strictly smaller, so ties and undefined errors keep the earlier).
  Selected Select() const;

  double CoverageThreshold() const { return coverageThreshold_; }
  const std::vector<std::unique_ptr<Model>>& Models() const { return models_; }
  uint64_t Observed() const { return observed_; }

 private:
  double coverageThreshold_;
  std::vector<std::unique_ptr<Model>> models_;
  uint64_t observed_ = 0;
};

}  // namespace zq::afd::model::optimizer
