// Samples statements that ran longer than a threshold (`sample-min-family-
// time`, seconds) as important; marks run times of exactly 0 or 1 µs, which
// the sources report for statements they did not time, unimportant.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace zq::agents::queryagent::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}
  Result Check(base::WallTime now, const Event& event, Result in) override;

 private:
  double threshold_;
};

}  // namespace zq::agents::queryagent::filter::long_running
