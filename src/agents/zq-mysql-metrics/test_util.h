// Helpers for the agent's tests.
#pragma once

#include <string>
#include <vector>

#include "agents/zq-mysql-metrics/options.h"
#include "base/errors.h"
#include "config/config.h"

namespace zq::agents::zq_mysql_metrics {

// Every option of the agent back to its start value, then read from `args`
// (command line form) through a registry of their own.
inline base::Error ParseOptions(const std::vector<std::string>& args) {
  ResetOptionsForTest();
  config::Config cfg;
  cfg.Name = kProgramName;
  cfg.Init();
  registerOptions(cfg);
  return cfg.Parse(args);
}

}  // namespace zq::agents::zq_mysql_metrics
