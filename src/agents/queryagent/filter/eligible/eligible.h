// The first filter of every chain: drops what cannot be sampled (commands
// other than "query" and "execute", cursor operations, the agent's own
// statements by their marker tag zqopts=sampleexplain) and marks a statement
// without text unimportant. No state.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace zq::agents::queryagent::filter::eligible {

class EligibleFilter final : public Filter {
 public:
  Result Check(base::WallTime now, const Event& event, Result in) override;
};

}  // namespace zq::agents::queryagent::filter::eligible
