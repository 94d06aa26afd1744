// The agent program against a real MariaDB server when the server or a peer
// misbehaves: a server restarted under it, a service slow to take events, an
// aggregator that never reads, and a fault recorded by another agent of the
// host.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/agent_live/live_agent.h"

namespace zq::tests::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::IsEmpty;

// The values of `name` by second.
std::map<uint32_t, double> ValuesBySecond(LiveAgent& live, const std::string& name) {
  std::map<uint32_t, double> out;
  for (const auto& [t, metrics] : live.BySecond()) {
    if (auto m = metrics.find(name); m != metrics.end()) out[t] = m->second.Value;
  }
  return out;
}

// A restart of the server under the agent: its uptime falls by more than
// `restart-min-uptime-decrease` plus the seconds between two readings. The
// event goes out, and the agent ends itself 5 s later.
TEST(AgentLiveEvents, AServerRestartIsReportedAndEndsTheAgentWithStatus31) {
  MariaDb db;
  LiveAgent live(db);
  Child agent(kAgent, live.Args({"-restart-min-uptime-decrease=2"}), live.ChildOpts());
  // Up for several times the decrease, so that the fall is unmistakable
  // even with the seconds the server is away.
  ASSERT_TRUE(Eventually([&] { return live.Latest("mysql.status.uptime") >= 8; }, 20s)) << live.Log();
  db.Restart();

  ASSERT_TRUE(Eventually([&] { return !live.Events("Database Server Restart").empty(); }, 15s)) << live.Log();
  const auto reported = std::chrono::steady_clock::now();
  json e = live.Events("Database Server Restart")[0];
  EXPECT_EQ(e["level"], "warn");
  EXPECT_EQ(e["metric"], "mysql.status.uptime");
  EXPECT_EQ(e["host"], kHost);
  EXPECT_THAT(e["message"].get<std::string>(), testing::MatchesRegex("MySQL server restarted: uptime decreased from "
                                                                      "[0-9]+ to [0-9]+"));
  EXPECT_EQ(agent.Wait(), 31) << live.Log();
  const auto after = std::chrono::steady_clock::now() - reported;
  EXPECT_GT(after, 3500ms);  // 5 s after the detection, which the post follows closely
  EXPECT_LT(after, 6500ms);
  EXPECT_THAT(live.Log(), HasSubstr("[FATAL] pid["));
  EXPECT_THAT(live.Log(), HasSubstr("database server restart/failover detected; exiting"));
  EXPECT_THAT(live.PasswordLeaks(agent), IsEmpty());
}

// Global variables with wide ranges that no server rounds, each changed on
// every call.
void ChangeTwentyVariables(const MariaDb& db, int k) {
  static const char* const kNames[] = {
      "wait_timeout",          "interactive_timeout",    "net_read_timeout",         "net_write_timeout",
      "lock_wait_timeout",     "max_connect_errors",     "connect_timeout",          "slow_launch_time",
      "max_error_count",       "max_sp_recursion_depth", "delayed_insert_limit",     "delayed_insert_timeout",
      "delayed_queue_size",    "max_delayed_threads",    "net_retry_count",          "max_recursive_iterations",
      "expensive_subquery_limit", "min_examined_row_limit", "max_seeks_for_key",     "innodb_lock_wait_timeout"};
  std::string sql = "SET";
  for (const char* name : kNames) {
    sql += std::string(sql == "SET" ? " " : ", ") + "GLOBAL " + name + " = " + std::to_string(100 + k % 150);
  }
  db.Exec(sql);
}

// Configuration changes come faster than the service takes events: the
// events queue fills and the variables loop waits for room. A signal still
// ends the agent in order, the loop dropping the event it held.
TEST(AgentLiveEvents, AFullEventsQueueDoesNotHoldUpTheShutdown) {
  MariaDb db;
  LiveAgent live(db);
  live.DelayEvents(150ms);
  Child agent(kAgent, live.Args({"-show-variables=1"}), live.ChildOpts());
  ASSERT_TRUE(Eventually([&] { return live.Log().find("Query Metrics method:") != std::string::npos; }, 20s))
      << live.Log();
  // Twenty changes a second, a little over six events taken a second: the
  // queue of 40 is full within a few seconds and stays so.
  const auto until = std::chrono::steady_clock::now() + 9s;
  for (int k = 0; std::chrono::steady_clock::now() < until; ++k) {
    ChangeTwentyVariables(db, k);
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_FALSE(live.Events("Database Configuration Change").empty()) << live.Log();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << live.Log();
  EXPECT_LT(agent.since_signal(), 5500ms);
  EXPECT_THAT(live.Log(), HasSubstr("exiting on terminated [event:sent] [extra:clean]"));
  EXPECT_THAT(live.Log(), HasSubstr("the ticker stopped; dropping an event")) << "the queue was not full";
}

// A unix stream listener that accepts the connections of the aggregator
// sender (its probe's and its own) and never reads from them.
class DeafAggregator {
 public:
  explicit DeafAggregator(const std::string& path) : path_(path) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long: " + path);
    path.copy(a.sun_path, path.size());
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
  }
  ~DeafAggregator() {
    for (int c : conns_) ::close(c);
    ::close(listen_);
    ::unlink(path_.c_str());
  }

  // Takes the connections made so far; returns the bytes written to them
  // and not read.
  int Unread() {
    for (int c; (c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) conns_.push_back(c);
    int total = 0;
    for (int c : conns_) {
      int n = 0;
      ::ioctl(c, FIONREAD, &n);
      total += n;
    }
    return total;
  }

 private:
  std::string path_;
  int listen_ = -1;
  std::vector<int> conns_;
};

// The aggregator sender blocks on a full socket; the shutdown waits for it
// until the time limit and names that wait in its exit line.
TEST(AgentLiveEvents, AnAggregatorThatNeverReadsTimesOutTheShutdownAtTheSender) {
  MariaDb db;
  LiveAgent live(db);
  DeafAggregator agg(live.env().dir().Join("agg.sock"));
  Child agent(kAgent, live.Args({"-aggr-uri=" + live.env().dir().Join("agg.sock")}), live.ChildOpts());
  // The sender writes every second until the socket holds all it takes.
  int last = -1;
  auto steady = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually(
      [&] {
        const int now = agg.Unread();
        if (now != last) {
          last = now;
          steady = std::chrono::steady_clock::now();
        }
        return now > 0 && std::chrono::steady_clock::now() - steady > 2500ms;
      },
      40s))
      << "unread " << agg.Unread() << "\n"
      << live.Log() << "\nthe server's log:\n"
      << db.ErrorLog();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << live.Log();
  EXPECT_GE(agent.since_signal(), 5400ms);
  EXPECT_LT(agent.since_signal(), 7500ms);
  EXPECT_THAT(live.Log(), HasSubstr("exiting on terminated [event:sent] [extra:timeout:sendToAggrExited]"));
}

