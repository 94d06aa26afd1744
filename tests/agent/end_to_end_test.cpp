// The agent program against the fake service and the fake aggregator: what
// it takes from the service, what it reports and sends, and how it stops.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/agent/agent_env.h"

namespace zq::tests::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

// The seconds in which self-metrics of the agent reached the aggregator.
std::set<uint32_t> SelfMetricSeconds(fakes::aggregator::FakeAggregator& agg) {
  std::set<uint32_t> seconds;
  for (const auto& m : agg.Metrics()) {
    if (m.Host == kHost && m.Name.starts_with("agents.zq_mysql_metrics.")) seconds.insert(m.Timestamp);
  }
  return seconds;
}

// Three whole seconds in a row.
bool ThreeInARow(const std::set<uint32_t>& s) {
  for (uint32_t t : s) {
    if (s.count(t + 1) && s.count(t + 2)) return true;
  }
  return false;
}

// What a stopped agent says about its end.
void ExpectCleanStop(Child& agent) {
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.stderr_text();
  EXPECT_LT(agent.since_signal(), 5500ms);
  EXPECT_THAT(agent.stderr_text(), HasSubstr("exiting on terminated [event:sent] [extra:clean]"));
  EXPECT_THAT(agent.stderr_text(), Not(HasSubstr(kToken)));
}

TEST(AgentEndToEnd, TakesTheServiceConfigReportsItAndSendsEverySecond) {
  AgentEnv env(R"({"show-innodb-status":"45","show-slave":"30","dyn-sample-text":"true"})");
  Child agent(kAgent, env.Args({"-show-slave=20"}), AgentEnv::ChildOpts());
  ASSERT_TRUE(env.WaitForStartupEvent()) << "no startup event";

  const std::string reportPath = std::string(kConfigPath) + "/current";
  ASSERT_TRUE(Eventually([&] { return !env.Requests("PUT", reportPath).empty(); }));
  const std::string body = env.Requests("PUT", reportPath)[0].body;
  EXPECT_THAT(body, Not(HasSubstr(kToken)));
  json elems = json::parse(body)["Elems"];
  EXPECT_EQ(elems["show-innodb-status"]["value"], "45");
  EXPECT_EQ(elems["show-innodb-status"]["source"], "api");
  EXPECT_EQ(elems["show-slave"]["value"], "20") << "the command line wins over the service";
  EXPECT_EQ(elems["dyn-sample-text"]["value"], "false") << "the service never sets dyn-sample-text";
  EXPECT_NE(elems["dyn-sample-text"].value("source", ""), "api");
  EXPECT_EQ(elems["api-token"]["sensitive"], true);

  EXPECT_TRUE(Eventually([&] { return !env.Requests("POST", "/v2/hosts/42/agents/zq-mysql-metrics/checkin").empty(); }))
      << "no check-in";
  EXPECT_TRUE(Eventually([&] { return ThreeInARow(SelfMetricSeconds(env.agg())); }))
      << "self-metrics did not arrive each second";

  ExpectCleanStop(agent);
  bool shutdownEvent = false;
  for (const auto& r : env.Requests("POST", "/v2/events")) {
    shutdownEvent = shutdownEvent || r.body.find("\"Agent Shutdown\"") != std::string::npos;
  }
  EXPECT_TRUE(shutdownEvent);
  EXPECT_THAT(agent.stderr_text(), HasSubstr("Query Metrics method: on-host"));
}

// With a stand-in database (a pool that refuses every statement) the whole
// start-up runs: every task holds its subscription, except the InnoDB
// metrics loop, which ends when it cannot find its table, the processlist
// task, which ends when no source of the processlist answers, the Cloud
// Monitoring task, which ends when it finds no Google credentials, and the
// CloudWatch set-up and RDS tag monitor, which end when the connection names
// no RDS instance; the shutdown still finds every one of them gone in time.
TEST(AgentEndToEnd, WholeStartUpHoldsEverySubscriptionAndStopsCleanly) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::set<std::string> held;
    std::set<std::string> absent;
  } cases[] = {
      {"on-host defaults",
       {},
       {"TagSyncer", "FeatureSendLoop", "SendLoop", "GetMissedMultiticks", "GetApiTraffic", "sendEvents", "sendFaults",
        "faultTracker1", "faultTracker2", "sendQuerySamplesToAPI", "DigestQueue", "getStatus",
        "getVariables", "SendVarsToAPI", "getOpenTables", "getInnodbStatus"},
       {"CloudWatchInitialization", "CloudTags", "ProcessTags", "StackDriver", "getProcessList"}},
      {"off-host with every option",
       {"-enable-perf-schema", "-enable-cloud-tags", "-enable-explains=false", "-show-innodb-status=0",
        "-processlist-query=disable"},
       {"SendLoop", "sendEvents", "sendQuerySamplesToAPI", "DigestQueue", "getStatus", "ProcessTags"},
       {"getInnodbStatus", "getProcessList"}},
  };
  for (const Case& c : cases) {
    AgentEnv env;
    Child agent(kAgentHooked, env.Args(c.args), AgentEnv::ChildOpts());
    std::set<std::string> got;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      std::string line = agent.ReadLine();
      if (line.empty()) break;
      std::istringstream words(line.substr(line.find(':') + 1));
      got.clear();
      for (std::string w; words >> w;) got.insert(w);
      if (std::includes(got.begin(), got.end(), c.held.begin(), c.held.end())) break;
    }
    for (const std::string& name : c.held) EXPECT_EQ(got.count(name), 1u) << c.name << ": " << name;
    for (const std::string& name : c.absent) EXPECT_EQ(got.count(name), 0u) << c.name << ": " << name;
    ExpectCleanStop(agent);
  }
}

}  // namespace
}  // namespace zq::tests::agent
