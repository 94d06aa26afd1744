// Drops the agent's own statements by their marker comment: any text that
// contains "sampleexplain", wherever it stands.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace zq::agents::queryagent::filter::drop_kavrimot_queries {

class DropKavrimotQueriesFilter final : public Filter {
 public:
  Result Check(base::WallTime, const Event& event, Result in) override {
    return event.Text().find("sampleexplain") == std::string_view::npos ? in : in.With(kDrop);
  }
};

}  // namespace zq::agents::queryagent::filter::drop_kavrimot_queries
