/*
 * Checks which tasks the digest-mode and history-mode launchers start, and what those tasks
 * deliver. One group of tests scripts the answers to the launchers' probes and swaps the task
 * bodies for fakes that record their start; the other runs the real bodies against a MariaDB
 * server. Both groups share a fixture whose environment points at a hand-driven ticker and at
 * queues the tests read directly. Task bodies run until their channels close, so a test has to
 * stop the ticker before it joins anything.
 */
#include "agents/zq-mysql-metrics/launchers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/features/features.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "agents/zq-mysql-metrics/features.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "agents/zq-mysql-metrics/probes_test_util.h"
#include "agents/zq-mysql-metrics/test_util.h"
#include "base/task.h"
#include "log/log.h"
#include "platform/mysql/pool.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/mariadb/mariadb.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;

// A result of one row and one column, the shape in which the scripted probes get a single value
// such as "YES".
tests::Recorded one(tests::Cell v) { return tests::Table({"v"}, {{std::move(v)}}); }

// The launched tasks work on queues and a ticker owned by this object, through raw pointers in
// `env` and references passed at launch. They must therefore have ended before the members are
// destroyed, which is what the stop and join in TearDown ensure.
class LaunchersBase : public ::testing::Test {
 protected:
  void SetUp() override {
    features::ResetForTest();
    checkin::ResetForTest();
    ASSERT_FALSE(ParseOptions({"-enable-perf-schema"}));
    applyOptions();
    // These two flags are process-wide, so a value set by an earlier test would otherwise carry
    // over into this one.
    metricagent::disableSampling = false;
    metricagent::dynSampleText = false;
    initFeatures(nullptr);
    env.ticker = ticker.get();
    env.events = &events;
    env.querySamples = &querySamples;
  }
  void TearDown() override {
    // Stop comes before the join: the task bodies leave their loops when the ticks end, and
    // joining first would wait on them forever. After expectAllGone this is a second stop and
    // join, needed for tests that return early on a failed ASSERT.
    ticker->Stop();
    metricagent::JoinRobustTasksForTest();
    metricagent::disableSampling = false;
  }

  // Every subscription was given up once the ticker stopped.
  void expectAllGone() {
    ticker->Stop();
    metricagent::JoinRobustTasksForTest();
    // The wait is bounded, so a subscription that is still held shows up as a failure after five
    // seconds instead of a hang.
    EXPECT_TRUE(ticker->FinishCh().WaitFor(5s)) << "a task holds its subscription";
  }

  std::unique_ptr<core::polytick::ManualTicker> ticker = core::polytick::NewManual();
  EventsQueue events{kEventsCapacity};
  dbagent::SampleQueue querySamples{kQuerySamplesCapacity};
  // Reaches the launchers as an argument of its own, unlike the other two queues, which travel in
  // `env`.
  dbagent::SamplesQueue samples{kSamplesCapacity};
  LauncherEnv env;
};

// ---- The launchers' choices, over scripted probe answers -------------------

