// The time-limited cache's Get and Set from one task, with the thread
// cache's value (a user and a client address) and decimal thread ids as
// keys. Target: at most 150 ns each.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/memcache/memcache.h"

namespace {

using zq::core::memcache::MemCache;
using zq::core::memcache::NewMemCache;

struct userOrigin {
  std::string user;
  std::string origin;
};

std::vector<std::string> keys(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::to_string(1000 + i * 7));
  return out;
}

void BM_Set(benchmark::State& state) {
  auto cache = NewMemCache<userOrigin>(3);
  const auto k = keys(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    cache->Set(k[i], userOrigin{"app", "10.0.0.7:51234"});
    if (++i == k.size()) i = 0;
  }
}
BENCHMARK(BM_Set)->Arg(100)->Arg(10000);

void BM_GetHit(benchmark::State& state) {
  auto cache = NewMemCache<userOrigin>(3600);
  const auto k = keys(static_cast<size_t>(state.range(0)));
  for (const auto& key : k) cache->Set(key, userOrigin{"app", "10.0.0.7:51234"});
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache->Get(k[i]));
    if (++i == k.size()) i = 0;
  }
}
BENCHMARK(BM_GetHit)->Arg(100)->Arg(10000);

void BM_GetMiss(benchmark::State& state) {
  auto cache = NewMemCache<userOrigin>(3600);
  const auto k = keys(1000);
  for (auto _ : state) benchmark::DoNotOptimize(cache->Get("999999"));
}
BENCHMARK(BM_GetMiss);

}  // namespace

BENCHMARK_MAIN();
