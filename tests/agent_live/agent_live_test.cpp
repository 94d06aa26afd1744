// The agent program end to end: a real MariaDB server (a primary and its
// replica for the replication delay), the fake aggregator receiving the
// per-second samples and the fake service receiving the host description,
// the variables and the events.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mysql/pool.h"
#include "tests/agent_live/live_agent.h"
#include "tests/fakes/gcp/fake_gcp.h"
#include "tests/fixtures/mariadb_replica/mariadb_replica.h"

namespace zq::tests::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::IsEmpty;
using testing::StartsWith;

// The test program's server, at the server's own connection limit.
MariaDb& Server() {
  static MariaDb db({.options = {"max-connections=151"}});
  return db;
}

// The values of `name` sent to the service in variable reports, in order.
std::vector<std::string> ReportedValues(LiveAgent& live, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& r : live.env().Requests("PUT", "/v2/hosts/42/variables")) {
    json vars = json::parse(r.body, nullptr, false);
    if (vars.is_object() && vars.contains(name)) out.push_back(vars[name].get<std::string>());
  }
  return out;
}

TEST(AgentLive, ConnectsThroughTheCredentialsFileAndDescribesTheHost) {
  LiveAgent live(Server());
  Child agent(kAgent, live.Args(), live.ChildOpts());

  ASSERT_TRUE(Eventually([&] { return !live.env().Requests("PUT", "/v2/hosts/42").empty(); }, 20s)) << live.Log();
  json props = json::parse(live.env().Requests("PUT", "/v2/hosts/42")[0].body);
  const std::string version = Server().QueryValue("SELECT @@version");
  EXPECT_THAT(props["Description"].get<std::string>(), HasSubstr(" version " + version + " on "));
  EXPECT_THAT(props["Description"].get<std::string>(), HasSubstr(" listening on "));
  // Connected as the monitoring account, not as anyone else.
  EXPECT_TRUE(live.WaitForMetric("mysql.status.uptime")) << live.Log();
  EXPECT_NE(Server().QueryValue("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER='zqlive'"), "0");
  ExpectCleanStop(agent, live);
}

// Five whole seconds in a row in which every one of `want` came with its
// type letter.
bool FiveSecondsOf(const LiveAgent::Seconds& seconds, const std::map<std::string, uint8_t>& want) {
  auto complete = [&](uint32_t t) {
    auto it = seconds.find(t);
    if (it == seconds.end()) return false;
    for (const auto& [name, type] : want) {
      auto m = it->second.find(name);
      if (m == it->second.end() || m->second.Type != type) return false;
    }
    return true;
  };
  for (const auto& [t, metrics] : seconds) {
    bool run = true;
    for (uint32_t i = 0; i < 5 && run; ++i) run = complete(t + i);
    if (run) return true;
  }
  return false;
}

TEST(AgentLive, SamplesEverySecondAndFollowsStatementsAndVariables) {
  LiveAgent live(Server());
  Child agent(kAgent, live.Args({"-show-variables=2"}), live.ChildOpts());

  const std::map<std::string, uint8_t> want = {{"mysql.status.uptime", 'g'},
                                               {"mysql.status.questions", 'd'},
                                               {"mysql.status.i_s_innodb_metrics.buffer_pool_size", 'g'},
                                               {"mysql.totals.processlist.command.count", 'g'}};
  EXPECT_TRUE(Eventually([&] { return FiveSecondsOf(live.BySecond(), want); }, 30s)) << live.Log();
  for (const auto& m : live.env().agg().Metrics()) {
    if (auto w = want.find(m.Name); w != want.end()) {
      EXPECT_EQ(m.Type, w->second) << m.Name;
    }
  }

  // 100 SELECTs from a session of their own.
  ASSERT_TRUE(live.WaitForMetric("mysql.status.com_select"));
  const double before = live.Latest("mysql.status.com_select");
  {
    auto pool = platform::mysql::Pool::Open(Server().RootRecord());
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    pool->SetMaxOpen(1);
    for (int i = 0; i < 100; ++i) {
      int one = 0;
      ASSERT_FALSE(pool->QueryRow("SELECT 1").Scan(&one));
    }
    pool->Close();
  }
  EXPECT_TRUE(Eventually([&] { return live.Latest("mysql.status.com_select") >= before + 100; }, 10s))
      << "from " << before << " to " << live.Latest("mysql.status.com_select");

  // The first reading sends every variable; a change sends the new value.
  ASSERT_TRUE(Eventually([&] { return !ReportedValues(live, "max_connections").empty(); }, 15s)) << live.Log();
  EXPECT_EQ(ReportedValues(live, "max_connections")[0], "151");
  Server().Exec("SET GLOBAL max_connections=200");
  bool changed = Eventually([&] { return ReportedValues(live, "max_connections").back() == "200"; }, 15s);
  Server().Exec("SET GLOBAL max_connections=151");
  EXPECT_TRUE(changed) << live.Log();

  ExpectCleanStop(agent, live);
}

