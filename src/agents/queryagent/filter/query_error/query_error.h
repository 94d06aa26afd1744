// Samples failed statements and statements with warnings as important;
// drops the "malformed query" family when it has no text and samples it as
// important when it has. No state.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace zq::agents::queryagent::filter::query_error {

class ErrorFilter final : public Filter {
 public:
  Result Check(base::WallTime now, const Event& event, Result in) override;
};

}  // namespace zq::agents::queryagent::filter::query_error
