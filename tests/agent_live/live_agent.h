// The agent program against a real MariaDB server: a monitoring account on
// the server, its password only in a 0600 credentials file, the fake service
// describing host 42 as "MySQL on db-host", and the agent's log in a file
// that the test can read while the agent runs.
//
//   tests::MariaDb db;
//   LiveAgent live(db);
//   Child agent(kAgent, live.Args({"-show-variables=2"}), live.ChildOpts());
//   ASSERT_TRUE(live.WaitForMetric("mysql.status.uptime"));
//
// The password is made to be found: it shows nowhere but in the credentials
// file and the server's account.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/agent/agent_env.h"
#include "tests/fixtures/mariadb/mariadb.h"

namespace zq::tests::agent {

// Characters that a spliced connection string or a careless log form would
// mangle or show.
inline const char kPassword[] = "Zq7:pw@live/s3cr3t;x";
inline const char kUser[] = "zqlive";

class LiveAgent {
 public:
  // Makes the monitoring account on `db` (over TCP from 127.0.0.1) and the
  // credentials file for it.
  // `extraCreds` join the credentials file (the cloud keys of the
  // connection information, for example).
  explicit LiveAgent(const MariaDb& db, const std::map<std::string, std::string>& extraCreds = {})
      : LiveAgent(db.port(), extraCreds) {
    db.Exec(std::string("CREATE USER IF NOT EXISTS '") + kUser + "'@'127.0.0.1' IDENTIFIED BY '" + kPassword + "'");
    db.Exec(std::string("GRANT SELECT, PROCESS, REPLICATION CLIENT, SLAVE MONITOR ON *.* TO '") + kUser +
            "'@'127.0.0.1'");
  }

  // Credentials for a server at `port` that may not exist.
  explicit LiveAgent(int port, const std::map<std::string, std::string>& extraCreds = {}) {
    nlohmann::json creds = {{"host", "127.0.0.1"}, {"port", std::to_string(port)}, {"user", kUser}, {"pass", kPassword}};
    for (const auto& [k, v] : extraCreds) creds[k] = v;
    credentials_ = env_.dir().Write("credentials.json", creds.dump());
    ::chmod(credentials_.c_str(), 0600);
    log_path_ = env_.dir().Join("agent.log");
    env_.svc().SetHandler([this](const RecordedRequest& r) {
      if (r.method == "GET" && r.path == "/v2/hosts" && r.query == "id=" + std::to_string(kHost)) {
        return CannedAnswer{200, R"({"data":[{"id":42,"name":"db-host","description":"MySQL on db-host"}]})"};
      }
      CannedAnswer ok{200, "{}"};
      if (r.method == "POST" && r.path == "/v2/events") ok.delay = std::chrono::milliseconds(eventDelayMs_.load());
      return ok;
    });
  }
  ~LiveAgent() {
    if (log_fd_ >= 0) ::close(log_fd_);
  }
  LiveAgent(const LiveAgent&) = delete;
  LiveAgent& operator=(const LiveAgent&) = delete;

  // The agent at level SOURCE against the fakes and the credentials file;
  // `extra` last.
  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {"-credentials-file=" + credentials_, "-log-level=7"};
    a.insert(a.end(), extra.begin(), extra.end());
    return env_.Args(a);
  }

  // Standard error goes to a file, so a talkative agent never blocks on a
  // full pipe and the test reads its log at any time.
  ChildOptions ChildOpts() {
    if (log_fd_ < 0) log_fd_ = ::open(log_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ChildOptions o = AgentEnv::ChildOpts();
    o.stderr_fd = log_fd_;
    return o;
  }

  std::string Log() const {
    std::ifstream in(log_path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The latest value of each metric of host 42 in each second.
  using Seconds = std::map<uint32_t, std::map<std::string, fakes::aggregator::Metric>>;
  Seconds BySecond() {
    Seconds out;
    for (const auto& m : env_.agg().Metrics()) {
      if (m.Host == kHost) out[m.Timestamp][m.Name] = m;
    }
    return out;
  }

  // The latest value of `name`, or -1 when none came.
  double Latest(const std::string& name) {
    double v = -1;
    uint32_t at = 0;
    for (const auto& m : env_.agg().Metrics()) {
      if (m.Host == kHost && m.Name == name && m.Timestamp >= at) {
        v = m.Value;
        at = m.Timestamp;
      }
    }
    return v;
  }

  bool WaitForMetric(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return Eventually([&] { return Latest(name) >= 0; }, timeout);
  }

  // The bodies of the events posted so far that are of `type`.
  std::vector<nlohmann::json> Events(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : env_.Requests("POST", "/v2/events")) {
      auto e = nlohmann::json::parse(r.body, nullptr, false);
      if (e.is_object() && e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }

  // Whether the password shows in the agent's output, in a request the
  // fake service received or in a metric's name.
  std::vector<std::string> PasswordLeaks(const Child& agent) {
    std::vector<std::string> where;
    if (Log().find(kPassword) != std::string::npos) where.push_back("log");
    if (agent.stdout_rest().find(kPassword) != std::string::npos) where.push_back("stdout");
    for (const auto& r : env_.svc().Requests()) {
      if ((r.body + r.query + r.path).find(kPassword) != std::string::npos) where.push_back(r.method + " " + r.path);
    }
    for (const auto& m : env_.agg().Metrics()) {
      if (m.Name.find(kPassword) != std::string::npos) where.push_back("metric " + m.Name);
    }
    return where;
  }

  // The service answers each posted event only after `d`, so that the
  // agent's events queue fills when events come faster than that.
  void DelayEvents(std::chrono::milliseconds d) { eventDelayMs_ = d.count(); }

  AgentEnv& env() { return env_; }

 private:
  std::atomic<int64_t> eventDelayMs_{0};
  AgentEnv env_;
  std::string credentials_;
  std::string log_path_;
  int log_fd_ = -1;
};

// A terminate signal ends the agent in order within the limit, and its
// password showed nowhere.
inline void ExpectCleanStop(Child& agent, LiveAgent& live) {
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << live.Log();
  EXPECT_LT(agent.since_signal(), std::chrono::milliseconds(5500));
  EXPECT_THAT(live.Log(), testing::HasSubstr("[extra:clean]"));
  EXPECT_THAT(live.PasswordLeaks(agent), testing::IsEmpty());
}

}  // namespace zq::tests::agent