class Launchers : public LaunchersBase {
 protected:
  // Sources that record what they were given and run until their ticks end.
  void fakeSources() {
    // The answer is a null provider, yet it is counted. With the poller and the sampler both
    // running, the expected count of 1 shows that a null answer is also remembered and not asked
    // for again.
    env.entries.newQueryIDProvider = [this](std::shared_ptr<util::Db>, queries::DigestQueue*) {
      ++providers;
      return std::shared_ptr<perfschema::QueryIDProvider>();
    };
    env.entries.getQueryMetrics = [this](dbagent::SamplesQueue&, std::shared_ptr<perfschema::QueryIDProvider>,
                                         EventsQueue&, Ticks& ticks, std::shared_ptr<util::Db>, base::Duration,
                                         double, bool, queries::DigestQueue*, bool, std::shared_ptr<checkin::State>) {
      started("getQueryMetricsPS");
      while (ticks.Receive()) {
      }
    };
    env.entries.getSamples = [this](std::shared_ptr<util::Db>, const std::string& table, Ticks& ticks,
                                    dbagent::SamplesQueue&, dbagent::SampleQueue&,
                                    queryagent::filter::FilterChain chain, int64_t, int64_t,
                                    std::shared_ptr<perfschema::QueryIDProvider>, std::shared_ptr<checkin::State>) {
      // The sample capture's chain and the AgentQueryFilter (the pattern
      // filter comes with the framework start-up).
      EXPECT_EQ(chain.size(), dbagent::NewSampleChain().size() + 1);
      // The table name becomes part of the record, so a case can check which table the samples
      // probe settled on as well as the start itself.
      started("GetSamplesPS " + table);
      while (ticks.Receive()) {
      }
    };
    env.entries.getHistoryMetrics = [this](dbagent::SamplesQueue&, QueryEventQueue&, QueryEventQueue* stats,
                                           Ticks& ticks, std::shared_ptr<util::Db>, queries::DigestQueue*,
                                           std::shared_ptr<checkin::State>) {
      // `stats` is the queue that feeds the sample capture. It is null when sampling is off, and
      // the two record texts let a case tell these apart.
      started(stats ? "getQueryMetricsHL with stats" : "getQueryMetricsHL");
      while (ticks.Receive()) {
      }
    };
    env.entries.sampleStats = [this](QueryEventQueue& events, queries::DigestQueue*, dbagent::SampleQueue&, bool) {
      started("SampleStats");
      // This body follows the event queue and not a tick channel, so it ends when that queue is
      // closed.
      while (events.Receive()) {
      }
    };
    env.entries.sampleMetrics = [this](QueryEventQueue&, dbagent::SamplesQueue&, Ticks& flushes, Ticks&,
                                       dbagent::BlacklistFunc, dbagent::QueryTagsQueue*, api_client::Client*,
                                       checkin::State*) {
      started("SampleMetrics");
      while (flushes.Receive()) {
      }
    };
  }
  // Called on the launched tasks' threads while the test thread polls, hence the lock. A set is
  // enough because the order of starts is not fixed.
  void started(const std::string& what) {
    std::lock_guard<std::mutex> l(mu);
    starts.insert(what);
  }
  std::set<std::string> startsSoFar() {
    std::lock_guard<std::mutex> l(mu);
    return starts;
  }
  ProbeDb probe() {
    ProbeDb p;
    p.db = rec;
    // Succeeds with a count of 0 for whatever statement it is given, so what the launchers execute
    // needs no scripted answer.
    p.exec = [](std::string_view) -> base::Result<uint64_t> { return uint64_t{0}; };
    return p;
  }

  std::shared_ptr<tests::RecordedDb> rec = std::make_shared<tests::RecordedDb>();
  std::mutex mu;
  std::set<std::string> starts;
  std::atomic<int> providers{0};
};

// Each case scripts the probe answers and then names the ticker subscriptions and task starts that
// must follow. The first case, for example, answers YES to the digest consumer and to kQ1, so the
// poller and the sampler both subscribe and the sampler reads the history_long table. With the
// digest consumer at NO, the sampler alone remains.
TEST_F(Launchers, TheProbesDecideWhichTasksStart) {
  struct Case {
    std::string name;
    bool history;  // method 4, else 3
    const char* digestConsumer;
    const char* q1;
    bool disableSampling;
    std::set<std::string> subscriptions;
    std::set<std::string> starts;
    const char* warning = nullptr;
  } cases[] = {
      {"digests and history_long", false, "YES", "YES", false, {"getQueryMetricsPS", "GetSamplesPS"},
       {"getQueryMetricsPS", "GetSamplesPS performance_schema.events_statements_history_long"}},
      {"sampling off: the poller alone, no samples probe", false, "YES", "YES", true, {"getQueryMetricsPS"},
       {"getQueryMetricsPS"}},
      {"digest consumer off, not forced: the sampler alone", false, "NO", "YES", false, {"GetSamplesPS"},
       {"GetSamplesPS performance_schema.events_statements_history_long"}},
      {"history mode", true, "YES", "YES", false, {"SampleStats", "SampleMetrics", "getQueryMetricsHL"},
       {"SampleStats", "SampleMetrics", "getQueryMetricsHL with stats"}},
      {"history mode, sampling off: no sample capture", true, "YES", "YES", true,
       {"SampleMetrics", "getQueryMetricsHL"}, {"SampleMetrics", "getQueryMetricsHL"}},
      {"history mode on the alternative table: nothing", true, "YES", "NO", false, {}, {},
       "[WARN] perf-schema-method=events_statements_history_long but P_S table isn't available "
       "(\"performance_schema.events_statements_history\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stopped ticker can't serve another case. Replacing it destroys the old one, which is
    // possible because the previous case ended with no subscriptions and all its tasks joined;
    // `env` must then be pointed at the new one.
    ticker = core::polytick::NewManual();
    env.ticker = ticker.get();
    starts.clear();
    providers = 0;
    rec->Reset();
    metricagent::disableSampling = c.disableSampling;
    rec->AnswerPlain(kDigestConsumer, {one(c.digestConsumer)});
    rec->AnswerPlain(kDigestRow, {one("YES")});
    // Of the four answers only this one varies. In history mode "NO" here leads to the alternative
    // table, and then nothing starts.
    rec->Answer(kQ1, one(c.q1));
    rec->Answer(kQ2, one("YES"));
    rec->Answer(kQ3, one("YES"));
    rec->Answer(kQ4, one("YES"));
    fakeSources();
    tests::LogCapture logs(log::kWarn);
    Launched launched = c.history ? startMonitoringPerfSchemaHistoryLong(probe(), samples, nullptr, env)
                                  : startMonitoringPerfSchemaDigests(probe(), samples, nullptr, env);
    for (const char* name : {"getQueryMetricsPS", "GetSamplesPS", "SampleStats", "SampleMetrics",
                             "getQueryMetricsHL"}) {
      // Checked straight after the launch without waiting, so a launcher has to subscribe before
      // it returns and can't leave that to the task. The starts below are polled for because they
      // happen on the tasks' own threads.
      EXPECT_EQ(ticker->IsSubscribed(name), c.subscriptions.count(name) > 0) << name;
    }
    EXPECT_TRUE(tests::Eventually([&] { return startsSoFar() == c.starts; }, 5s))
        << testing::PrintToString(startsSoFar());
    // With sampling off, digest mode has no use for a samples table and must not spend a query on
    // finding one. History mode is exempt, since there the same answer decides whether any task
    // starts.
    if (c.disableSampling && !c.history) {
      EXPECT_EQ(rec->Count(kQ1), 0) << "the samples probe ran";
    }
    // Made by the first digest-mode task that asks, once.
    EXPECT_EQ(providers, c.history || c.subscriptions.empty() ? 0 : 1);
    if (c.warning) {
      EXPECT_EQ(logs.Count(c.warning), 1u) << logs.Text();
      // No wait here either: the event has to be on the queue by the time the launcher returns.
      auto e = events.TryReceive();
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->Type, "Query Metrics Unavailable");
      EXPECT_EQ(e->Level, "warn");
    }
    // The queue is shared by all cases, so leftovers would be taken for the next case's events.
    while (events.TryReceive()) {
    }
    expectAllGone();
    // Joined after the ticker has stopped, as the history tasks would otherwise still be waiting
    // for work.
    launched.Join();
  }
}

