// The name prefix of the agent's self-metrics: "agents.", the program name
// scrubbed to one metric-name component, and ".".
//
//   AgentMetricPrefix("zq-mysql-metrics")   // "agents.zq_mysql_metrics."
//
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zq::agents::sys {

std::string AgentMetricPrefix(std::string_view program);

}  // namespace zq::agents::sys
