// CloudWatch statistics of a monitored RDS or Aurora server in the
// per-second samples. A set-up task resolves the server's RDS identity,
// probes CloudWatch, reports the instance class and the Enhanced Monitoring
// state as host variables and sets the "CloudWatch Metrics" feature; the
// collector then lists the server's metrics once, fetches their statistics
// once a minute with five workers into a metric pool, and sends the pool's
// content every second. The Enhanced Monitoring reader (enhanced.h) feeds
// the same pool.
//
//   base::Task setup = MonitorCloudWatch("auto", connInfo, globalTicker, samples, vars, feature);
//
// The set-up task runs the collector once it has started it, so joining it
// waits for everything this part started; the collector ends when the
// global ticker stops. Every AWS session reads the environment set with
// SetCloudWatchEnvForTest (the process's otherwise); secrets are never
// logged. The metric list cache, the Enhanced Monitoring settings and the
// CloudWatch error logger are process-wide, each under its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/aws/aws.h"
#include "agents/aws/host/host.h"
#include "agents/common/current_error.h"
#include "agents/common/sendstuff/sendvars.h"
#include "agents/features/features.h"
#include "agents/metricpool/pool.h"
#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"
#include "core/polytick/ticker.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "platform/aws/cloudwatch.h"
#include "platform/aws/config.h"

namespace zq::agents::metricagent {

using CwSamplesQueue = base::Chan<core::telemetry::Sample>;
using CwVarsQueue = base::Chan<common::sendstuff::Vars>;
using aws::host::AWSHostInfo;

// Starts the set-up task and returns it at once.
base::Task MonitorCloudWatch(std::string enableCloudwatch, aws::host::ConnInfo info, core::polytick::Ticker& ticker,
                             CwSamplesQueue& samples, CwVarsQueue& vars, std::shared_ptr<features::Feature> feature);

// The probe's outcome: 0 reachable, 1 transient failure (the collector
// still starts and retries), 2 reachable but no metrics (no collector).
inline constexpr int kCwReachable = 0;
inline constexpr int kCwTransient = 1;
inline constexpr int kCwEmpty = 2;
struct CwProbe {
  int state = kCwTransient;
  std::string text;
};
CwProbe CloudWatchReachable(const AWSHostInfo& host, CwVarsQueue& vars);

// Read the instance's (cluster's) description and send the host variables.
void getRdsInstanceAttributes(const std::shared_ptr<platform::aws::Config>& session, const std::string& instance,
                              CwVarsQueue& vars);
void getRdsClusterAttributes(const std::shared_ptr<platform::aws::Config>& session, const std::string& cluster,
                             CwVarsQueue& vars);

// The Enhanced Monitoring settings the probe found: the interval in seconds
// (0 until set) and the log-stream name (empty until set).
int EnhancedMonitoringInterval();
std::string EnhancedMonitoringStream();

// A listing that failed on a page.
struct errCWListMetrics {
  base::Error error;  // the cause; empty: no failure
  int pageNum = 0;

  explicit operator bool() const { return static_cast<bool>(error); }
  // "unable to read cloudwatch metrics, page 3: <cause>" (no page part for page 1).
  std::string Error() const;
};

struct CwMetricList {
  std::vector<platform::aws::Metric> metrics;
  errCWListMetrics err;
};

// The host's metrics, sorted by name: from the cache, else listed (and
// cached, empty lists included). Paging stops at a page without a token or
// at a token already seen.
CwMetricList fetchCloudWatchMetricsList(platform::aws::CloudWatchClient& cw, const AWSHostInfo& host);

// Runs until the subscription's mailbox ends; unsubscribes once it sends no
// more, before it waits for its feeder, workers and reader.
void GetCloudWatchMetrics(CwSamplesQueue& samples, const AWSHostInfo& host, core::polytick::Subscriber& sub,
                          const std::shared_ptr<features::Feature>& feature);

// The list feeder: on each tick fed that is due, hands every metric to five
// workers (at most five requests at once); returns when the feed closes,
// after its workers.
void collectCloudWatchMetrics(platform::aws::CloudWatchClient& cw, metricpool::Pool& pool,
                              const std::vector<platform::aws::Metric>& metrics, base::Chan<base::WallTime>& feed);
// One worker: the statistics of each metric taken, the newest point into the pool.
void collectCloudWatchStats(platform::aws::CloudWatchClient& cw, metricpool::Pool& pool,
                            base::Chan<platform::aws::Metric>& work);

// When the batch after one started at `t` is due: a second in
// [c + 20, c + 60), c being t rounded up to the minute, fixed by the host.
core::ts::Ts nextCloudWatchBatch(core::ts::Ts t, uint64_t hostID);

// The four pool names of a metric: "<prefix>count", "sum", "min", "max".
std::string cwMetricPrefix(const platform::aws::Metric& m);

// Newest first; a point without timestamp counts as the earliest.
void sortByLatestCWPoint(std::vector<platform::aws::Datapoint>& points);
void sortByMetricName(std::vector<platform::aws::Metric>& metrics);

// The code that tells failures apart: the AWS layer's code, that of an
// errCWListMetrics' cause, else the text in front of the first ':'.
std::string getCwPseudoErrCode(const base::Error& err);
std::string getCwPseudoErrCode(const errCWListMetrics& err);
common::simpleCodedError getCodedError(const base::Error& err);
common::simpleCodedError getCodedError(const errCWListMetrics& err);

// "{AccountID Region Instance InstanceType CwNamespace Cluster}".
std::string FormatHostInfo(const AWSHostInfo& host);

// For tests: the environment of every AWS session, the clock of every
// reading of the time, and the metric pool's host. Unset members keep the
// defaults (the process environment, the default clock).
struct CloudWatchEnv {
  platform::aws::Getenv env;
  base::Clock* clock = nullptr;
  aws::FileCheck fileCheck;
};
void SetCloudWatchEnvForTest(CloudWatchEnv env);
// For tests: forgets the cache, the settings and the error logger's code.
void ResetCloudWatchForTest();
void SetEnhancedMonitoringForTest(int interval, std::string stream);

// Internal: the test environment's parts.
platform::aws::Getenv cloudWatchGetenv();
base::Clock& cloudWatchClock();

}  // namespace zq::agents::metricagent
