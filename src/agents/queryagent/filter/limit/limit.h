// Limits important samples per wall-clock minute: at most `max` important
// samples, one per family, and separately at most `max` audited ones with no
// per-family limit. A limited statement loses SAMPLE and gets RATELIMITED.
// Samples that are not important pass untouched. The families are told
// apart by a `lastseen32` sketch of max entries (at most its largest size).
#pragma once

#include <cstdint>
#include <memory>

#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32/sketch.h"

namespace zq::agents::queryagent::filter::limit {

class LimitFilter final : public Filter {
 public:
  explicit LimitFilter(uint32_t max);
  Result Check(base::WallTime now, const Event& event, Result in) override;

 private:
  core::stats::sketch::lastseen32::Sketch sampled_;  // family -> minute of its last important sample
  uint32_t last_ = 0;                                // minute number
  uint32_t remaining_;
  uint32_t auditedRemaining_;
  uint32_t max_;
};

// A DummyFilter (no limit) for max < 1, else a LimitFilter of max.
std::shared_ptr<Filter> New(int64_t max);

}  // namespace zq::agents::queryagent::filter::limit
