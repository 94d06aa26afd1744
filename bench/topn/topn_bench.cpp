// The top-N reduction at the sizes of a large server: 50,000 tables with
// four size columns (data, index, free space, rows) and n = 50, and 50,000
// single sizes. Targets (Release): GetArrayTopFloat within 50 ms a call,
// GetTopFloat within 10 ms.
//
//   build-release/bench/topn/bench_topn
#include <benchmark/benchmark.h>

#include <random>

#include "agents/metricagent/topn.h"

namespace {

using namespace zq::agents::metricagent;

constexpr int kObjects = 50000;
constexpr int64_t kTop = 50;

std::string Name(int i) { return "schema_" + std::to_string(i % 97) + ".table_" + std::to_string(i); }

void BM_GetArrayTopFloat(benchmark::State& state) {
  std::mt19937_64 rng(42);
  std::lognormal_distribution<double> size(14, 3);
  std::map<std::string, SizesFloat> tables;
  for (int i = 0; i < kObjects; ++i) tables[Name(i)] = {size(rng), size(rng), size(rng), size(rng)};
  const Renamer rename = state.range(0) ? Renamer([](const std::string& s) { return s; }) : Renamer();
  for (auto _ : state) benchmark::DoNotOptimize(GetArrayTopFloat(tables, rename, kTop));
}
BENCHMARK(BM_GetArrayTopFloat)->Arg(0)->Arg(1)->ArgName("renamed")->Unit(benchmark::kMillisecond);

void BM_GetTopFloat(benchmark::State& state) {
  std::mt19937_64 rng(42);
  std::lognormal_distribution<double> size(14, 3);
  std::map<std::string, double> tables;
  for (int i = 0; i < kObjects; ++i) tables[Name(i)] = size(rng);
  for (auto _ : state) benchmark::DoNotOptimize(GetTopFloat(tables, nullptr, kTop));
}
BENCHMARK(BM_GetTopFloat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
