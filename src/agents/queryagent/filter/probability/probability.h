// Samples each statement family now and then: a family never seen is always
// chosen; otherwise the chance grows linearly with the seconds since the
// family was last considered and is certain after `sample-interval`. At most
// five chosen statements per second, over all families, get SAMPLE.
//
// The family times live in a `lastseen32` sketch of `max-sample-slots`
// entries; the draws come from the process's pseudo-random generator
// (base/random.h), which tests replace.
#pragma once

#include <cstdint>

#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32/sketch.h"

namespace zq::agents::queryagent::filter::probability {

class ProbabilityFilter final : public Filter {
 public:
  // sampleInterval in seconds (>= 1); maxSlots >= 1, the sketch's entries
  // (at most its largest size).
  ProbabilityFilter(double sampleInterval, int64_t maxSlots);
  Result Check(base::WallTime now, const Event& event, Result in) override;

 private:
  static constexpr uint32_t kPerSecond = 5;

  double sampleInterval_;
  core::stats::sketch::lastseen32::Sketch sketch_;
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
};

}  // namespace zq::agents::queryagent::filter::probability
