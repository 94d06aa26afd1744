/*
 * Charges each important sample to one of two budgets that refill together when the minute
 * changes. Plain samples must also pass a family check, which audited ones skip. A refused
 * statement keeps its other bits, so it still counts as important.
 */
#include "agents/queryagent/filter/limit/limit.h"

#include <algorithm>
#include <chrono>

#include "log/log.h"

namespace zq::agents::queryagent::filter::limit {

std::shared_ptr<Filter> New(int64_t max) {
  if (max < 1) return std::make_shared<DummyFilter>();
  return std::make_shared<LimitFilter>(static_cast<uint32_t>(max));
}

LimitFilter::LimitFilter(uint32_t max)
    : sampled_(core::stats::sketch::lastseen32::NewSketch(
          std::min<int64_t>(max, core::stats::sketch::lastseen32::kMaxEntries))), remaining_(max), auditedRemaining_(max), max_(max) {}

Result LimitFilter::Check(base::WallTime now, const Event& event, Result in) {
  if (!in.Sample() || !in.Important()) return in;
  const bool audit = in.Audit();
  const auto minute = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() / 60);
  // A reference, so the refill below also reaches the budget that is charged at the end.
  uint32_t& budget = audit ? auditedRemaining_ : remaining_;
  if (minute != last_) {
    last_ = minute;
    remaining_ = auditedRemaining_ = max_;
  } else if (budget == 0) {
    log::Debugf("rate limiting sample for %016x/%s", event.QueryID(), event.Action());
    return in.Without(kSample).With(kRateLimited);
  }
  // A repeat returns before the budget is charged: with max 2, families 1, 1, 2 take it from 2 to
  // 1, leave it at 1, then take it to 0. Audited samples neither read nor write the family's
  // minute.
  if (!audit) {
    // One important sample per family and minute.
    if (sampled_.Lookup(event.QueryID()) == last_) return in.Without(kSample).With(kRateLimited);
    sampled_.Update(event.QueryID(), last_);
  }
  --budget;
  return in;
}

}  // namespace zq::agents::queryagent::filter::limit
