/*
 * Probes CloudWatch for one database host and then turns its statistics into samples. The set-up
 * task resolves the host and probes it; unless the host is unknown or has no metrics, it starts a
 * collector and waits for it. On each tick the collector passes the time to a feeder, which hands
 * metrics to a group of workers, and to an optional Enhanced Monitoring reader; these fill one
 * metric pool, which the collector samples and sends. Ticks are passed on without waiting, so slow
 * AWS requests do not hold up the sampling. The probe leaves its metric list and monitoring
 * settings in process-wide state, where the collector finds them.
 */
#include "agents/metricagent/cloudwatch.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/enhanced.h"
#include "base/text.h"
#include "log/log.h"
#include "platform/aws/rds.h"

namespace zq::agents::metricagent {
namespace {

using namespace std::chrono_literals;
namespace paws = platform::aws;

constexpr const char kCheckin[] = "GetCloudWatchMetrics";
constexpr int kWorkers = 5;
// Two batches are due less than 120 s apart (see nextCloudWatchBatch), so this spans at least
// three of them.
constexpr auto kPoolTimeout = 360s;
// Ticks to wait between two attempts to open a session and list the metrics, about a minute with a
// one-second ticker.
constexpr int kRetryTicks = 60;

// A process-wide value, never destroyed: tasks may use it until the process ends.
template <class T>
T& leaked() {
  // One value for each type T, made on first use; the language makes this initialization
  // thread-safe. Two callers with the same T would share one value, so each use has its own
  // struct.
  static T* v = new T;
  return *v;
}

struct TestEnv {
  std::mutex mu;
  CloudWatchEnv env;
};
TestEnv& testEnv() { return leaked<TestEnv>(); }

// The Enhanced Monitoring settings.
struct Enhanced {
  std::mutex mu;
  int interval = 0;
  std::string stream;
};
Enhanced& enhanced() { return leaked<Enhanced>(); }

// The metric list cache: one listing per host for the life of the process.
struct Cache {
  std::mutex mu;  // held for a whole listing
  std::vector<std::pair<AWSHostInfo, std::vector<paws::Metric>>> lists;
};
Cache& cache() { return leaked<Cache>(); }

// The CloudWatch error logger: no prefix, repeats once an hour.
struct ErrLog {
  std::mutex mu;
  common::currentError logger = common::ErrLogger("", 1h, false);
};
ErrLog& errLog() { return leaked<ErrLog>(); }
// Used by the probe, whose failure text is also logged by setupAndCollect.
void rememberError(const common::simpleCodedError& err) {
  std::lock_guard<std::mutex> l(errLog().mu);
  errLog().logger.Set(err);
}
// Used by the collector after each attempt; a successful attempt passes an empty coded error.
void updateError(const common::simpleCodedError& err) {
  std::lock_guard<std::mutex> l(errLog().mu);
  errLog().logger.Update(err);
}

base::Result<std::shared_ptr<paws::Config>> openSession(const AWSHostInfo& host) {
  return aws::NewSession(host.Region, cloudWatchGetenv());
}

std::string examineEnv() {
  CloudWatchEnv env;
  {
    std::lock_guard<std::mutex> l(testEnv().mu);
    // Copied under the lock, so the checks below run without holding it.
    env = testEnv().env;
  }
  if (!env.env) return aws::ExamineEnvVars();
  return aws::ExamineEnvVars(env.env, env.fileCheck ? env.fileCheck : aws::FileCheck(aws::CheckFile));
}

std::string engineText(const std::optional<std::string>& engine, const std::optional<std::string>& version) {
  if (!engine || !version) return "unknown";
  // The trimmed text refers to the temporary sum, so it is copied into a string before the
  // statement ends. "mysql" and "8.0.35" give "mysql 8.0.35".
  return std::string(base::TrimSpace(*engine + " " + *version));
}

double orZero(const std::optional<double>& v) { return v ? *v : 0; }

// The one entry a description must hold; none, after the warning, when the
// call failed or answered another number of entries.
template <class T>
const T* onlyEntry(const char* operation, const std::string& id, const base::Error& err, const std::vector<T>& entries) {
  // The pointer leads into the caller's vector and is valid only as long as that result lives
  // unchanged.
  if (err.ok() && entries.size() == 1) return &entries[0];
  log::Warnf("%s[%s] failed [res len %d]: %v", operation, id, err.ok() ? entries.size() : 0, err);
  return nullptr;
}

}  // namespace

paws::Getenv cloudWatchGetenv() {
  std::lock_guard<std::mutex> l(testEnv().mu);
  return testEnv().env.env ? testEnv().env.env : paws::ProcessEnv();
}

// The reference outlives the lock, so a test's clock must exist until the last task that reads it
// has ended.
base::Clock& cloudWatchClock() {
  std::lock_guard<std::mutex> l(testEnv().mu);
  return testEnv().env.clock ? *testEnv().env.clock : base::DefaultClock();
}

void SetCloudWatchEnvForTest(CloudWatchEnv env) {
  std::lock_guard<std::mutex> l(testEnv().mu);
  testEnv().env = std::move(env);
}

void ResetCloudWatchForTest() {
  {
    // Each lock is released before the next is taken. SetEnhancedMonitoringForTest takes its own,
    // so it must not be called with that mutex held.
    std::lock_guard<std::mutex> l(cache().mu);
    cache().lists.clear();
  }
  SetEnhancedMonitoringForTest(0, "");
  std::lock_guard<std::mutex> l(errLog().mu);
  errLog().logger = common::ErrLogger("", 1h, false);
}

void SetEnhancedMonitoringForTest(int interval, std::string stream) {
  std::lock_guard<std::mutex> l(enhanced().mu);
  enhanced().interval = interval;
  enhanced().stream = std::move(stream);
}

int EnhancedMonitoringInterval() {
  std::lock_guard<std::mutex> l(enhanced().mu);
  return enhanced().interval;
}

std::string EnhancedMonitoringStream() {
  std::lock_guard<std::mutex> l(enhanced().mu);
  return enhanced().stream;
}

std::string errCWListMetrics::Error() const {
  std::string page = pageNum != 1 ? base::Sprintf(", page %d", pageNum) : "";
  return "unable to read cloudwatch metrics" + page + ": " + error.text();
}

std::string getCwPseudoErrCode(const base::Error& err) {
  if (err.ok()) return "";
  if (std::string code = paws::ClientErrorCode(err); !code.empty()) return code;
  const std::string& t = err.text();
  // "Throttled: slow down" gives "Throttled"; without a colon, find returns npos and the whole
  // text becomes the code.
  return t.substr(0, t.find(':'));
}

std::string getCwPseudoErrCode(const errCWListMetrics& err) { return getCwPseudoErrCode(err.error); }

common::simpleCodedError getCodedError(const base::Error& err) {
  std::string code = getCwPseudoErrCode(err);
  if (err.ok() || code.empty()) return common::simpleCodedError();
  return common::simpleCodedError(err, std::move(code));
}

common::simpleCodedError getCodedError(const errCWListMetrics& err) {
  std::string code = getCwPseudoErrCode(err);
  if (!err || code.empty()) return common::simpleCodedError();
  // The text names the page but the code comes from the cause alone, so the same failure on
  // another page keeps its code.
  return common::simpleCodedError(base::Error(err.Error()), std::move(code));
}

std::string FormatHostInfo(const AWSHostInfo& h) {
  return "{" + h.AccountID + " " + h.Region + " " + h.Instance + " " + h.InstanceType + " " + h.CwNamespace + " " +
         (h.Cluster ? "true" : "false") + "}";
}

void sortByMetricName(std::vector<paws::Metric>& metrics) {
  // Stable, so metrics with equal names but different dimensions keep the order in which they were
  // listed.
  std::stable_sort(metrics.begin(), metrics.end(),
                   [](const paws::Metric& a, const paws::Metric& b) { return a.MetricName < b.MetricName; });
}

void sortByLatestCWPoint(std::vector<paws::Datapoint>& points) {
  std::stable_sort(points.begin(), points.end(), [](const paws::Datapoint& a, const paws::Datapoint& b) {
    // Two points without a timestamp compare as equal, which keeps this a valid strict ordering; a
    // point with a timestamp goes before one without.
    if (!b.Timestamp) return a.Timestamp.has_value();
    return a.Timestamp && *a.Timestamp > *b.Timestamp;
  });
}

std::string cwMetricPrefix(const paws::Metric& m) { return aws::CwToZQMetricName("aws", m.Namespace, m.MetricName) + "."; }

core::ts::Ts nextCloudWatchBatch(core::ts::Ts t, uint64_t hostID) {
  // For t = 125, c is 180 and the next batch falls in [200, 240). One started at 200 has c = 240
  // and is followed in [260, 300), so from then on there is one batch a minute.
  core::ts::Ts c = core::ts::Ceil(t, 60);
  return core::ts::RandomlyWithinNext(c + 20, 40, {static_cast<uint32_t>(hostID)});
}

CwMetricList fetchCloudWatchMetricsList(paws::CloudWatchClient& cw, const AWSHostInfo& host) {
  // Held across the requests, so a second caller waits for the running listing and then finds its
  // result in the cache.
  std::lock_guard<std::mutex> l(cache().mu);
  for (const auto& [h, list] : cache().lists) {
    if (h == host) return {list, {}};
  }
  paws::ListMetricsInput in;
  in.Namespace = host.CwNamespace;
  // "DbClusterIdentifier" as CloudWatch has it for clusters, with its lower-case b.
  in.Dimensions = {{host.Cluster ? "DbClusterIdentifier" : "DBInstanceIdentifier", host.Instance}};
  CwMetricList out;
  std::set<std::string> tokens;
  int page = 1;
  for (;; ++page) {
    log::Debugln("fetching cloudwatch metrics, page", page);
    auto r = cw.ListMetrics(in);
    // A failure on a later page drops the pages already read and caches nothing, so the next call
    // starts again from page 1.
    if (!r.ok()) return {{}, {r.error(), page}};
    for (auto& m : r->Metrics) out.metrics.push_back(std::move(m));
    // A token seen before would list the same pages again.
    if (r->NextToken.empty() || !tokens.insert(r->NextToken).second) break;
    in.NextToken = r->NextToken;
  }
  // Sorted before it is cached, so that answers from the cache have the same order.
  sortByMetricName(out.metrics);
  std::string names;
  for (const auto& m : out.metrics) names += m.MetricName + " ";
  log::Printf("fetchCloudWatchMetricsList found %d metrics in %d pages for %s: %s", out.metrics.size(), page,
              FormatHostInfo(host), names);
  cache().lists.emplace_back(host, out.metrics);
  return out;
}

void getRdsInstanceAttributes(const std::shared_ptr<paws::Config>& session, const std::string& instance,
                              CwVarsQueue& vars) {
  auto r = paws::RdsClient(session).DescribeDBInstances({instance});
  const paws::DBInstance* found = onlyEntry("DescribeDBInstances", instance, r.error(), r->DBInstances);
  if (found == nullptr) return;
  const paws::DBInstance& db = *found;
  std::string cls = db.DBInstanceClass ? std::string(base::TrimSpace(*db.DBInstanceClass)) : "";
  // Without a class nothing is sent, and the Enhanced Monitoring settings stay as they were.
  if (cls.empty()) {
    log::Warnf("DescribeDBInstances[%s] returned a nil or blank DBInstanceClass", instance);
    return;
  }
  if (db.EnhancedMonitoringResourceArn && db.MonitoringInterval) {
    std::lock_guard<std::mutex> l(enhanced().mu);
    // The clamp comes before the cast, so a huge 64-bit value cannot wrap into a plausible
    // interval.
    enhanced().interval = static_cast<int>(std::clamp<int64_t>(*db.MonitoringInterval, -1, 1 << 20));
    std::vector<std::string> parts = base::Split(*db.EnhancedMonitoringResourceArn, "log-stream:");
    // The stream is set only for an interval of 1 to 60 s and an ARN that holds the separator
    // exactly once; "...:log-stream:db-X" gives "db-X".
    if (enhanced().interval >= 1 && enhanced().interval <= 60 && parts.size() == 2) {
      enhanced().stream = std::string(base::TrimSpace(parts[1]));
    }
  }
  // The getters lock the same non-recursive mutex, so the lock above must have ended with its
  // block.
  int interval = EnhancedMonitoringInterval();
  // The stream name decides, not the interval: with a stream and 30 s this is "ON [30 secs]",
  // without a stream "OFF".
  std::string status = EnhancedMonitoringStream().empty() ? "OFF" : base::Sprintf("ON [%d secs]", interval);
  vars.Send(common::sendstuff::Vars{{"awsRdsInstanceType", cls}, {"awsRdsEnhancedMonitoring", status}});
  log::Printf("AWS RDS %s; instance type %s; enhanced monitoring %s", engineText(db.Engine, db.EngineVersion), cls,
              status);
  log::Debugln("DBInstance:", db.String());
}

void getRdsClusterAttributes(const std::shared_ptr<paws::Config>& session, const std::string& cluster,
                             CwVarsQueue& vars) {
  auto r = paws::RdsClient(session).DescribeDBClusters({cluster});
  const paws::DBCluster* found = onlyEntry("DescribeDBClusters", cluster, r.error(), r->DBClusters);
  if (found == nullptr) return;
  const paws::DBCluster& c = *found;
  // A cluster has fixed values here and leaves the Enhanced Monitoring settings alone, so this
  // call gives the collector no stream to read.
  vars.Send(common::sendstuff::Vars{{"awsRdsInstanceType", ""}, {"awsRdsEnhancedMonitoring", "OFF"}});
  log::Println("AWS RDS", engineText(c.Engine, c.EngineVersion), c.MultiAZ.value_or(false) ? "MultiAZ cluster" : "cluster");
  log::Debugln("DBCluster:", c.String());
}

CwProbe CloudWatchReachable(const AWSHostInfo& host, CwVarsQueue& vars) {
  // Gathered first because the text of every outcome ends with it.
  const std::string diag = examineEnv();
  auto session = openSession(host);
  if (!session.ok()) {
    rememberError(getCodedError(session.error()));
    return {kCwTransient, "transient error trying to open session: " +
                              std::string(base::TrimSpace(session.error().text())) + "\nEnv diagnostics: " + diag};
  }
  paws::CloudWatchClient cw(*session);
  CwMetricList list = fetchCloudWatchMetricsList(cw, host);
  if (list.err) {
    rememberError(getCodedError(list.err));
    return {kCwTransient, "transient error trying to list metrics: " + std::string(base::TrimSpace(list.err.Error())) +
                              "\nEnv diagnostics: " + diag};
  }
  if (list.metrics.empty()) return {kCwEmpty, "metrics list empty\nEnv diagnostics: " + diag};
  // Reached only with a non-empty list, so the transient and empty outcomes send no host
  // variables.
  if (host.Cluster) {
    getRdsClusterAttributes(*session, host.Instance, vars);
  } else {
    getRdsInstanceAttributes(*session, host.Instance, vars);
  }
  return {kCwReachable, "Env diagnostics: " + diag};
}

void collectCloudWatchStats(paws::CloudWatchClient& cw, metricpool::Pool& pool, base::Chan<paws::Metric>& work) {
  // Receive yields nothing once the channel is closed, which ends the worker.
  while (auto m = work.Receive()) {
    log::Debugf("fetching cloudwatch stats for %s", m->MetricName);
    base::WallTime now = cloudWatchClock().Now();
    // Asks for the last ten minutes in 60 s periods, so a point that is published a few minutes
    // late is still found.
    paws::GetMetricStatisticsInput in{m->Namespace, m->MetricName, m->Dimensions, now - 600s, now, 60,
                                      {"SampleCount", "Sum", "Minimum", "Maximum"}};
    auto r = cw.GetMetricStatistics(in);
    // A failed request is logged and skipped; the metric's earlier pool values are not touched and
    // the worker goes on.
    if (!r.ok()) {
      log::Warnf("error fetching cloudwatch stats for %s, dimensions %s: %s", m->MetricName,
                 paws::FormatDimensions(m->Dimensions), r.error());
      continue;
    }
    // front() below needs at least one point.
    if (r->Datapoints.empty()) continue;
    sortByLatestCWPoint(r->Datapoints);
    const paws::Datapoint& p = r->Datapoints.front();
    const std::string prefix = cwMetricPrefix(*m);
    // A statistic missing from the point is recorded as 0.
    pool.Update(prefix + "count", core::telemetry::kTypeGauge, orZero(p.SampleCount));
    pool.Update(prefix + "sum", core::telemetry::kTypeGauge, orZero(p.Sum));
    pool.Update(prefix + "min", core::telemetry::kTypeGauge, orZero(p.Minimum));
    pool.Update(prefix + "max", core::telemetry::kTypeGauge, orZero(p.Maximum));
  }
}

void collectCloudWatchMetrics(paws::CloudWatchClient& cw, metricpool::Pool& pool,
                              const std::vector<paws::Metric>& metrics, base::Chan<base::WallTime>& feed) {
  // Unbuffered: a metric is handed over only to a worker that is free.
  base::Chan<paws::Metric> work(0);
  std::vector<base::Task> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(base::Spawn("cwStats", [&cw, &pool, &work] { collectCloudWatchStats(cw, pool, work); }));
  }
  // Zero makes the first tick start a batch at once.
  core::ts::Ts due = 0;
  while (auto t = feed.Receive()) {
    core::ts::Ts now = core::ts::FromTime(*t);
    if (now < due) continue;
    // Set from the start of the batch, before the sends, so the time the requests take does not
    // shift the schedule.
    due = nextCloudWatchBatch(now, dbagent::hostId);
    // Each send waits for a free worker, so no tick is read from the feed until the last metric
    // has been handed over.
    for (const auto& m : metrics) work.Send(m);
  }
  // Closing ends the workers' loops. They hold references to this function's channel, so they must
  // be joined before it returns.
  work.Close();
  for (auto& w : workers) w.Join();
}

