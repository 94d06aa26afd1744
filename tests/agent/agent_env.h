// What a run of the agent program needs around it in a test: a temporary
// directory for its lock, log and run files, the fake service answering its
// configuration, and the fake aggregator on loopback.
//
//   AgentEnv env;
//   tests::Child agent(kAgent, env.Args(), env.ChildOpts());
//   ASSERT_TRUE(env.WaitForStartupEvent());
//   agent.Signal(SIGTERM);
//
// The service answers GET of the configuration with `config` (JSON) and
// every other request with 200 and "{}".
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "tests/fakes/aggregator/fake_aggregator.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/child.h"
#include "tests/fixtures/tempdir.h"
#include "tests/fixtures/eventually.h"

namespace zq::tests::agent {

inline const char kAgent[] = ZQ_AGENT;
inline const char kAgentHooked[] = ZQ_AGENT_HOOKED;
inline constexpr uint64_t kHost = 42;
// A token that must never show in a log line, the help or the report.
inline const char kToken[] = "tok-7f3c9a1e5b";

inline const char kConfigPath[] = "/v2/hosts/42/agents/zq-mysql-metrics/config";


class AgentEnv {
 public:
  explicit AgentEnv(std::string config = "{}") : config_(std::move(config)) {
    svc_.SetHandler([this](const RecordedRequest& r) {
      if (r.method == "GET" && r.path == kConfigPath) return CannedAnswer{200, config_};
      return CannedAnswer{200, "{}"};
    });
    base::Error err = agg_.ListenUdp("127.0.0.1:0");
    if (!err.ok()) throw std::runtime_error(err.text());
  }

  // Host 42 against the fakes, with every file in the temporary directory
  // and the log on standard error; `extra` last.
  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {
        "-host-id=42",
        std::string("-api-token=") + kToken,
        "-api-uri=" + svc_.url(),
        "-aggr-uri=" + agg_.UdpAddr(),
        "-lock-dir=" + dir_.Join("lock"),
        "-log-dir=" + dir_.Join("log"),
        "-run-dir=" + dir_.Join("run"),
        "-log-type=stderr",
        "-config-file=" + dir_.Write("agent.conf", "{}"),
    };
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // No option from this process's environment, and never a supervisor child.
  // No Google credentials of the machine's, and a metadata server on a
  // closed loopback port, so that Cloud Monitoring never leaves the machine.
  static ChildOptions ChildOpts() {
    return ChildOptions{.env = {"GCE_METADATA_HOST=127.0.0.1:1", "CLOUDSDK_CONFIG=/nonexistent"},
                        .drop_env = {"ZQ_", "__ZQ_SUPERVISOR=", "GOOGLE_APPLICATION_CREDENTIALS="}};
  }

  // The requests with this method and path so far.
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : svc_.Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }

  // The startup event came: the agent holds its lock and runs.
  bool WaitForStartupEvent() const {
    return Eventually([this] {
      for (const auto& r : Requests("POST", "/v2/events")) {
        if (r.body.find("\"Agent Startup\"") != std::string::npos) return true;
      }
      return false;
    });
  }

  const TempDir& dir() const { return dir_; }
  FakeService& svc() { return svc_; }
  fakes::aggregator::FakeAggregator& agg() { return agg_; }

 private:
  std::string config_;
  TempDir dir_;
  FakeService svc_;
  fakes::aggregator::FakeAggregator agg_;
};

}  // namespace zq::tests::agent
