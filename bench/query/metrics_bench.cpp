// Costs and memory of the query metrics and the query-tag upload:
//
//   - the per-event step of SampleMetrics over a mix of 10,000 statements,
//     20 databases, 50 users, 200 callers and 10 % of events with one
//     comment tag, once the families exist (with and without a query-tags
//     queue), with its heap allocations per event;
//   - a flush of 20,000 statement families with their database, user,
//     caller, verb and histogram figures, and the heap those families hold;
//   - 1,000,000 distinct statements over ten simulated minutes (a flush a
//     second, a prune a minute): the most families held and the heap after
//     each minute;
//   - ProcessTags per tag, for new tags (uploads without a client every
//     3000) and for tags dropped as seen, with their allocations, and the
//     size of the default seen-set.
//
// Heap figures are glibc's bytes in use (mallinfo2) relative to a start.
//
//   build-release/bench/query/bench_query_metrics --benchmark_min_time=0.5
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agents/dbagent/dbagent.h"
#include "agents/dbagent/querymetrics.h"
#include "agents/dbagent/querytags.h"
#include "base/clock.h"
#include "bench/common/count_allocations.h"
#include "log/log.h"
#include "tests/fakes/queryevent/queryevent.h"

namespace {

using namespace zq;  // NOLINT
using namespace std::chrono_literals;
using agents::dbagent::QueryMetrics;
using tests::FakeQueryEvent;
using tests::QueryEventData;

double HeapBytes() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

void Configure() {
  agents::dbagent::agentName = "zq_mysql_metrics";
  agents::dbagent::hostType = "mysql";
  agents::dbagent::hostId = 1;
  log::SetLevel(log::kError);  // the once-a-minute refusals of the ten-minute run
}

const char* kVerbs[] = {"select", "insert", "update", "delete"};

// One event of the mix for statement `id`.
QueryEventData MixEvent(uint64_t id, std::mt19937_64& rng, bool tagged) {
  QueryEventData d;
  d.action = "query";
  d.queryId = id + 1;
  d.database = "shop_" + std::to_string(rng() % 20);
  d.user = "app_user_" + std::to_string(rng() % 50);
  d.origin = "10.0." + std::to_string(rng() % 200 / 100) + "." + std::to_string(rng() % 100) + ":3306";
  d.verb = kVerbs[id % 4];
  d.duration = std::chrono::microseconds(50 + rng() % 5000);
  d.examinedRows = rng() % 100;
  d.sentRows = rng() % 10;
  if (tagged) d.tags = {{"app", "svc_" + std::to_string(rng() % 10)}};
  return d;
}

// The statements in a random order, the events made in that order: like
// events a source has just made, each one is near the last in memory.
std::vector<std::unique_ptr<FakeQueryEvent>> Mix(size_t n, size_t statements, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<QueryEventData> data;
  data.reserve(n);
  for (size_t i = 0; i < n; ++i) data.push_back(MixEvent(i % statements, rng, i % 10 == 0));
  std::shuffle(data.begin(), data.end(), rng);
  std::vector<std::unique_ptr<FakeQueryEvent>> out;
  out.reserve(n);
  for (auto& d : data) out.push_back(std::make_unique<FakeQueryEvent>(std::move(d)));
  return out;
}

void BM_SampleMetricsPerEvent(benchmark::State& state) {
  Configure();
  const bool withTags = state.range(0) != 0;
  auto events = Mix(20000, 10000, 1);  // each statement twice, in a random order
  agents::dbagent::SamplesQueue samples(400);
  agents::dbagent::QueryTagsQueue tags(4096);
  QueryMetrics m(samples, nullptr, withTags ? &tags : nullptr, nullptr, nullptr);
  // Every family exists and, after two seconds of events, each has had a
  // latency inserted (the first one gives a stream its small buffer).
  const base::MonoTime warm = base::DefaultClock().Monotonic() + 2s;
  while (base::DefaultClock().Monotonic() < warm) {
    for (const auto& e : events) m.Handle(*e);
    m.Flush(base::DefaultClock().Now());
    samples.TryReceive();
    while (tags.TryReceive()) {
    }
  }
  for (size_t k = 0; k < tags.capacity(); ++k) tags.TrySend({1, "db", "full"});  // a consumer that lags
  // A flush about once a second of events, as the flush ticks do; neither
  // its time nor its allocations count.
  size_t i = 0, n = 0;
  uint64_t flushAllocs = 0;
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    m.Handle(*events[i]);
    if (++i == events.size()) i = 0;
    if (++n % 1000000 == 0) {
      state.PauseTiming();
      const uint64_t a = bench::Allocations();
      m.Flush(base::DefaultClock().Now());
      samples.TryReceive();
      flushAllocs += bench::Allocations() - a;
      state.ResumeTiming();
    }
  }
  state.counters["allocs/event"] =
      static_cast<double>(bench::Allocations() - before - flushAllocs) / state.iterations();
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["families"] = static_cast<double>(m.Families());
}
BENCHMARK(BM_SampleMetricsPerEvent)->Arg(0)->Arg(1)->ArgName("tags_queue");

// 20,000 statements, each once, with their database, user, caller and verb.
void Fill(QueryMetrics& m, const std::vector<std::unique_ptr<FakeQueryEvent>>& events) {
  for (const auto& e : events) m.Handle(*e);
}

