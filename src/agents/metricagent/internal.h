// What the framework's start-up and its services share inside the folder.
// Written by ConfigInit on the start-up thread before the tasks that read
// them start, unless a lock is named.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <re2/re2.h>

#include "agents/metricagent/metricagent.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "security-gateway/client/client.h"

namespace zq::agents::metricagent::internal {

inline constexpr std::string_view kDefaultMarker = "/*zqopts=sampleexplain*/ ";

struct Framework {
  std::string marker{kDefaultMarker};
  signals::ExitCallback exitCallback;
  bool commentSampling = false;
  std::unique_ptr<re2::RE2> commentExpression;
  std::unique_ptr<security_gateway::client::Client> gateway;
  std::unique_ptr<tags::Syncer> tagSyncer;
  std::shared_ptr<queryagent::filter::pattern::PatternFilter> patternFilter;

  std::mutex mu;  // guards the two below
  std::optional<robustly::RunOptions> runOptions;
  std::shared_ptr<features::Feature> dbConnection;
  std::shared_ptr<features::Feature> querySamples;
};

// Never destroyed: tasks read it until the process ends.
Framework& F();

// The crash-restart limits from the options as they are now.
robustly::RunOptions RunOptionsFromFlags();

}  // namespace zq::agents::metricagent::internal
