#include "agents/zq-mysql-metrics/entry.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/common/agentcomm_records.h"
#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "agents/dbagent/querytags.h"
#include "agents/globals/globals.h"
#include "agents/metricagent/cloudwatch.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/samples.h"
#include "agents/afd/tracker/tracker.h"
#include "agents/aws/tags/tags.h"
#include "agents/common/sendstuff/sendvars.h"
#include "agents/queries/digestqueue.h"
#include "agents/zq-mysql-metrics/checkers.h"
#include "agents/zq-mysql-metrics/connection.h"
#include "agents/zq-mysql-metrics/features.h"
#include "agents/zq-mysql-metrics/innodb_status.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/mutex.h"
#include "agents/zq-mysql-metrics/replication.h"
#include "agents/zq-mysql-metrics/row.h"
#include "agents/zq-mysql-metrics/sizes.h"
#include "agents/zq-mysql-metrics/tables.h"
#include "agents/zq-mysql-metrics/variables.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/processlist.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "agents/zq-mysql-metrics/samples.h"
#include "agents/zq-mysql-metrics/shutdown.h"
#include "agents/zq-mysql-metrics/tasks.h"
#include "agents/zq-mysql-metrics/threadsleep.h"
#include "agents/zq-mysql-metrics/querysource.h"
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
inline constexpr size_t kDigestQueueSize = 2000;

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
  // The MySQL layer has no dialer to register: every connection record
  // carries the dialer's settings (connect 60 s, read/write 80 s,
  // keep-alive 45 s, linger).
  void registerMySQLDialer() {}

  void makeVarsAndFaultQueues() {
    vars_ = std::make_unique<VarsQueue>(kVarsCapacity);
    faultsToSend_ = std::make_unique<base::Chan<api_client::Event>>(kFaultsCapacity);
    faultsReceived_ = std::make_unique<base::Chan<api_client::Event>>(kFaultsCapacity);
  }

  void buildFaultTracker() {
    tracker_ = afd::tracker::NewTracker(metricagent::logDir, metricagent::faultInterlude, kProgramName,
                                        dbagent::hostId);
  }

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

  void startEventSenderAndFaultForwarder() {
    Ticker* g = &global();
    registerThrottledEventTypes();
    metricagent::GoRobust("sendEvents", [g] { eventSender(*g); });
    base::Chan<api_client::Event>* received = faultsReceived_.get();
    metricagent::GoRobust("sendFaults", [g, received] { faultForwarder(*g, *received); });
  }

  // Start-up takes the tracker's two subscriptions; the tracker reads this
  // agent's faults and writes those of the host's other agents.
  void startFaultTracker() { afd::tracker::StartTracker(*tracker_, global(), *faultsToSend_, *faultsReceived_); }

  // The second pool, for EXPLAIN only, as the account the connection loop
  // settled on. Its sessions wait at most 5 s for a metadata lock, so an
  // EXPLAIN never queues long behind DDL (nor holds up what queues behind
  // that DDL).
  void startExplainConnection() {
    if (!enableExplains) return;
    spawn("explainConnectToDB", [this] {
      Connection c = connectToDB();
      if (c.pool) {
        platform::mysql::ConnectionRecord record = c.pool->record();
        record.SetVariable("lock_wait_timeout", "5");
        auto pool = Pool::Open(std::move(record));
        c.pool->Close();
        if (pool.ok()) {
          explainDB_->Send(std::make_shared<Pool>(std::move(pool).value()));
        } else {
          log::Warnln("explain connection:", pool.error());
        }
      }
      explainDB_->Close();
    });
  }

  // On-host, the link to the query-capture agent: the connection records
  // go to it, its query samples come in.
  void connectToSniffer() {
    if (!onHost()) return;
    serverInfo_ = std::make_unique<base::Chan<common::MetricAgentData>>(kServerInfoCapacity);
    metricagent::CtsChannels link = metricagent::ConnectToSniffer(
        {common::GetMetricAgentDataSenderFunc(*serverInfo_),
         [](common::Conn& conn, common::MulticloseChan&) -> common::CommFuncExitcode {
           metricagent::CollectQuerySamples(conn, querySamplesQueue(), /*block=*/false, nullptr);
           return common::kCommRestart;
         }});
    st_.connectToSnifferCloser.Store(link.exitRequest, link.exitCompleted);
  }

  // The consumers of the query samples: the EXPLAIN stage and the sender of
  // what it passes on, or the sender alone.
  void startSampleRoad() {
    Ticker* g = &global();
    base::Chan<int>* exited = &st_.handleSamplesExited;
    const bool host = onHost();
    metricagent::SetSensitiveTextCheck(mysqlTextMayBeSensitive);
    exited->Receive();
    if (enableExplains) {
      explained_ = std::make_unique<base::Chan<std::shared_ptr<api_client::QuerySample>>>(kExplainedCapacity);
      auto* explained = explained_.get();
      metricagent::GoRobust("handleSamples", [this, explained, exited] {
        sampleHandler(*explainDB_, querySamplesQueue(), *explained, *exited);
      });
      metricagent::GoRobust("sendQuerySamplesToAPI", [g, explained, host] { sampleSender(*g, *explained, host); });
    } else {
      metricagent::GoRobust("sendQuerySamplesToAPI", [g, exited, host] { directSampleSender(*g, *exited, host); });
    }
  }

  // Without a pool only a shutdown cancelled the attempts, and it
  // ends the process.
  void connectToDatabase() {
    conn_ = connectToDB();
    st_.exitedConnectToDB.Fire();
    if (!conn_.pool) blockForGood();
  }

  Connection connectToDB() {
    if (testHooks.connectToDB) return testHooks.connectToDB(st_.cancelConnectToDB);
    return zq_mysql_metrics::connectToDB(st_.cancelConnectToDB);
  }

  void limitPool() {
    conn_.pool->SetMaxOpen(static_cast<int>(maxDbConns));
    conn_.pool->SetMaxIdle(static_cast<int>(maxDbConns));
  }
  void setAuroraInstance() { zq_mysql_metrics::setAuroraInstance(*conn_.pool); }
  void checkSchemas() {
    source_.emplace(*conn_.pool);
    mysqlSchemaReadable_ = source_->checkSchemas();
  }

  // CloudWatch statistics of an RDS server, off-host only; the set-up task
  // runs the collector, which ends when the global ticker stops.
  void startCloudWatch() {
    if (enableCloudwatch.Is("false") || onHost()) return;
    tasks_.push_back(metricagent::MonitorCloudWatch(enableCloudwatch.String(), conn_.info, global(), samplesQueue(),
                                                    *vars_, cloudWatchMetricsFeature()));
  }

  // The AWS tags of this machine (on-host: the EC2 instance; off-host: the
  // RDS server) as the host-tag source "CloudTags".
  void startCloudTags() {
    if (!enableCloudTags) return;
    auto sub = global().Subscribe("CloudTags");
    tags::Syncer* syncer = metricagent::HostTagSyncer();
    if (syncer == nullptr) base::Fail("cloud tags need the host tag syncer");
    std::shared_ptr<tags::TagQueue> queue = syncer->AddSource(sub->Name());
    const bool host = onHost();
    const base::Duration interval = cloudTagsInterval;
    spawn("CloudTags", [sub, queue, host, interval, info = conn_.info] {
      runTask(
          "CloudTags", nullptr, sub,
          [&](TaskContext& c) {
            if (host) {
              aws::tags::MonitorEC2Tags(*queue, *c.subscription, interval);
            } else {
              aws::tags::MonitorRDSTags(*queue, *c.subscription, interval, info, nullptr);
            }
          },
          [&] { queue->Close(); });
    });
  }

  void describeHost() { updateHostDescription(*conn_.pool); }
  void buildCheckers() { zq_mysql_metrics::buildCheckers(*conn_.pool, eventsQueue(), mysqlSchemaReadable_); }

  // The digest queue uploads on its own subscription and gives it up when
  // its sender ends.
  void startDigestQueue() {
    std::shared_ptr<core::polytick::Subscriber> sub = global().Subscribe("DigestQueue");
    api_client::Client* client = globals::ApiClient();
    if (client == nullptr) base::Fail("the digest queue needs the API client");
    digestQueue_ = queries::NewDigestQueue(kDigestQueueSize, metricagent::maxQuerySlots,
                                           metricagent::queryObfuscation,
                                           std::make_shared<queries::QueriesApi>(client->Queries), sub->C(),
                                           [sub] { sub->Unsubscribe(); });
    digestQueueSlot().store(digestQueue_.get());
  }

  void checkPerfSchema() { source_->checkPerfSchema(); }

  // Query tags, off-host only: the queue the query sources write to and the
  // task that uploads what arrives there.
  void startQueryTags() {
    if (!dbagent::enableQueryTags || (!enablePerfSchema && slowLogSource.Is("disabled"))) return;
    queryTags_ = std::make_unique<base::Chan<dbagent::QueryTag>>(kQueryTagsCapacity);
    log::Println("Query Tags enabled");
    Ticker* g = &global();
    base::Chan<dbagent::QueryTag>* tags = queryTags_.get();
    metricagent::GoRobust("ProcessTags", [g, tags] {
      std::shared_ptr<checkin::State> state = checkin::Start("ProcessTags");
      checkin::ExitGuard exit(state);
      std::shared_ptr<core::polytick::Subscriber> sub = g->Subscribe("ProcessTags");
      // Given up on every way out, so that a stopped ticker can finish.
      std::unique_ptr<core::polytick::Subscriber, void (*)(core::polytick::Subscriber*)> leave(
          sub.get(), [](core::polytick::Subscriber* s) { s->Unsubscribe(); });
      dbagent::ResultLogger logger;
      dbagent::ProcessTags(*tags, sub->C(), globals::ApiClient(), logger, kProgramName, &samplesQueue());
    });
  }
  static constexpr size_t kQueryTagsCapacity = 4096;
  std::unique_ptr<base::Chan<dbagent::QueryTag>> queryTags_;  // absent: no query tags

  void startQuerySource() { source_->start(global(), conn_.info, *vars_, queryTags_.get()); }
  std::optional<querySource> source_;

  void checkAnonymousUsers() { getDbAnonymousUsers(*conn_.pool, *vars_); }

  void startGcp() {
    auto resource = conn_.info.find("gcpResourceID");
    if (onHost() || enableGcp.Is("false") || resource == conn_.info.end() || resource->second.empty()) {
      gcpMetricsFeature()->SetState(features::kUnsupported);
      return;
    }
    Ticker* g = &global();
    std::string project;
    if (auto it = conn_.info.find("gcpProjectID"); it != conn_.info.end()) project = it->second;
    std::string resourceID = resource->second;
    base::Context ctx = base::Context::Background().WithCancel();
    // The collection ends when the global ticker stops.
    spawn("gcpCanceller", [g, ctx] {
      g->StopCh().Wait();
      ctx.Cancel();
    });
    auto sub = g->DrySubscribe("StackDriver");
    spawn("StackDriver", [sub, ctx, project, resourceID] { gcpTask(sub, ctx, project, resourceID); });
  }

  void startCoreTasks() {
    Ticker* g = &global();
    Pool pool = *conn_.pool;
    VarsQueue* vars = vars_.get();
    EventsQueue* faults = faultsToSend_.get();
    ServerInfoQueue* serverInfo = serverInfo_.get();
    bool perfSchemaMode = enablePerfSchema;
    metricagent::GoRobust("getStatus", [g, faults, perfSchemaMode, pool] {
      runTicked(*g, "getStatus", [&](TickChannel& ticks) {
        getStatus(samplesQueue(), eventsQueue(), *faults, ticks, perfSchemaMode, pool);
      });
    });
    metricagent::GoRobust("getInnodbMetrics", [g, pool] {
      runTicked(*g, "getInnodbMetrics", [&](TickChannel& ticks) {
        getInnodbMetrics(samplesQueue(), ticks, pool, dbagent::hostId, eventsQueue());
      });
    });
    metricagent::GoRobust("getVariables", [g, vars, serverInfo, pool] {
      runTicked(*g, "getVariables", [&](TickChannel& ticks) {
        getVariables(*vars, eventsQueue(), samplesQueue(), ticks, pool, serverInfo);
      });
    });
    metricagent::GoRobust("SendVarsToAPI", [g, vars] {
      api_client::Client* client = globals::ApiClient();
      if (client == nullptr) base::Fail("the variable reporter needs the API client");
      common::sendstuff::SendVarsToAPI(*vars, *client, dbagent::hostId, *g, false);
    });
    metricagent::GoRobust("getOpenTables", [g, pool] {
      runTicked(*g, "getOpenTables",
                [&](TickChannel& ticks) { getOpenTables(samplesQueue(), eventsQueue(), ticks, pool); });
    });
  }

  // Idle transactions are told from busy ones by the sleep times the
  // processlist collector records (none while it is disabled).
  void startInnodbStatus() {
    launchInnodbStatus(global(), util::PoolDb(*conn_.pool),
                       [](uint64_t id) { return static_cast<int64_t>(ThreadSleepSeconds(id)); });
  }

  // The processlist task ends when the global ticker stops.
  void startProcesslist() {
    if (processlistQuery.Is("disable")) return;
    Ticker* g = &global();
    std::shared_ptr<util::Db> db = util::PoolDb(*conn_.pool);
    ServerInfoQueue* serverInfo = serverInfo_.get();
    spawn("getProcessList", [g, db, serverInfo] { processlistTask(*g, db, serverInfo); });
  }

  // Table sizes, mutex and row metrics start their tasks only when the
  // server offers the figures, which their probes find out.
  void startSizeMetrics() { launchSizeMetrics(global(), util::PoolDb(*conn_.pool), metricagent::HostTagSyncer()); }

  // The replication task subscribes through its worker.
  void startReplicationChecks() {
    if (!ReplHeartbeatOn()) {
      log::Println("replication delay checks are disabled");
      return;
    }
    Ticker* g = &global();
    Ticker* half = st_.halfSec.get();
    std::shared_ptr<util::Db> db = util::PoolDb(*conn_.pool);
    metricagent::GoRobust("runReplicationChecks", [g, half, db] { replicationTask(*g, *half, db); });
  }

  void startMutexMetrics() { launchMutexMetrics(global(), util::PoolDb(*conn_.pool), eventsQueue()); }
  void startRowMetrics() { launchRowMetrics(global(), util::PoolDb(*conn_.pool), eventsQueue()); }

  [[noreturn]] void blockForGood() {
    base::Signal never;
    never.Wait();
    base::Fail("start-up woke from its final wait");
  }

  shutdownState st_;
  std::vector<base::Task> tasks_;
  std::unique_ptr<VarsQueue> vars_;
  std::unique_ptr<base::Chan<api_client::Event>> faultsToSend_;
  std::unique_ptr<base::Chan<api_client::Event>> faultsReceived_;
  std::unique_ptr<base::Chan<std::shared_ptr<Pool>>> explainDB_;
  std::unique_ptr<base::Chan<common::MetricAgentData>> serverInfo_;
  std::unique_ptr<base::Chan<std::shared_ptr<api_client::QuerySample>>> explained_;
  Connection conn_;
  bool mysqlSchemaReadable_ = false;
  std::unique_ptr<queries::DigestQueue> digestQueue_;
  std::unique_ptr<afd::tracker::Tracker> tracker_;
};

}  // namespace

void SetTestHooks(TestHooks hooks) { testHooks = std::move(hooks); }

void Run() {
  // Never destroyed: tasks keep using it until the process ends.
  auto* s = new startup;
  s->run();
}

}  // namespace zq::agents::zq_mysql_metrics
