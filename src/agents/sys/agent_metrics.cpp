/*
 * Scrubbing only the program name keeps the prefix's own dots as component separators.
 */
#include "agents/sys/agent_metrics.h"

#include "core/telemetry/telemetry.h"

namespace zq::agents::sys {

std::string AgentMetricPrefix(std::string_view program) {
  return "agents." + core::telemetry::ScrubMetricNameComponent(program) + ".";
}

}  // namespace zq::agents::sys
