// The agent program's query sources end to end: performance_schema digests
// and statement history, a local slow log, and on-host the checks of the
// database process, against a real MariaDB server, the fake aggregator and
// the fake service.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/agent_live/live_agent.h"
#include "tests/agent_live/query_checks.h"

namespace zq::tests::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;

MariaDb& PerfSchemaServer() {
  static MariaDb db({.options = PerfSchemaWithHistoryOptions()});
  return db;
}

// Runs the statement over and over until the agent delivered metrics of it
// and a sample of it.
void ExpectMetricsAndSampleOf(LiveAgent& live, MariaDb& db, const std::string& marker) {
  const std::string statement = "SELECT '" + marker + "', 1 FROM DUAL";
  EXPECT_TRUE(Eventually(
      [&] {
        db.Exec(statement);
        return QueryMetricsCame(live) && Sampled(live, marker);
      },
      30s))
      << "metrics " << QueryMetricsCame(live) << ", sample " << Sampled(live, marker) << "\n"
      << live.Log();
}

TEST(AgentSources, DigestModeDeliversQueryMetricsAndASampleOfTheStatement) {
  LiveAgent live(PerfSchemaServer());
  Child agent(kAgent, live.Args({"-enable-perf-schema"}), live.ChildOpts());
  ExpectMetricsAndSampleOf(live, PerfSchemaServer(), "zq-e2e-digest");
  EXPECT_THAT(live.Log(), HasSubstr("using PERFORMANCE_SCHEMA for query metrics; psSleepTime=5m0s"));
  ExpectCleanStop(agent, live);
}

TEST(AgentSources, HistoryModeDeliversQueryMetricsAndASampleOfTheStatement) {
  LiveAgent live(PerfSchemaServer());
  Child agent(kAgent, live.Args({"-enable-perf-schema", "-perf-schema-method=events_statements_history_long"}),
              live.ChildOpts());
  ExpectMetricsAndSampleOf(live, PerfSchemaServer(), "zq-e2e-history");
  ExpectCleanStop(agent, live);
}

// The server writes its slow log, named relative to its data directory.
MariaDbOptions SlowLogServer() {
  return {.options = {"slow-query-log=1", "long-query-time=0", "log-output=FILE", "slow-query-log-file=zq-slow.log"}};
}

std::string SlowLogPathOf(const MariaDb& db) {
  std::string dir = db.QueryValue("SELECT @@GLOBAL.datadir");
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + "zq-slow.log";
}

TEST(AgentSources, LocalSlowLogIsReadToItsEndAndEndsTheAgent) {
  MariaDb db(SlowLogServer());
  // A fresh log of one statement, most likely within one second: the log's
  // last second is flushed when the log ends.
  const std::string path = SlowLogPathOf(db);
  ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0);
  db.Exec("FLUSH SLOW LOGS");
  db.Exec("SELECT 'zq-e2e-slow', 0 FROM DUAL");
  LiveAgent live(db);
  Child agent(kAgent, live.Args({"-slow-log-source=local"}), live.ChildOpts());
  const bool consumed = Eventually([&] { return live.Log().find("Slow-log consumed, exiting") != std::string::npos; },
                                   20s);
  if (!consumed) agent.Signal(SIGKILL);
  ASSERT_TRUE(consumed) << live.Log();
  EXPECT_EQ(agent.Wait(), 0) << live.Log();
  EXPECT_TRUE(QueryMetricsCame(live)) << live.Log();
  EXPECT_THAT(live.PasswordLeaks(agent), testing::IsEmpty());
}

TEST(AgentSources, LocalSlowLogRefusesASymbolicLinkInItsPlace) {
  MariaDb db(SlowLogServer());
  db.Exec("SELECT 'zq-e2e-link' FROM DUAL");
  const std::string path = SlowLogPathOf(db);
  ASSERT_EQ(::rename(path.c_str(), (path + ".real").c_str()), 0);
  ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
  LiveAgent live(db);
  Child agent(kAgent, live.Args({"-slow-log-source=local"}), live.ChildOpts());
  EXPECT_EQ(agent.Wait(), 1) << live.Log();
  EXPECT_THAT(live.Log(), testing::ContainsRegex("\\[FATAL\\] pid\\[[0-9]+\\] open slow log " + path +
                                                 ": Too many levels of symbolic links"));
  EXPECT_THAT(live.Log(), testing::Not(HasSubstr("Slow-log consumed")));
}

// The values of the variable reports sent so far, merged.
json ReportedVariables(LiveAgent& live) {
  json all = json::object();
  for (const auto& r : live.env().Requests("PUT", "/v2/hosts/42/variables")) {
    json vars = json::parse(r.body, nullptr, false);
    if (vars.is_object()) all.update(vars);
  }
  return all;
}

// The soft limit of open files of a process, as its limits file says.
std::string SoftFdLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "";
}

TEST(AgentSources, OnHostSendsTheDatabaseProcessVariables) {
  LiveAgent live(PerfSchemaServer());
  Child agent(kAgent, live.Args(), live.ChildOpts());
  // The file checks ask the variables checker, once more 10 s later when it
  // had nothing yet.
  ASSERT_TRUE(Eventually(
      [&] {
        json v = ReportedVariables(live);
        return v.contains("backend_is_root") && v.contains("soft_fd_limit") && v.contains("path|datadir|privileges");
      },
      25s))
      << ReportedVariables(live).dump() << "\n"
      << live.Log();
  json v = ReportedVariables(live);
  EXPECT_THAT(v["backend_is_root"].get<std::string>(), testing::AnyOf("user", "group", "false"));
  EXPECT_EQ(v["soft_fd_limit"], SoftFdLimit(PerfSchemaServer().pid()));
  EXPECT_THAT(v["path|datadir|privileges"].get<std::string>(), testing::StartsWith("d"));
  EXPECT_EQ(v["mysql_upgrade_version"], "") << "the fixture's data directory holds no mysql_upgrade_info";
  ExpectCleanStop(agent, live);
}

}  // namespace
}  // namespace zq::tests::agent