void GetCloudWatchMetrics(CwSamplesQueue& samples, const AWSHostInfo& host, core::polytick::Subscriber& sub,
                          const std::shared_ptr<features::Feature>& feature) {
  log::Println("starting cloudwatch routines");
  base::Chan<base::WallTime>& ticks = sub.C();
  std::shared_ptr<paws::Config> session;
  std::vector<paws::Metric> metrics;
  for (;;) {
    // Every attempt opens a new session, so changed settings in the environment can take effect
    // without a restart.
    auto s = openSession(host);
    updateError(getCodedError(s.error()));
    if (s.ok()) {
      paws::CloudWatchClient cw(*s);
      CwMetricList list = fetchCloudWatchMetricsList(cw, host);
      updateError(getCodedError(list.err));
      if (!list.err && !list.metrics.empty()) {
        session = *s;
        metrics = std::move(list.metrics);
        break;
      }
    }
    for (int i = 0; i < kRetryTicks; ++i) {
      // Counting ticks also keeps the mailbox drained, and lets a stopped ticker end the wait.
      // Nothing has been spawned yet, so a plain return is enough.
      if (!ticks.Receive()) {
        log::Println("cloudwatch routines have finished");
        return;
      }
    }
  }

  auto pool = metricpool::New({dbagent::hostId, kPoolTimeout, [] { return cloudWatchClock().Now(); }});
  paws::CloudWatchClient cw(session);
  // With one slot and TrySend, a busy feeder finds at most one waiting tick; further ticks are
  // dropped instead of piling up.
  base::Chan<base::WallTime> listFeed(1);
  // The task refers to locals of this function, as the reader does, so both are joined before the
  // return.
  base::Task feeder = base::Spawn("cwFeeder", [&] { collectCloudWatchMetrics(cw, *pool, metrics, listFeed); });
  std::unique_ptr<base::Chan<base::WallTime>> emFeed;
  std::unique_ptr<cwLogsGetter> logs;
  base::Task reader;
  // Read once, here: a stream name set later starts no reader.
  if (!EnhancedMonitoringStream().empty()) {
    logs = getCwLogsIface(session);
    emFeed = std::make_unique<base::Chan<base::WallTime>>(1);
    reader = base::Spawn("cwEnhanced", [&] { getEnhancedMetrics(*logs, *pool, *emFeed); });
  }
  while (auto t = ticks.Receive()) {
    listFeed.TrySend(*t);
    if (emFeed) emFeed->TrySend(*t);
    core::telemetry::Sample s = pool->Sample();
    // Nothing is sent while the pool has no points, as before the first statistics arrive.
    if (s.Points.empty()) continue;
    s.Host = dbagent::hostId;
    s.Timestamp = core::ts::FromTime(*t);
    samples.Send(std::move(s));
    // Set only after a sample was sent, which replaces the temporary failure that a transient
    // probe left on the feature.
    if (feature) feature->SetState(features::kOk);
  }
  // Nothing is sent any more: give the name up now, so that a shutdown
  // waiting for every subscription does not also wait for requests in flight.
  sub.Unsubscribe();
  // Both feeds are closed before the first join, so the feeder and the reader wind down at the
  // same time.
  if (emFeed) emFeed->Close();
  listFeed.Close();
  feeder.Join();
  reader.Join();
  log::Println("cloudwatch routines have finished");
}

