/*
 * Starts the performance_schema query sources in one of two modes. Each launcher fills the gaps in
 * its environment, asks the server what it offers, and only then subscribes to the ticker and
 * starts tasks. In digest mode two restartable tasks write straight to the caller's queue and
 * share one lazily made provider. In history mode one poller feeds up to two in-process event
 * queues, whose consumers are spawned before it. The tasks hold the caller's queues by reference,
 * so those queues must outlive them.
 */
#include "agents/zq-mysql-metrics/launchers.h"

#include <chrono>
#include <mutex>

#include "agents/dbagent/dbagent.h"
#include "agents/globals/globals.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/zq-mysql-metrics/features.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/perfschema/query_metrics.h"
#include "agents/zq-mysql-metrics/perfschema/samples.h"
#include "agents/zq-mysql-metrics/perfschemahistorylong/history_long.h"
#include "agents/zq-mysql-metrics/row.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "agents/zq-mysql-metrics/tasks.h"
#include "base/text.h"
#include "core/digest/settings.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using core::polytick::Subscriber;

// Applies to each history-mode queue separately: up to 1024 events can wait for the query metrics
// and another 1024 for the sample capture.
constexpr size_t kQueryEventsCapacity = 1024;

// The process's own for every member left empty.
LauncherEnv resolve(LauncherEnv env) {
  if (!env.ticker) env.ticker = &globals::GlobalTicker();
  if (!env.events) env.events = &eventsQueue();
  if (!env.querySamples) env.querySamples = &querySamplesQueue();
  // The slot is read once, at launch. Tasks and their reruns keep the pointer found here, even if
  // the slot changes later.
  if (!env.digests) env.digests = digestQueueSlot().load();
  if (!env.client) env.client = globals::ApiClient();
  if (!env.clock) env.clock = &base::DefaultClock();
  // Entries are filled one by one, so a test can replace a single source and keep the real ones
  // for the rest.
  LauncherEntries real = RealLauncherEntries();
  LauncherEntries& e = env.entries;
  if (!e.newQueryIDProvider) e.newQueryIDProvider = real.newQueryIDProvider;
  if (!e.getQueryMetrics) e.getQueryMetrics = real.getQueryMetrics;
  if (!e.getSamples) e.getSamples = real.getSamples;
  if (!e.getHistoryMetrics) e.getHistoryMetrics = real.getHistoryMetrics;
  if (!e.sampleStats) e.sampleStats = real.sampleStats;
  if (!e.sampleMetrics) e.sampleMetrics = real.sampleMetrics;
  return env;
}

// False only when disableSampling is set and dynSampleText is not: true/false gives false, while
// true/true and false/false both give true.
bool samplingAllowed() { return !(metricagent::disableSampling && !metricagent::dynSampleText); }

// The digest mode's one provider, made by whichever task asks first (it
// warms up on that task) and kept for both tasks and their reruns.
class idProviderHolder {
 public:
  explicit idProviderHolder(std::function<std::shared_ptr<perfschema::QueryIDProvider>()> make)
      : make_(std::move(make)) {}
  // The first caller runs make_ while a concurrent one waits in call_once, which also makes the
  // finished pointer visible to both, so the read below needs no lock. If make_ throws, the flag
  // stays unset and the next call tries again. A null result counts as made and is kept.
  std::shared_ptr<perfschema::QueryIDProvider> get() {
    std::call_once(idProviderSync_, [this] { idProvider_ = make_(); });
    return idProvider_;
  }

 private:
  std::function<std::shared_ptr<perfschema::QueryIDProvider>()> make_;
  std::once_flag idProviderSync_;
  std::shared_ptr<perfschema::QueryIDProvider> idProvider_;
};

// A restartable task of the digest mode: each run makes a new check-in
// (mirrored by `feature`) that ends however the run ends; the subscription,
// taken at launch, is given up only when the source returns.
void goRobustSource(std::string name, std::shared_ptr<Subscriber> sub, std::shared_ptr<features::Feature> feature,
                    std::function<void(Ticks&, std::shared_ptr<checkin::State>)> run) {
  // Everything is captured by value because the closure outlives this call and may run several
  // times.
  metricagent::GoRobust(name, [name, sub, feature, run] {
    {
      std::shared_ptr<checkin::State> state = checkin::Start(name);
      // The inner block ends the check-in before the subscription is given up below.
      checkin::ExitGuard exit(state);
      if (feature) feature->MirrorCheckin(*state);
      run(sub->C(), state);
    }
    // Skipped when run throws, which leaves the subscription in place for the rerun to read from
    // the same channel.
    sub->Unsubscribe();
  });
}

}  // namespace

void Launched::Join() {
  for (base::Task& t : tasks_) t.Join();
  // Makes a second Join do nothing, as when the destructor follows an explicit call.
  tasks_.clear();
}

