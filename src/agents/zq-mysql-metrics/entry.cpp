#include "agents/zq-mysql-metrics/entry.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/agentcomm_records.h"
#include "agents/dbagent/dbagent.h"
#include "agents/globals/globals.h"
#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/features.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/shutdown.h"
#include "agents/zq-mysql-metrics/tasks.h"
#include "base/task.h"
#include "core/polytick/ticker.h"
#include "core/signals/signals.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using core::polytick::Ticker;

TestHooks testHooks;

inline constexpr size_t kVarsCapacity = 10;
inline constexpr size_t kFaultsCapacity = 5;
inline constexpr size_t kServerInfoCapacity = 512;
inline constexpr size_t kExplainedCapacity = 256;

// The start-up sequence, one member per step. The object lives until the
// process ends (start-up blocks for good at its last step), and so do the
// plain tasks it starts.
class startup {
 public:
  [[noreturn]] void run() {
    setProcessNames();
    makeTickerAndTokens();
    installShutdownHandler();
    runOptionSetUp();
    subscribeToSignificantChanges();
    registerMySQLDialer();
    makeVarsAndFaultQueues();
    buildFaultTracker();
    makeExplainDB();
    startServiceTasks();
    startAggregatorSender();
    startEventSenderAndFaultForwarder();
    startFaultTracker();
    startExplainConnection();
    connectToSniffer();
    startSampleRoad();
    connectToDatabase();
    limitPool();
    setAuroraInstance();
    checkSchemas();
    startCloudWatch();
    startCloudTags();
    describeHost();
    buildCheckers();
    startDigestQueue();
    checkPerfSchema();
    startQueryTags();
    startQuerySource();
    checkAnonymousUsers();
    startGcp();
    startCoreTasks();
    startInnodbStatus();
    startProcesslist();
    startSizeMetrics();
    startReplicationChecks();
    startMutexMetrics();
    startRowMetrics();
    if (testHooks.steady) testHooks.steady();
    blockForGood();
  }

 private:
  bool onHost() const { return queryMetricsMethod == queryMetricsMethodType::onHost; }
  Ticker& global() const { return *st_.global.load(); }

  // A plain task: its failure ends the process.
  void spawn(std::string name, std::function<void()> fn) { tasks_.push_back(base::Spawn(std::move(name), std::move(fn))); }

  // The names the framework and the query side use.
  void setProcessNames() {
    dbagent::hostType = "mysql";
    dbagent::agentName = kAgentName;
  }

  // The half-second ticker and what the shutdown waits on. The two
  // exit-token queues start with their token, which start-up takes out just
  // before it starts the consumer that gives it back.
  void makeTickerAndTokens() {
    st_.halfSec = core::polytick::New(1s, 500ms);
    st_.sendToAggrExited.Send(0);
    st_.handleSamplesExited.Send(0);
  }

  // Before any option is read, so that a signal during the
  // framework start-up already stops the agent in order.
  void installShutdownHandler() { metricagent::SetExitCallback(makeShutdownHandler(st_)); }

  void runOptionSetUp() {
    configInit();
    st_.global.store(&globals::GlobalTicker());
    initFeatures(&global());
  }

  // A significant change interrupts the process, which then runs
  // the shutdown handler.
  void subscribeToSignificantChanges() {
    metricagent::SubscribeToSignificantChanges("SelfInterrupt", [] { core::signals::SelfInterrupt(); });
  }
  // The MySQL client's "tcp" dialer comes with the MySQL connection.
  void registerMySQLDialer() {}

  void makeVarsAndFaultQueues() {
    vars_ = std::make_unique<base::Chan<std::map<std::string, std::string>>>(kVarsCapacity);
    faultsToSend_ = std::make_unique<base::Chan<api_client::Event>>(kFaultsCapacity);
    faultsReceived_ = std::make_unique<base::Chan<api_client::Event>>(kFaultsCapacity);
  }