// Another agent's fault file opens the high-alert period: every checker
// reads on every tick for `fault-duration`, then once a window again. The
// replica checker's SHOW SLAVE STATUS shows in Com_show_slave_status.
TEST(AgentLiveEvents, AnotherAgentsFaultFileMakesEveryCheckerReadEachSecond) {
  MariaDb db;
  LiveAgent live(db);
  const std::string logDir = live.env().dir().Join("log");
  std::filesystem::create_directories(logDir);
  const uint32_t window = 5;
  Child agent(kAgent, live.Args({"-show-slave=" + std::to_string(window), "-fault-duration=5s"}), live.ChildOpts());
  const std::string counter = "mysql.status.com_show_slave_status";
  ASSERT_TRUE(live.WaitForMetric(counter, 20s)) << live.Log();

  const std::string name = "zq-other-agent-0123456789abcdef0123456789abcdef.fault";
  json fault = {{"start", static_cast<uint32_t>(::time(nullptr))},
                {"uuid", "0123456789abcdef0123456789abcdef"},
                {"host", kHost},
                {"type", "MySQL Server Stall"},
                {"category", "stall"},
                {"duration", 1},
                {"level", "warn"},
                {"score", 7.5}};
  {
    std::ofstream(logDir + "/" + name + ".tmp") << fault.dump() << "\n";
  }
  std::filesystem::rename(logDir + "/" + name + ".tmp", logDir + "/" + name);
  ASSERT_TRUE(Eventually([&] { return live.Log().find("acknowledged fault " + name) != std::string::npos; }, 5s))
      << live.Log();
  const uint32_t acknowledged = static_cast<uint32_t>(::time(nullptr));
  // Past the period (its run may end a few ticks late), through whole
  // windows and the second that shows the last one's reading.
  const uint32_t end = acknowledged + 6 + 3 * window + 1;
  ASSERT_TRUE(Eventually([&] { return !ValuesBySecond(live, counter).empty() &&
                                      ValuesBySecond(live, counter).rbegin()->first >= end; },
                         40s));
  // The other agent's file goes a little over 5 s after it was first seen.
  EXPECT_FALSE(std::filesystem::exists(logDir + "/" + name));
  std::map<uint32_t, double> v = ValuesBySecond(live, counter);
  ExpectCleanStop(agent, live);

  // The longest run of seconds each one reading more than the one before.
  uint32_t runStart = 0, runLength = 0, bestStart = 0, bestLength = 0;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto next = std::next(it);
    if (next != v.end() && next->first == it->first + 1 && next->second == it->second + 1) {
      if (runLength == 0) runStart = it->first;
      ++runLength;
      if (runLength > bestLength) bestStart = runStart, bestLength = runLength;
    } else {
      runLength = 0;
    }
  }
  std::string seen;  // second after the acknowledgement: value
  for (const auto& [t, x] : v) {
    seen += " " + std::to_string(int64_t(t) - int64_t(acknowledged)) + ":" + std::to_string(int64_t(x));
  }
  // About five ticks: the status loop may read the flag before or after the
  // forwarder set it on the same tick, at both ends of the period, and a
  // reading of the window may join the run. Without the period no more
  // than two readings follow each other (at the ends of two windows).
  EXPECT_GE(bestLength, 3u) << "no reading on every tick for the fault duration;" << seen;
  EXPECT_LE(bestLength, 7u);
  EXPECT_GE(bestStart + 1, acknowledged - 1);
  // After the period, one reading a window: whole windows aligned on
  // multiples of it, each reading seen in the next second's sample.
  const uint32_t first = (bestStart + bestLength + 1 + window) / window * window;
  int windows = 0;
  for (uint32_t w = first; w + window <= end; w += window) {
    if (!v.count(w) || !v.count(w + window)) continue;
    EXPECT_EQ(v[w + window] - v[w], 1) << "window from " << w << seen;
    ++windows;
  }
  EXPECT_GE(windows, 1) << "run " << int64_t(bestStart) - int64_t(acknowledged) << "+" << bestLength << ";" << seen;
}

}  // namespace
}  // namespace zq::tests::agent