LauncherEntries RealLauncherEntries() {
  LauncherEntries e;
  e.newQueryIDProvider = [](std::shared_ptr<util::Db> db, queries::DigestQueue* digests) {
    return perfschema::NewQueryIDProvider(std::move(db), digests);
  };
  e.getQueryMetrics = [](dbagent::SamplesQueue& samples, std::shared_ptr<perfschema::QueryIDProvider> provider,
                         EventsQueue& events, Ticks& ticks, std::shared_ptr<util::Db> db, base::Duration sleep,
                         double tolerance, bool truncate, queries::DigestQueue* digests, bool prepStmt,
                         std::shared_ptr<checkin::State> state) {
    perfschema::GetQueryMetrics(samples, std::move(provider), events, ticks, std::move(db), sleep, tolerance, truncate,
                                digests, prepStmt, std::move(state));
  };
  e.getSamples = [](std::shared_ptr<util::Db> db, const std::string& table, Ticks& ticks,
                    dbagent::SamplesQueue& samples, dbagent::SampleQueue& querySamples,
                    queryagent::filter::FilterChain chain, int64_t maxLength, int64_t maxImportantLength,
                    std::shared_ptr<perfschema::QueryIDProvider> provider, std::shared_ptr<checkin::State> state) {
    perfschema::GetSamples(std::move(db), table, ticks, samples, querySamples, std::move(chain), maxLength,
                           maxImportantLength, std::move(provider), std::move(state));
  };
  e.getHistoryMetrics = [](dbagent::SamplesQueue& samples, QueryEventQueue& metrics, QueryEventQueue* stats,
                           Ticks& ticks, std::shared_ptr<util::Db> db, queries::DigestQueue* digests,
                           std::shared_ptr<checkin::State> state) {
    perfschemahistorylong::GetQueryMetrics(samples, metrics, stats, ticks, std::move(db), digests, std::move(state));
  };
  e.sampleStats = [](QueryEventQueue& events, queries::DigestQueue* digests, dbagent::SampleQueue& samples,
                     bool truncation) { dbagent::SampleStats(events, digests, samples, truncation); };
  e.sampleMetrics = [](QueryEventQueue& events, dbagent::SamplesQueue& samples, Ticks& flushes, Ticks& minutes,
                       dbagent::BlacklistFunc blacklist, dbagent::QueryTagsQueue* tags, api_client::Client* client,
                       checkin::State* state) {
    // The slot limit is read here and is not part of the entry's signature, so a replacement entry
    // doesn't receive it.
    dbagent::SampleMetrics(events, samples, flushes, minutes, std::move(blacklist), tags, client, state,
                           metricagent::maxQuerySlots);
  };
  return e;
}

queryagent::filter::FilterChain psSampleFilterChain() {
  std::vector<std::shared_ptr<queryagent::filter::Filter>> filters = dbagent::SampleChainFilters();
  filters.push_back(metricagent::PatternFilter());
  filters.push_back(std::make_shared<perfschema::AgentQueryFilter>());
  return queryagent::filter::NewFilterChain(std::move(filters));
}

// The result is always empty, since both sources are handed to GoRobust and there is nothing for
// the caller to join.
Launched startMonitoringPerfSchemaDigests(ProbeDb db, dbagent::SamplesQueue& outMetrics,
                                          dbagent::QueryTagsQueue* queryTags, LauncherEnv in) {
  const LauncherEnv env = resolve(std::move(in));
  std::shared_ptr<util::Db> sql = db.db;
  auto provider = std::make_shared<idProviderHolder>(
      [make = env.entries.newQueryIDProvider, sql, digests = env.digests] { return make(sql, digests); });
  // Set before the poller starts, because the tag queue is not among the arguments the poller is
  // given.
  perfschema::SetQueryTagQueue(queryTags);

  // The two probes are independent: either source can run without the other, or neither may start.
  const bool digestsUsable = perfSchemaDigestsEnabled(db, forceOffhostDigests, *env.events);
  const std::string samplesTable = perfSchemaSamplesEnabled(db, forceOffhostSamples, false, *env.events);

  if (digestsUsable) {
    log::Println("using PERFORMANCE_SCHEMA for query metrics; psSleepTime=" + base::FormatDuration(psSleepTime));
    std::shared_ptr<Subscriber> sub = env.ticker->Subscribe("getQueryMetricsPS");
    goRobustSource("getQueryMetricsPS", sub, queryMetricsFeature(),
                   [env, provider, sql, &outMetrics](Ticks& ticks, std::shared_ptr<checkin::State> state) {
                     // The provider is asked for inside the run, which keeps its creation off the
                     // start-up thread. The ps options are not captured, so each rerun reads their
                     // current values.
                     env.entries.getQueryMetrics(outMetrics, provider->get(), *env.events, ticks, sql, psSleepTime,
                                                 psOthersTolerance, psTruncateEventsSummary, env.digests,
                                                 trackOffhostPrepStmt, std::move(state));
                   });
  }
  // Leaves a poller started above running; only the sampler is skipped.
  if (!samplingAllowed() || samplesTable.empty()) return {};

  // Built once: its filters' state outlives the sampler's reruns.
  queryagent::filter::FilterChain filterChain = psSampleFilterChain();
  std::shared_ptr<Subscriber> sub = env.ticker->Subscribe("GetSamplesPS");
  goRobustSource("GetSamplesPS", sub, metricagent::QuerySamplesFeature(),
                 [env, provider, sql, samplesTable, filterChain, &outMetrics](Ticks& ticks,
                                                                             std::shared_ptr<checkin::State> state) {
                   env.entries.getSamples(sql, samplesTable, ticks, outMetrics, *env.querySamples, filterChain,
                                          dbagent::maxSampleLength, dbagent::maxImportantSampleLength,
                                          provider->get(), std::move(state));
                 });
  return {};
}

