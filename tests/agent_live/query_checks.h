// What the agent's query sources delivered so far, as the fakes received
// it: per-query metrics at the aggregator, query sample texts at the
// service.
//
//   EXPECT_TRUE(QueryMetricsCame(live) && Sampled(live, "zq-marker"));
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "tests/agent_live/live_agent.h"

namespace zq::tests::agent {

// Per-query metrics came: "host.queries.<kind>.<id>.tput".
inline bool QueryMetricsCame(LiveAgent& live) {
  for (const auto& m : live.env().agg().Metrics()) {
    if (m.Name.rfind("host.queries.", 0) == 0 && m.Name.ends_with(".tput")) return true;
  }
  return false;
}

// The texts of the query samples posted so far.
inline std::vector<std::string> SampleTexts(LiveAgent& live) {
  std::vector<std::string> out;
  for (const auto& r : live.env().Requests("POST", "/v2/queries/samples")) {
    nlohmann::json samples = nlohmann::json::parse(r.body, nullptr, false);
    if (!samples.is_array()) continue;
    for (const auto& s : samples) {
      if (!s.contains("text") || !s["text"].is_string()) continue;
      auto text = base::Base64Decode(s["text"].get<std::string>());
      if (text.ok()) out.push_back(*text);
    }
  }
  return out;
}

// A sample whose text holds the marker was posted.
inline bool Sampled(LiveAgent& live, const std::string& marker) {
  for (const auto& t : SampleTexts(live))
    if (t.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace zq::tests::agent
