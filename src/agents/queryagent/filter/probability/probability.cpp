/*
 * Weighs the seconds since a family was last considered against a random draw, then charges a
 * chosen statement to a budget shared by all families.
 */
#include "agents/queryagent/filter/probability/probability.h"

#include <algorithm>
#include <chrono>

#include "base/random.h"

namespace zq::agents::queryagent::filter::probability {

ProbabilityFilter::ProbabilityFilter(double sampleInterval, int64_t maxSlots)
    : sampleInterval_(sampleInterval),
      sketch_(core::stats::sketch::lastseen32::NewSketch(
          std::min<int64_t>(maxSlots, core::stats::sketch::lastseen32::kMaxEntries))) {}

Result ProbabilityFilter::Check(base::WallTime now, const Event& event, Result in) {
  const auto now32 =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const uint64_t family = event.QueryID();
  const uint32_t last = sketch_.Lookup(family);
  if (last == now32) return in;
  const auto d = static_cast<double>(static_cast<uint32_t>(now32 - last));
  // Leaves before the draw and the update, so unimportant statements do not reset the family's
  // growing chance.
  if (in.Unimportant() && d < sampleInterval_) return in;
  const double r = base::RandomFloat64();
  // With an interval of 360 and d = 90, 0.25 >= 1 - r needs r >= 0.75, a chance of one in four.
  // From d = 360 on, even r = 0 passes.
  if (d / sampleInterval_ >= 1 - r) {
    if (rateLimitTime_ != now32) {
      rateLimitTime_ = now32;
      rateLimitRemaining_ = kPerSecond;
    }
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      in = in.With(kSample);
    }
  }
  // Recorded even when the draw failed or the budget was spent, so the wait starts again from now.
  sketch_.Update(family, now32);
  return in;
}

}  // namespace zq::agents::queryagent::filter::probability