  // The fault tracker comes with the fault detector.
  void buildFaultTracker() {}

  void makeExplainDB() { explainDB_ = std::make_unique<base::Chan<std::shared_ptr<Pool>>>(1); }

  void startServiceTasks() {
    Ticker* g = &global();
    Ticker* half = st_.halfSec.get();
    metricagent::GoRobust("SendLoop", [g] { checkinSender(*g); });
    metricagent::GoRobust("GetMissedMultiticks", [g, half] { missedTickCounter(*g, *half); });
    metricagent::GoRobust("GetApiTraffic", [g] { apiTraffic(*g); });
  }

  void startAggregatorSender() {
    st_.sendToAggrExited.Receive();
    metricagent::SendToAggregator(kProgramName, samplesQueue(), &st_.sendToAggrExited);
  }

  // The fault forwarder comes with the fault detector; its
  // stand-in holds "sendFaults".
  void startEventSenderAndFaultForwarder() {
    Ticker* g = &global();
    registerThrottledEventTypes();
    metricagent::GoRobust("sendEvents", [g] { eventSender(*g); });
    metricagent::GoRobust("sendFaults", [g] { holdSubscription(*g, "sendFaults"); });
  }

  // The tracker's stand-in holds the two subscriptions that
  // start-up takes for it.
  void startFaultTracker() {
    auto first = global().Subscribe("faultTracker1");
    auto second = global().Subscribe("faultTracker2");
    spawn("faultTracker1", [first] { holdTakenSubscription(first); });
    spawn("faultTracker2", [second] { holdTakenSubscription(second); });
  }

  // The second pool, for EXPLAIN only.
  void startExplainConnection() {
    if (!enableExplains) return;
    spawn("explainConnectToDB", [this] {
      Connection c = connectToDB();
      if (c.pool) explainDB_->Send(c.pool);
      explainDB_->Close();
    });
  }

  // On-host, the link to the query-capture agent. The link's
  // handlers come with the query-sample intake; until then no link is
  // opened and the shutdown finds no link to close.
  void connectToSniffer() {
    if (!onHost()) return;
    serverInfo_ = std::make_unique<base::Chan<common::MetricAgentData>>(kServerInfoCapacity);
  }

  // The consumers of the query samples (stand-ins until the
  // EXPLAIN and the upload come).
  void startSampleRoad() {
    Ticker* g = &global();
    base::Chan<int>* exited = &st_.handleSamplesExited;
    exited->Receive();
    if (enableExplains) {
      explained_ = std::make_unique<base::Chan<std::shared_ptr<api_client::QuerySample>>>(kExplainedCapacity);
      auto* explained = explained_.get();
      metricagent::GoRobust("handleSamples",
                            [explained, exited] { sampleHandler(querySamplesQueue(), *explained, *exited); });
      metricagent::GoRobust("sendQuerySamplesToAPI", [g] { holdSubscription(*g, "sendQuerySamplesToAPI"); });
    } else {
      metricagent::GoRobust("sendQuerySamplesToAPI", [g, exited] { directSampleSender(*g, *exited); });
    }
  }

  // Without a pool only a shutdown cancelled the attempts, and it
  // ends the process.
  void connectToDatabase() {
    conn_ = connectToDB();
    st_.exitedConnectToDB.Fire();
    if (!conn_.pool) blockForGood();
  }

  // Until the MySQL connection comes, an attempt waits for the shutdown to
  // cancel it and gives no pool.
  Connection connectToDB() {
    if (testHooks.connectToDB) return testHooks.connectToDB(st_.cancelConnectToDB);
    st_.cancelConnectToDB.Wait();
    return {};
  }

  // The pool's limits, the Aurora detection, the schema checks, the host
  // description, the checkers, the performance_schema check and the
  // anonymous-user check need the MySQL connection; they come with it.
  void limitPool() {}
  void setAuroraInstance() {}
  void checkSchemas() {}