void BM_Flush20000Families(benchmark::State& state) {
  Configure();
  std::mt19937_64 rng(2);
  std::vector<std::unique_ptr<FakeQueryEvent>> events;
  for (uint64_t id = 0; id < 20000; ++id) events.push_back(std::make_unique<FakeQueryEvent>(MixEvent(id, rng, false)));
  agents::dbagent::SamplesQueue samples(400);
  const double heapBefore = HeapBytes();
  auto m = std::make_unique<QueryMetrics>(samples, nullptr, nullptr, nullptr, nullptr);
  Fill(*m, events);
  state.counters["heap_MB_20000_families"] = (HeapBytes() - heapBefore) / 1e6;
  state.counters["families"] = static_cast<double>(m->Families());
  double specimens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fill(*m, events);
    state.ResumeTiming();
    m->Flush(base::DefaultClock().Now());
    state.PauseTiming();
    auto s = samples.TryReceive();
    specimens = static_cast<double>(s->Points.size());
    s.reset();
    state.ResumeTiming();
  }
  state.counters["specimens"] = specimens;
}
BENCHMARK(BM_Flush20000Families)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TenMinutesOfDistinctStatements(benchmark::State& state) {
  Configure();
  const int64_t cap = agents::dbagent::kDefaultMaxQueryFamilies;
  for (auto _ : state) {
    base::FakeClock clock;
    agents::dbagent::SamplesQueue samples(400);
    const double heapBefore = HeapBytes();
    QueryMetrics m(samples, nullptr, nullptr, nullptr, nullptr, cap, clock);
    std::mt19937_64 rng(3);
    size_t most = 0;
    double firstMinute = 0, laterMin = 1e18, laterMax = 0, peak = 0;
    uint64_t id = 0;
    constexpr int kPerSecond = 1000000 / 600;
    for (int minute = 0; minute < 10; ++minute) {
      for (int second = 0; second < 60; ++second) {
        for (int i = 0; i < kPerSecond; ++i) {
          FakeQueryEvent e(MixEvent(id++, rng, i % 10 == 0));
          m.Handle(e);
          clock.Advance(std::chrono::microseconds(1000000 / kPerSecond));
        }
        most = std::max(most, m.Families());
        peak = std::max(peak, (HeapBytes() - heapBefore) / 1e6);
        m.Flush(clock.Now());
        samples.TryReceive();
      }
      const double heap = (HeapBytes() - heapBefore) / 1e6;  // the minute's full maps, before the prune
      m.Minute(clock.Now());
      if (minute == 0) {
        firstMinute = heap;
      } else {
        laterMin = std::min(laterMin, heap);
        laterMax = std::max(laterMax, heap);
      }
    }
    state.counters["statements"] = static_cast<double>(id);
    state.counters["families_max"] = static_cast<double>(most);
    state.counters["heap_MB_peak"] = peak;
    state.counters["heap_MB_minute1"] = firstMinute;
    state.counters["heap_MB_later_min"] = laterMin;
    state.counters["heap_MB_later_max"] = laterMax;
  }
}
BENCHMARK(BM_TenMinutesOfDistinctStatements)->Unit(benchmark::kMillisecond)->Iterations(1);

class NoReport : public agents::dbagent::ResultReporter {
 public:
  void Report(const std::vector<api_client::Query>&) override {}
};

void BM_ProcessTagsNew(benchmark::State& state) {
  Configure();
  agents::dbagent::queryTagDenySet = {"uuid"};
  base::FakeClock clock;
  NoReport report;
  auto p = agents::dbagent::TagProcessor::New(nullptr, report, "zq-mysql-metrics", nullptr, clock);
  uint64_t q = 0;
  int64_t sinceUpload = 0;
  for (auto _ : state) {
    p.value()->Handle({++q, "db", "shop_7"});
    if (++sinceUpload == agents::dbagent::TagProcessor::kMaxBudget) {
      clock.Advance(61s);
      p.value()->Tick(clock.Now());
      sinceUpload = 0;
    }
  }
  state.counters["tags/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["budget"] = static_cast<double>(p.value()->Budget());
}
BENCHMARK(BM_ProcessTagsNew);

void BM_ProcessTagsSeen(benchmark::State& state) {
  Configure();
  agents::dbagent::queryTagDenySet = {"uuid"};
  agents::dbagent::maxTagSlots = 1000000;
  base::FakeClock clock;
  NoReport report;
  const double heapBefore = HeapBytes();
  auto p = agents::dbagent::TagProcessor::New(nullptr, report, "zq-mysql-metrics", nullptr, clock);
  const double seenSetMB = (HeapBytes() - heapBefore) / 1e6;
  std::vector<agents::dbagent::QueryTag> tags;
  for (uint64_t q = 1; q <= 200; ++q) tags.push_back({q, "db", "shop_" + std::to_string(q % 20)});
  for (const auto& t : tags) p.value()->Handle(agents::dbagent::QueryTag(t));
  clock.Advance(61s);
  p.value()->Tick(clock.Now());  // uploaded (without a client): nothing accepted now
  size_t i = 0;
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    agents::dbagent::QueryTag t = tags[i];  // short texts: no allocation
    p.value()->Handle(std::move(t));
    if (++i == tags.size()) i = 0;
  }
  state.counters["allocs/tag"] = static_cast<double>(bench::Allocations() - before) / state.iterations();
  state.counters["tags/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["seen_set_MB"] = seenSetMB;
  size_t slots = 0;
  for (uint32_t n : p.value()->SeenSet().RowLengths()) slots += n;
  state.counters["seen_set_slots"] = static_cast<double>(slots);
}
BENCHMARK(BM_ProcessTagsSeen);

}  // namespace

BENCHMARK_MAIN();