// A crash of the digest poller reruns it with a new check-in and the
// provider the first run got; the subscription stays the same.
TEST_F(Launchers, APollerCrashRerunsWithANewCheckinAndTheSameProvider) {
  rec->AnswerPlain(kDigestConsumer, {one("YES")});
  rec->AnswerPlain(kDigestRow, {one("YES")});
  // Leaves the poller as the only task, so a provider count of 1 comes from its two runs alone.
  metricagent::disableSampling = true;
  fakeSources();
  // A real object is needed because the test compares provider pointers between runs; with the
  // null provider of fakeSources they would be equal whatever the launcher did.
  struct fakeProvider final : perfschema::QueryIDProvider {
    void Close() override {}
    perfschema::IDAnswer ID(std::string_view) override { return {}; }
  };
  env.entries.newQueryIDProvider = [this](std::shared_ptr<util::Db>, queries::DigestQueue*) {
    ++providers;
    return std::shared_ptr<perfschema::QueryIDProvider>(std::make_shared<fakeProvider>());
  };
  std::mutex runsMu;
  std::vector<std::pair<perfschema::QueryIDProvider*, checkin::State*>> runs;
  // Holds on to the check-in states of both runs. If the first were freed, the second could be
  // allocated at the same address and the comparison of pointers below would fail by chance.
  std::vector<std::shared_ptr<checkin::State>> states;
  // Uses the test's locals by reference, so expectAllGone must join the task before they go out of
  // scope.
  env.entries.getQueryMetrics = [&](dbagent::SamplesQueue&, std::shared_ptr<perfschema::QueryIDProvider> provider,
                                    EventsQueue&, Ticks& ticks, std::shared_ptr<util::Db>, base::Duration, double,
                                    bool, queries::DigestQueue*, bool, std::shared_ptr<checkin::State> state) {
    size_t n;
    {
      std::lock_guard<std::mutex> l(runsMu);
      runs.emplace_back(provider.get(), state.get());
      states.push_back(state);
      n = runs.size();
    }
    // Only the first run fails, after the lock is released. The second settles into the tick loop,
    // so `runs` stays at two entries and can be read without the lock once the wait below has
    // succeeded.
    if (n == 1) base::Fail("the poller fell over");
    while (ticks.Receive()) {
    }
  };
  tests::LogCapture logs(log::kWarn);
  startMonitoringPerfSchemaDigests(probe(), samples, nullptr, env);
  ASSERT_TRUE(tests::Eventually(
      [&] {
        std::lock_guard<std::mutex> l(runsMu);
        return runs.size() == 2;
      },
      5s))
      << logs.Text();
  EXPECT_EQ(logs.Count("the poller fell over"), 1u) << logs.Text();
  EXPECT_EQ(providers, 1);
  EXPECT_EQ(runs[0].first, runs[1].first);
  EXPECT_NE(runs[0].second, runs[1].second);
  EXPECT_TRUE(ticker->IsSubscribed("getQueryMetricsPS"));
  expectAllGone();
}

