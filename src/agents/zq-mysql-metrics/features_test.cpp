/*
 * Checks the first state of the agent's feature entries against a table of command lines. Each
 * case clears the published list, parses and applies its options, registers the features and
 * compares the list by name. The option variables are process-wide, so every case goes through the
 * whole sequence again.
 */
#include "agents/zq-mysql-metrics/features.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agents/features/features.h"
#include "agents/metricagent/options.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/test_util.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

// Name -> state name of the published list.
std::map<std::string, std::string> States() {
  std::map<std::string, std::string> m;
  for (const auto& f : features::ListForTest()) m[f.Name] = f.State;
  return m;
}

TEST(AgentFeatures, FirstStatesFollowTheOptionsAndTheMethod) {
  // A case lists just the states it is about; entries left out of its map are not compared.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool disableSampling;
    std::map<std::string, std::string> states;
  } cases[] = {
      {"defaults",
       {},
       false,
       {{"Query Metrics", "Disabled"},
        {"Explain Query Samples", "Initializing"},
        {"DB Processlist", "Initializing"},
        {"Socket Details", "Initializing"},
        {"CloudWatch Metrics", "Unsupported"},
        {"GCP Metrics", "Unsupported"}}},
      {"digest summaries without CloudWatch",
       {"-enable-perf-schema", "-enable-cloudwatch=false"},
       false,
       {{"Query Metrics", "Initializing"},
        {"Socket Details", "Disabled"},
        {"CloudWatch Metrics", "Disabled"},
        {"GCP Metrics", "Initializing"}}},
      {"GCP asked for on-host", {"-enable-gcp=true"}, false, {{"GCP Metrics", "Unsupported"}}},
      {"GCP off", {"-enable-gcp=false", "-slow-log-source=aws"}, false, {{"GCP Metrics", "Disabled"}}},
      {"sampling off for good", {"-enable-explains=true"}, true, {{"Explain Query Samples", "Disabled"}}},
      {"processlist off", {"-processlist-query=disable", "-enable-perf-schema"}, false, {{"DB Processlist", "Disabled"}}},
  };
  for (const Case& c : cases) {
    features::ResetForTest();
    ASSERT_TRUE(ParseOptions(c.args).ok()) << c.name;
    // Set between parsing and applyOptions, so that the derived options take it into account: with
    // sampling off, explains end up Disabled despite -enable-explains=true.
    metricagent::disableSampling = c.disableSampling;
    metricagent::dynSampleText = false;
    applyOptions();
    initFeatures(nullptr);
    std::map<std::string, std::string> got = States();
    // A feature missing from the list reads as an empty state here and fails the comparison.
    for (const auto& [feature, state] : c.states) EXPECT_EQ(got[feature], state) << c.name << ": " << feature;
    EXPECT_EQ(got.count("DB Connection"), 1u) << c.name;
    EXPECT_EQ(got.count("Query Samples"), 1u) << c.name;
  }
  // Put back because the flag is global and would carry over into later tests of the same binary.
  metricagent::disableSampling = false;
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