  // The CloudWatch monitor holds its dry initialisation
  // subscription while it starts.
  void startCloudWatch() {
    if (enableCloudwatch.Is("false") || onHost()) return;
    Ticker* g = &global();
    spawn("CloudWatchInitialization", [g] { holdDrySubscription(*g, "CloudWatchInitialization"); });
  }

  void startCloudTags() {
    if (!enableCloudTags) return;
    auto sub = global().Subscribe("CloudTags");
    spawn("CloudTags", [sub] { holdTakenSubscription(sub); });
  }

  void describeHost() {}
  void buildCheckers() {}

  // Start-up takes the digest queue's subscription.
  void startDigestQueue() {
    auto sub = global().Subscribe("DigestQueue");
    spawn("DigestQueue", [sub] { holdTakenSubscription(sub); });
  }

  void checkPerfSchema() {}

  // Query tags, off-host only.
  void startQueryTags() {
    if (!dbagent::enableQueryTags || (!enablePerfSchema && slowLogSource.Is("disabled"))) return;
    Ticker* g = &global();
    metricagent::GoRobust("ProcessTags", [g] { holdSubscription(*g, "ProcessTags"); });
  }

  // The query sources take no subscription of the agent's own.
  void startQuerySource() {}

  void checkAnonymousUsers() {}

  void startGcp() {
    auto resource = conn_.info.find("gcpResourceID");
    if (onHost() || enableGcp.Is("false") || resource == conn_.info.end() || resource->second.empty()) {
      gcpMetricsFeature()->SetState(features::kUnsupported);
      return;
    }
    Ticker* g = &global();
    auto sub = g->DrySubscribe("StackDriver");
    spawn("StackDriver", [g, sub] { holdTakenDrySubscription(*g, sub); });
  }

  void startCoreTasks() {
    for (const char* name : {"getStatus", "getInnodbMetrics", "getVariables", "SendVarsToAPI", "getOpenTables"}) {
      holdRestartable(name);
    }
  }

  void startInnodbStatus() {
    if (showInnodbStatus > 0) holdRestartable("getInnodbStatus");
  }

  // The processlist task ends when the global ticker stops.
  void startProcesslist() {
    if (processlistQuery.Is("disable")) return;
    Ticker* g = &global();
    spawn("getProcessList", [g] { holdDrySubscription(*g, "getProcessList"); });
  }

  // Table sizes, mutex and row metrics start their tasks only when the
  // server offers the figures, which their probes find out; they come with
  // the collectors.
  void startSizeMetrics() {}

  // The replication task subscribes through its worker.
  void startReplicationChecks() {
    if (!replHeartbeat) log::Println("replication delay checks are disabled");
  }

  void startMutexMetrics() {}
  void startRowMetrics() {}

  [[noreturn]] void blockForGood() {
    base::Signal never;
    never.Wait();
    base::Fail("start-up woke from its final wait");
  }

  void holdRestartable(const char* name) {
    Ticker* g = &global();
    metricagent::GoRobust(name, [g, name] { holdSubscription(*g, name); });
  }

  shutdownState st_;
  std::vector<base::Task> tasks_;
  std::unique_ptr<base::Chan<std::map<std::string, std::string>>> vars_;
  std::unique_ptr<base::Chan<api_client::Event>> faultsToSend_;
  std::unique_ptr<base::Chan<api_client::Event>> faultsReceived_;
  std::unique_ptr<base::Chan<std::shared_ptr<Pool>>> explainDB_;
  std::unique_ptr<base::Chan<common::MetricAgentData>> serverInfo_;
  std::unique_ptr<base::Chan<std::shared_ptr<api_client::QuerySample>>> explained_;
  Connection conn_;
};

}  // namespace

void SetTestHooks(TestHooks hooks) { testHooks = std::move(hooks); }

void Run() {
  // Never destroyed: tasks keep using it until the process ends.
  auto* s = new startup;
  s->run();
}

}  // namespace zq::agents::zq_mysql_metrics
