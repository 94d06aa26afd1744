// Drops every statement that no filter before it chose for a sample.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace zq::agents::queryagent::filter::drop_unsampled {

class DropUnsampledFilter final : public Filter {
 public:
  Result Check(base::WallTime, const Event&, Result in) override { return in.Sample() ? in : in.With(kDrop); }
};

}  // namespace zq::agents::queryagent::filter::drop_unsampled
