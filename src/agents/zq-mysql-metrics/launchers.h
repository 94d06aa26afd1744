// The two performance_schema query sources as start-up launches them, once,
// after asking the server what it offers:
//
//   digest mode:  the digest-summary poller ("getQueryMetricsPS") and the
//                 statement-history sampler ("GetSamplesPS"), both restarted
//                 after a crash (GoRobust), sharing one query-ID provider;
//   history mode: the statement-history poller ("getQueryMetricsHL")
//                 feeding the query metrics ("SampleMetrics") and, when
//                 sampling is allowed, the sample capture ("SampleStats");
//                 plain tasks, not restarted.
//
//   Launched psTasks = startMonitoringPerfSchemaDigests(db, samplesQueue(), queryTags);
//   ... the tasks run until the global ticker stops ...
//
// The launchers run on the start-up thread and return once their tasks are
// started (or at once when the server offers nothing usable). The sources
// are reached through `LauncherEntries`, the real ones by default, so that
// a test can put a crashing one in place. Each task's check-in is named
// after its subscription and ended on every way out; a task unsubscribes
// when its source returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/querymetrics.h"
#include "agents/dbagent/samplestats.h"
#include "agents/queryagent/filter/filter.h"
#include "agents/queryagent/query/query.h"
#include "agents/zq-mysql-metrics/perfschema/query_id.h"
#include "agents/zq-mysql-metrics/probes.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"
#include "core/polytick/ticker.h"
#include "core/telemetry/telemetry.h"

namespace zq::agents::queries {
class DigestQueue;
}
namespace zq::api_client {
class Client;
}

namespace zq::agents::zq_mysql_metrics {

using QueryEventQueue = base::Chan<queryagent::query::EventRef>;
using Ticks = base::Chan<base::WallTime>;

// The sources' entry points, in the sources' own argument order.
struct LauncherEntries {
  std::function<std::shared_ptr<perfschema::QueryIDProvider>(std::shared_ptr<util::Db>, queries::DigestQueue*)>
      newQueryIDProvider;
  // perfschema::GetQueryMetrics
  std::function<void(dbagent::SamplesQueue&, std::shared_ptr<perfschema::QueryIDProvider>, EventsQueue&, Ticks&,
                     std::shared_ptr<util::Db>, base::Duration, double, bool, queries::DigestQueue*, bool,
                     std::shared_ptr<checkin::State>)>
      getQueryMetrics;
  // perfschema::GetSamples
  std::function<void(std::shared_ptr<util::Db>, const std::string&, Ticks&, dbagent::SamplesQueue&,
                     dbagent::SampleQueue&, queryagent::filter::FilterChain, int64_t, int64_t,
                     std::shared_ptr<perfschema::QueryIDProvider>, std::shared_ptr<checkin::State>)>
      getSamples;
  // perfschemahistorylong::GetQueryMetrics
  std::function<void(dbagent::SamplesQueue&, QueryEventQueue&, QueryEventQueue*, Ticks&, std::shared_ptr<util::Db>,
                     queries::DigestQueue*, std::shared_ptr<checkin::State>)>
      getHistoryMetrics;
  // dbagent::SampleStats
  std::function<void(QueryEventQueue&, queries::DigestQueue*, dbagent::SampleQueue&, bool)> sampleStats;
  // dbagent::SampleMetrics (flush ticks, then minute ticks)
  std::function<void(QueryEventQueue&, dbagent::SamplesQueue&, Ticks&, Ticks&, dbagent::BlacklistFunc,
                     dbagent::QueryTagsQueue*, api_client::Client*, checkin::State*)>
      sampleMetrics;
};

// The real sources.
LauncherEntries RealLauncherEntries();

// What the launchers read besides their arguments. Null members take the
// process's own: the global ticker, the events and query-samples queues,
// the process digest queue, the API client, the default clock (the query
// metrics' minute timer).
struct LauncherEnv {
  core::polytick::Ticker* ticker = nullptr;
  EventsQueue* events = nullptr;
  dbagent::SampleQueue* querySamples = nullptr;
  queries::DigestQueue* digests = nullptr;
  api_client::Client* client = nullptr;
  base::Clock* clock = nullptr;
  // Empty members take the real entry point.
  LauncherEntries entries;
};

// The plain tasks a launcher started; the restartable ones belong to
// GoRobust. Keep it while they run: the destructor joins them.
class Launched {
 public:
  Launched() = default;
  Launched(Launched&&) = default;
  Launched& operator=(Launched&&) = default;
  ~Launched() { Join(); }

  void Add(base::Task t) { tasks_.push_back(std::move(t)); }
  size_t size() const { return tasks_.size(); }
  // Waits for every task (they end when the ticker stops).
  void Join();

 private:
  std::vector<base::Task> tasks_;
};

// The sampler's filter chain, from the options now: the sample capture's
// chain, then the framework's pattern filter and the AgentQueryFilter.
queryagent::filter::FilterChain psSampleFilterChain();

// Digest mode. `outMetrics` is the samples queue; `queryTags` may be null.
Launched startMonitoringPerfSchemaDigests(ProbeDb db, dbagent::SamplesQueue& outMetrics,
                                          dbagent::QueryTagsQueue* queryTags, LauncherEnv env = {});

// History mode. `queryTags` may be null.
Launched startMonitoringPerfSchemaHistoryLong(ProbeDb db, dbagent::SamplesQueue& samples,
                                              dbagent::QueryTagsQueue* queryTags, LauncherEnv env = {});

}  // namespace zq::agents::zq_mysql_metrics