Launched startMonitoringPerfSchemaHistoryLong(ProbeDb db, dbagent::SamplesQueue& samples,
                                              dbagent::QueryTagsQueue* queryTags, LauncherEnv in) {
  const LauncherEnv env = resolve(std::move(in));
  const std::string table = perfSchemaSamplesEnabled(db, forceOffhostSamples, true, *env.events);
  // Any other table name, the empty one included, ends the launch before a subscription or task
  // exists, so there is nothing to undo.
  if (table != kSamplesTableHistoryLong) {
    const std::string message = base::Sprintf(
        "perf-schema-method=events_statements_history_long but P_S table isn't available (%q)", table);
    log::Warnln(message);
    env.events->Send(agentEvent("Query Metrics Unavailable", "warn", message));
    return {};
  }

  Launched out;
  std::shared_ptr<util::Db> sql = db.db;
  // Owned by the tasks that use them; the poller's task outlives the others'
  // use of them.
  std::shared_ptr<QueryEventQueue> statsEvents;
  // When sampling is not allowed statsEvents stays null, and the poller's task relies on that null
  // both when passing the queue on and when closing it.
  if (samplingAllowed()) {
    statsEvents = std::make_shared<QueryEventQueue>(kQueryEventsCapacity);
    // The sample capture reads events only; its ticks are dropped.
    std::shared_ptr<Subscriber> sub = env.ticker->Subscribe("SampleStats");
    out.Add(base::Spawn("SampleStats", [env, sub, statsEvents] {
      runTask("SampleStats", nullptr, sub, [&](TaskContext&) {
        env.entries.sampleStats(*statsEvents, nullptr, *env.querySamples, true);
      });
    }));
  }

  auto metricEvents = std::make_shared<QueryEventQueue>(kQueryEventsCapacity);
  {
    std::shared_ptr<Subscriber> sub = env.ticker->Subscribe("SampleMetrics");
    out.Add(base::Spawn("SampleMetrics", [env, sub, metricEvents, &samples, queryTags] {
      runTask("SampleMetrics", nullptr, sub, [&](TaskContext& c) {
        // Lives on the task's stack for exactly as long as the call that reads its channel. It
        // takes the environment's clock, so a test can drive the 60 seconds.
        base::PeriodicTimer minute(60s, *env.clock);
        env.entries.sampleMetrics(*metricEvents, samples, *c.ticks, minute.C(), core::digest::AddDenylistedTag,
                                  queryTags, env.client, c.state.get());
      });
    }));
  }

  // The poller comes last, after the tasks that read its queues have been spawned.
  std::shared_ptr<Subscriber> sub = env.ticker->Subscribe("getQueryMetricsHL");
  out.Add(base::Spawn("getQueryMetricsHL", [env, sub, sql, metricEvents, statsEvents, &samples] {
    // On every way out, in this order: the sample capture's queue closed
    // (which ends it), the subscription given up, the check-in ended.
    runTask(
        "getQueryMetricsHL", nullptr, sub,
        [&](TaskContext& c) {
          if (auto f = queryMetricsFeature()) f->MirrorCheckin(*c.state);
          // The raw statsEvents pointer stays valid because this closure shares ownership of the
          // queue; null means no sample capture.
          env.entries.getHistoryMetrics(samples, *metricEvents, statsEvents.get(), *c.ticks, sql, env.digests,
                                        c.state);
        },
        [&] {
          // The sample capture gets no ticks, so this close is what ends it. Without it
          // Launched::Join would keep waiting for that task.
          if (statsEvents) statsEvents->Close();
        });
  }));
  // The caller must hold on to this value: dropping it blocks in the destructor until every task
  // has ended.
  return out;
}

}  // namespace zq::agents::zq_mysql_metrics