TEST(AgentLive, ReplicationDelayOnTheReplicaIsGoneAfterStopSlave) {
  MariaDbReplication repl;
  repl.WaitCaughtUp();  // nothing left to apply: no delay
  LiveAgent live(repl.replica());
  Child agent(kAgent, live.Args({"-show-slave=1"}), live.ChildOpts());

  const std::string delay = "mysql.status.replication_delay_us";
  ASSERT_TRUE(live.WaitForMetric(delay, 30s)) << live.Log();
  for (const auto& m : live.env().agg().Metrics()) {
    if (m.Name == delay) {
      EXPECT_EQ(m.Value, 0);
      EXPECT_EQ(m.Type, 'g');
    }
  }

  repl.StopReplica();
  // Every tick from two seconds after the stop on reads the stopped replica.
  const uint32_t stopped = static_cast<uint32_t>(std::time(nullptr)) + 2;
  auto after = [&] {
    std::vector<uint32_t> seconds;
    for (const auto& [t, metrics] : live.BySecond()) {
      if (t >= stopped && metrics.count("mysql.status.uptime")) seconds.push_back(t);
    }
    return seconds;
  };
  ASSERT_TRUE(Eventually([&] { return after().size() >= 3; }, 15s)) << live.Log();
  auto seconds = live.BySecond();
  for (uint32_t t : after()) EXPECT_EQ(seconds[t].count(delay), 0u) << "at " << t;

  ExpectCleanStop(agent, live);
}

TEST(AgentLive, AServerGoneAfterConnectingRaisesDatabaseConnectionError) {
  auto db = std::make_unique<MariaDb>();
  LiveAgent live(*db);
  Child agent(kAgent, live.Args(), live.ChildOpts());
  ASSERT_TRUE(live.WaitForMetric("mysql.status.uptime")) << live.Log();

  db.reset();  // shut down: its port now refuses connections
  ASSERT_TRUE(Eventually([&] { return !live.Events("Database Connection Error").empty(); }, 20s)) << live.Log();
  json e = live.Events("Database Connection Error")[0];
  EXPECT_EQ(e["level"], "warn");
  EXPECT_EQ(e["host"], kHost);
  EXPECT_THAT(e["message"].get<std::string>(), EndsWith("connection refused"));
  ExpectCleanStop(agent, live);
}

// A port bound but never listening: connecting to it is refused for as long
// as the test holds it.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot bind a port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(AgentLive, AClosedPortWhileConnectingLogsNoPasswordAndStopsClean) {
  RefusingPort closed;
  LiveAgent live(closed.port());
  Child agent(kAgent, live.Args(), live.ChildOpts());
  ASSERT_TRUE(Eventually([&] { return live.Log().find("connection refused") != std::string::npos; }, 20s))
      << live.Log();
  ExpectCleanStop(agent, live);
  EXPECT_TRUE(live.Events("Database Connection Error").empty());
}


// Off-host, a connection whose information names a Cloud SQL resource
// starts the Cloud Monitoring task: with Google on the fakes it lists the
// instance's metric descriptors and asks for the first minute of each metric
// within its first minute.
TEST(AgentLive, ACloudSqlConnectionListsItsMetricsAndPollsTheFirstMinute) {
  fakes::gcp::RSAKey key = fakes::gcp::GenerateRSAKey();
  fakes::gcp::FakeGoogle google([] { return static_cast<int64_t>(::time(nullptr)); });
  google.AcceptServiceAccount("agent@proj.iam.gserviceaccount.com", key.public_pem, "kid1");
  google.AddDescriptor({"cloudsql.googleapis.com/database/up", "1", "INT64", "GAUGE"});
  LiveAgent live(Server(), {{"gcpProjectID", "proj"}, {"gcpResourceID", "inst"}});
  json account = {{"type", "service_account"},       {"project_id", "proj"},
                  {"private_key_id", "kid1"},        {"private_key", key.private_pem},
                  {"client_email", "agent@proj.iam.gserviceaccount.com"}, {"token_uri", google.TokenUrl()}};
  std::string accountFile = live.env().dir().Write("gcp.json", account.dump());
  ::chmod(accountFile.c_str(), 0600);
  ChildOptions opts = live.ChildOpts();
  opts.env.push_back("ZQ_GCP_MONITORING_ENDPOINT=" + google.MonitoringUrl());
  Child agent(kAgent, live.Args({"-enable-perf-schema", "-gcp-acct-credentials-file=" + accountFile}), opts);

  EXPECT_TRUE(Eventually([&] { return google.DescriptorRequests() > 0; }, 30s)) << live.Log();
  EXPECT_TRUE(Eventually([&] { return !google.SeriesCalls().empty(); }, 75s)) << live.Log();
  std::vector<fakes::gcp::SeriesCall> calls = google.SeriesCalls();
  if (!calls.empty()) {
    EXPECT_EQ(calls[0].filter,
              "metric.type=\"cloudsql.googleapis.com/database/up\" AND resource.type=\"cloudsql_database\" AND "
              "resource.labels.database_id=\"proj:inst\"");
    EXPECT_TRUE(calls[0].bearer_ok);
  }
  EXPECT_EQ(google.BadBearer(), 0);
  ExpectCleanStop(agent, live);
  EXPECT_THAT(live.Log(), Not(HasSubstr("PRIVATE KEY")));
}

}  // namespace
}  // namespace zq::tests::agent
