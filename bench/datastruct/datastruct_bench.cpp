// Per-operation costs of the query pipeline's fixed-memory structures:
// seen-set updates and lookups at n = 7500, the quantile stream's insert and
// query over 10^5 latencies, and LRU pushes.
//
//   build/bench/datastruct/bench_datastruct --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "agents/proto/utils/u64lru/lru.h"
#include "core/stats/sketch/lastseen32p/sketch.h"
#include "core/stats/sketch/set/sketch.h"
#include "core/stats/sketch/setbyte/setbyte.h"
#include "perks/quantile/stream.h"

namespace {

using namespace zq;

constexpr int64_t kSketchKeys = 7500;
constexpr size_t kKeyMask = (1 << 16) - 1;

// Hash-like keys: the sketches expect their callers to have hashed already.
std::vector<uint64_t> Keys(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys(count);
  for (auto& k : keys) k = rng();
  return keys;
}

// Keys drawn from a working set of about n distinct values, so that updates
// see the mix of new and repeated keys the callers produce.
std::vector<uint64_t> WorkingSet(size_t count, size_t distinct, uint64_t seed) {
  auto pool = Keys(distinct, seed);
  std::mt19937_64 rng(seed + 1);
  std::vector<uint64_t> keys(count);
  for (auto& k : keys) k = pool[rng() % distinct];
  return keys;
}

void BM_SetUpdate(benchmark::State& state) {
  auto s = std::move(core::stats::sketch::set::NewSketch(kSketchKeys)).value();
  auto keys = WorkingSet(kKeyMask + 1, kSketchKeys, 1);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s->Update(keys[i++ & kKeyMask]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetUpdate);

void BM_SetLookup(benchmark::State& state) {
  auto s = std::move(core::stats::sketch::set::NewSketch(kSketchKeys)).value();
  auto keys = WorkingSet(kKeyMask + 1, kSketchKeys, 2);
  for (size_t k = 0; k < kSketchKeys; ++k) s->Update(keys[k]);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s->Lookup(keys[i++ & kKeyMask]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetLookup);

void BM_SetByteUpdate(benchmark::State& state) {
  auto s = std::move(core::stats::sketch::set::NewSketch(kSketchKeys)).value();
  std::vector<std::string> pairs;
  for (int k = 0; k < kSketchKeys; ++k) pairs.push_back("app=service-" + std::to_string(k));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(core::stats::sketch::setbyte::Update(*s, pairs[i++ % pairs.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetByteUpdate);

void BM_LastSeenUpdate(benchmark::State& state) {
  auto s = std::move(core::stats::sketch::lastseen32p::NewSketch(kSketchKeys)).value();
  auto keys = WorkingSet(kKeyMask + 1, kSketchKeys, 3);
  size_t i = 0;
  uint32_t t = 1700000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->Update(keys[i & kKeyMask], t + static_cast<uint32_t>(i >> 10)));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LastSeenUpdate);

void BM_LastSeenLookup(benchmark::State& state) {
  auto s = std::move(core::stats::sketch::lastseen32p::NewSketch(kSketchKeys)).value();
  auto keys = WorkingSet(kKeyMask + 1, kSketchKeys, 4);
  for (size_t k = 0; k < kSketchKeys; ++k) s->Update(keys[k], 1700000000);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s->Lookup(keys[i++ & kKeyMask]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LastSeenLookup);

constexpr size_t kLatencies = 100000;

std::vector<double> Latencies() {
  std::mt19937_64 rng(5);
  std::lognormal_distribution<double> d(-7, 1.2);  // around a millisecond, long tail
  std::vector<double> v(kLatencies);
  for (auto& x : v) x = d(rng);
  return v;
}

perks::quantile::Stream P99Stream() {
  auto s = perks::quantile::Stream::NewTargeted({0.99});
  s.SetEpsilon(0.001);
  return s;
}

// One iteration is an interval of 10^5 latencies into a fresh stream.
void BM_QuantileInsert(benchmark::State& state) {
  auto values = Latencies();
  for (auto _ : state) {
    auto s = P99Stream();
    for (double v : values) s.Insert(v);
    benchmark::DoNotOptimize(s.Count());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLatencies));
}
BENCHMARK(BM_QuantileInsert)->Unit(benchmark::kMicrosecond);

void BM_QuantileQuery(benchmark::State& state) {
  auto values = Latencies();
  auto s = P99Stream();
  for (double v : values) s.Insert(v);
  for (auto _ : state) benchmark::DoNotOptimize(s.Query(0.99));
  state.counters["summary_entries"] = static_cast<double>(s.Summary().size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuantileQuery);

// Arg 0: capacity; the keys come from twice as many values, so that about
// half the pushes refresh and the rest evict.
void BM_LruPush(benchmark::State& state) {
  auto cap = static_cast<uint32_t>(state.range(0));
  auto lru = agents::proto::utils::u64lru::Lru::New(cap);
  constexpr size_t kMask = (1 << 20) - 1;
  auto keys = WorkingSet(kMask + 1, size_t{cap} * 2, 6);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lru.Push(keys[i++ & kMask]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruPush)->Arg(1000)->Arg(10000)->Arg(100000);

// Every push is new and evicts.
void BM_LruPushEvicting(benchmark::State& state) {
  auto lru = agents::proto::utils::u64lru::Lru::New(10000);
  uint64_t v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lru.Push(v++ * 0x9E3779B97F4A7C15ULL));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruPushEvicting);

}  // namespace

BENCHMARK_MAIN();
