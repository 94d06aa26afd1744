/*
 * Feeds every model the same observations and selects, among those with enough coverage, the one
 * with the smallest squared error. A selection points into the optimizer's own models, so it must
 * not outlive the optimizer.
 */
#include "afd/model/optimizer/optimizer.h"

#include <utility>

namespace zq::afd::model::optimizer {

namespace {
// Select needs more observations than this.
constexpr uint64_t kWarmUp = 30;
}  // namespace

const base::Error& ErrWarmingUp() {
  // Never deleted, so a pointer to it in a Selected stays valid until the process ends.
  static const auto* e = new base::Error("optimizer: warming up");
  return *e;
}

const base::Error& ErrAllUnsuitable() {
  static const auto* e = new base::Error("optimizer: all models unsuitable");
  return *e;
}

Optimizer::Optimizer(double coverageThreshold, std::vector<std::unique_ptr<Model>> models)
    : coverageThreshold_(coverageThreshold), models_(std::move(models)) {}

void Optimizer::Update(double x) {
  for (auto& m : models_) m->Update(x);
  ++observed_;
}

Selected Optimizer::Select() const {
  if (observed_ <= kWarmUp) return {nullptr, &ErrWarmingUp()};
  const Model* best = nullptr;
  double bestError = 0;
  for (const auto& m : models_) {
    // Strictly above the threshold; the negated form also skips a NaN coverage.
    if (!(m->Coverage() > coverageThreshold_)) continue;
    const double e = m->SquareError();
    if (best == nullptr || e < bestError) {
      best = m.get();
      bestError = e;
    }
  }
  if (best == nullptr) return {nullptr, &ErrAllUnsuitable()};
  return {best, nullptr};
}

}  // namespace zq::afd::model::optimizer