// ---- Over the real sources on a server -------------------------------------

class LaunchersLive : public LaunchersBase {
 protected:
  // One server serves the whole suite, so statements run by one test can still be in its history
  // when the next one starts.
  static void SetUpTestSuite() {
    server_ = std::make_unique<tests::MariaDb>(tests::MariaDbOptions{
        .options = tests::PerfSchemaWithHistoryOptions()});
  }
  static void TearDownTestSuite() { server_.reset(); }

  ProbeDb probe() {
    auto pool = platform::mysql::Pool::Open(server_->RootRecord());
    EXPECT_TRUE(pool.ok()) << pool.error().text();
    return PoolProbeDb(std::move(pool).value());
  }

  // Runs the statement and delivers a tick until `done`, at most 30 times.
  bool tickUntil(const std::string& statement, const std::function<bool()>& done) {
    for (int i = 0; i < 30; ++i) {
      server_->Exec(statement);
      std::this_thread::sleep_for(100ms);
      ticker->Deliver(base::DefaultClock().Now());
      std::this_thread::sleep_for(200ms);
      if (done()) return true;
    }
    return false;
  }

  // What came so far: query metrics on the samples queue, the statement's
  // texts on the query-samples queue.
  void drain() {
    while (auto s = samples.TryReceive()) {
      for (const auto& [name, spec] : s->Points) {
        // Counts throughput points by prefix and suffix, as in "host.queries.q.<something>.tput";
        // other points are ignored.
        if (name.rfind("host.queries.q.", 0) == 0 && name.ends_with(".tput")) ++queryMetrics;
      }
    }
    while (auto q = querySamples.TryReceive()) {
      if ((*q)->Text) texts.emplace_back((*q)->Text->begin(), (*q)->Text->end());
    }
  }
  bool sampled(const std::string& marker) {
    for (const auto& t : texts)
      if (t.find(marker) != std::string::npos) return true;
    return false;
  }

  static inline std::unique_ptr<tests::MariaDb> server_;
  int queryMetrics = 0;
  std::vector<std::string> texts;
};

TEST_F(LaunchersLive, DigestModeDeliversQueryMetricsAndSamplesOfOneProvider) {
  std::atomic<int> providers{0};
  LauncherEntries real = RealLauncherEntries();
  // Wraps the real factory to count its calls, so the poller and the sampler still work with a
  // real provider while the test proves they share one.
  env.entries.newQueryIDProvider = [&](std::shared_ptr<util::Db> db, queries::DigestQueue* digests) {
    ++providers;
    return real.newQueryIDProvider(std::move(db), digests);
  };
  tests::LogCapture logs(log::kInfo);
  startMonitoringPerfSchemaDigests(probe(), samples, nullptr, env);
  EXPECT_EQ(logs.Count("using PERFORMANCE_SCHEMA for query metrics; psSleepTime=5m0s"), 1u) << logs.Text();
  // Digests replace literals, so the marker is looked for in the sample texts. It differs from the
  // other live test's marker because the server is shared.
  const std::string marker = "zq-launch-digest";
  EXPECT_TRUE(tickUntil("SELECT '" + marker + "', 1 FROM DUAL", [&] {
    drain();
    return queryMetrics > 0 && sampled(marker);
  })) << queryMetrics << " query metrics; " << texts.size() << " samples\n" << logs.Text();
  EXPECT_EQ(providers, 1);
  expectAllGone();
}

TEST_F(LaunchersLive, HistoryModeDeliversQueryMetricsAndSamples) {
  Launched launched = startMonitoringPerfSchemaHistoryLong(probe(), samples, nullptr, env);
  // The three are SampleStats, SampleMetrics and getQueryMetricsHL, the set expected of history
  // mode with sampling on in the scripted cases.
  EXPECT_EQ(launched.size(), 3u);
  const std::string marker = "zq-launch-history";
  tests::LogCapture logs(log::kWarn);
  EXPECT_TRUE(tickUntil("SELECT '" + marker + "', 2 FROM DUAL", [&] {
    drain();
    return queryMetrics > 0 && sampled(marker);
  })) << queryMetrics << " query metrics; " << texts.size() << " samples\n" << logs.Text();
  expectAllGone();
  launched.Join();
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