namespace {

void setupAndCollect(const std::string& enableCloudwatch, const aws::host::ConnInfo& info,
                     core::polytick::Ticker& ticker, CwSamplesQueue& samples, CwVarsQueue& vars,
                     const std::shared_ptr<features::Feature>& feature) {
  // Held until the real subscription exists or set-up gives up; every path out of this function
  // has to release it.
  std::shared_ptr<core::polytick::Subscriber> dry = ticker.DrySubscribe("CloudWatchInitialization");
  // Only the exact text "true" is strict. Strictness raises how loudly a failure is reported, not
  // whether the collector starts.
  const bool strict = enableCloudwatch == "true";
  auto setState = [&](features::ServiceState st, features::ServiceStateSeverity sev, const std::string& text) {
    if (feature) feature->SetStateExtra(st, sev, text);
  };

  auto host = aws::host::GetRDSHostInfo(info);
  if (!host.ok()) {
    if (strict) {
      checkin::Update(kCheckin, checkin::kError, "");
      std::string text = base::Sprintf("CloudWatch enabled but failed to initialize: %v", host.error());
      log::Warnln(text);
      setState(features::kUnsupported, features::kSeverityWarn, text);
    } else if (feature) {
      // When not strict, an unresolved host only marks the feature unsupported, with no log line
      // or check-in from here.
      feature->SetState(features::kUnsupported);
    }
    dry->Unsubscribe();
    return;
  }
  aws::host::LogRDSHostInfo(*host);

  CwProbe probe = CloudWatchReachable(*host, vars);
  if (probe.state == kCwEmpty) {
    if (strict) {
      checkin::Update(kCheckin, checkin::kError, "");
      std::string text = "CloudWatch enabled but unreachable: " + probe.text;
      log::Warnln(text);
      setState(features::kFailed, features::kSeverityError, text);
    } else {
      checkin::Update(kCheckin, checkin::kWarn, "");
      std::string text = "CloudWatch unreachable: " + probe.text;
      log::Println(text);
      setState(features::kFailed, features::kSeverityWarn, text);
    }
    dry->Unsubscribe();
    return;
  }
  // No return here: the collector starts all the same and repeats the session and listing itself.
  if (probe.state == kCwTransient) {
    log::Warnln("CloudWatch non-fatal error, will keep retrying:", probe.text);
    setState(features::kTemporaryFailure, features::kSeverityWarn, probe.text);
  } else {
    log::Println("CloudWatch connected;", probe.text);
  }

  // Subscribed before the placeholder is released and before the task is spawned, so there is no
  // gap between the two subscriptions.
  std::shared_ptr<core::polytick::Subscriber> sub = ticker.Subscribe(kCheckin);
  AWSHostInfo h = *host;
  // The host, subscription and feature are captured by value, but samples by reference, so the
  // queue must outlive the collector.
  base::Task collector = base::Spawn(kCheckin, [&samples, h, sub, feature] {
    std::shared_ptr<checkin::State> state = checkin::Start(kCheckin);
    checkin::ExitGuard exit(state);
    GetCloudWatchMetrics(samples, h, *sub, feature);
    // Needed when the collector returns from its retry wait, where it has not unsubscribed; after
    // a normal run this is a second call.
    sub->Unsubscribe();
  });
  dry->Unsubscribe();
  collector.Join();
}

}  // namespace

base::Task MonitorCloudWatch(std::string enableCloudwatch, aws::host::ConnInfo info, core::polytick::Ticker& ticker,
                             CwSamplesQueue& samples, CwVarsQueue& vars, std::shared_ptr<features::Feature> feature) {
  // The options move into the task, while the ticker and both queues are held by reference and
  // must live until the returned task has been joined.
  return base::Spawn("CloudWatchInit", [enableCloudwatch = std::move(enableCloudwatch), info = std::move(info),
                                         &ticker, &samples, &vars, feature = std::move(feature)] {
    setupAndCollect(enableCloudwatch, info, ticker, samples, vars, feature);
  });
}

}  // namespace zq::agents::metricagent
