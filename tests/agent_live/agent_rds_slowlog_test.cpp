// The agent program with the slow log of an RDS instance: the MariaDB
// server writes its slow log, the fake AWS serves it through the RDS API as
// it grows and rotates, and the agent's query metrics and samples of the
// test's statements reach the fake aggregator and service.
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>


#include "tests/agent_live/live_agent.h"
#include "tests/agent_live/query_checks.h"
#include "tests/fakes/aws/fake_aws.h"

namespace zq::tests::agent {
namespace {

using namespace std::chrono_literals;

constexpr char kLogName[] = "slowquery/mysql-slowquery.log";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs a statement of its own family, marked, until the agent sampled it
// (the tailer waits 5 s when a portion brought nothing).
bool SampledWhileRunning(LiveAgent& live, MariaDb& db, const std::string& marker, const std::string& columns) {
  return Eventually(
      [&] {
        db.Exec("SELECT '" + marker + "', " + columns + " FROM DUAL");
        std::this_thread::sleep_for(100ms);
        return Sampled(live, marker);
      },
      40s);
}

TEST(AgentRdsSlowLog, FollowsTheLogThroughTheRdsApiAcrossARotation) {
  MariaDb db({.options = {"slow-query-log=1", "long-query-time=0", "log-output=FILE",
                          "slow-query-log-file=zq-rds-slow.log"}});
  std::string path = db.QueryValue("SELECT @@GLOBAL.datadir");
  if (path.back() != '/') path += '/';
  path += "zq-rds-slow.log";

  fakes::aws::FakeAws aws;
  aws.AcceptKeys({"AKIDZQLIVE", "zq-live-secret", ""});
  aws.ExpectRegion("eu-west-1");
  aws.SetRdsLogFiles({{kLogName, path, NowMs(), "1"}});

  LiveAgent live(db, {{"awsRDSInstanceId", "zq-db-1"}, {"awsRegion", "eu-west-1"}});
  ChildOptions opts = live.ChildOpts();
  for (const auto& [k, v] : aws.ClientEnv("eu-west-1")) opts.env.push_back(k + "=" + v);
  Child agent(kAgent, live.Args({"-slow-log-source=aws", "-enable-cloudwatch=false"}), opts);

  EXPECT_TRUE(SampledWhileRunning(live, db, "zq-rds-before", "1")) << live.Log();
  EXPECT_TRUE(QueryMetricsCame(live)) << live.Log();

  // The service rotates as RDS does: the old file is listed under a dated
  // name, the log's name is a new file (a new id), which the tailer reads
  // from its start.
  const int64_t rotated = NowMs();
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  db.Exec("FLUSH SLOW LOGS");
  aws.SetRdsLogFiles({{kLogName, path, rotated + 1000, "2"},
                      {std::string(kLogName) + ".2026-12-27.06", path + ".1", rotated, "1"}});
  EXPECT_TRUE(SampledWhileRunning(live, db, "zq-rds-after", "1, 2")) << live.Log();
  bool fromStart = false;
  for (const auto& c : aws.QueryCalls()) {
    auto marker = c.params.find("Marker");
    fromStart = fromStart || (c.action == "DownloadDBLogFilePortion" && marker != c.params.end() &&
                              marker->second == "0" && c.signature_ok);
  }
  EXPECT_TRUE(fromStart) << "no download of the new file from \"0\"";
  for (const auto& c : aws.QueryCalls()) EXPECT_TRUE(c.signature_ok) << c.action;
  EXPECT_EQ(live.Log().find("zq-live-secret"), std::string::npos);
  ExpectCleanStop(agent, live);
}

}  // namespace
}  // namespace zq::tests::agent
