// Cost of one stall detector Update, the fault detector's work each second:
// with the default grid (2 x 25 models) and the "disk" grid (2 x 40), after
// the models have warmed up on a steady, noisy workload, so that every call
// selects both models and compares the second with their intervals before
// feeding every model. Reported per Update, with the heap allocations made
// per Update (0 unless a fault is reported, and the workload reports none).
//
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target bench_afd && build-release/bench/afd/bench_afd
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "afd/detector/stall/stall.h"
#include "bench/common/count_allocations.h"

namespace {

using zq::afd::detector::stall::Config;
using zq::afd::detector::stall::DefaultConfig;
using zq::afd::detector::stall::DiskConfig;
using zq::afd::detector::stall::New;

constexpr size_t kInputs = 1 << 12;

struct Second {
  double tput;
  double conc;
};

// A busy server: about 2000 statements a second and 20 threads running.
std::vector<Second> Workload(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> tput(2000, 50), conc(20, 2);
  std::vector<Second> out(n);
  for (auto& s : out) s = {tput(rng), conc(rng)};
  return out;
}

void BM_StallUpdate(benchmark::State& state, const Config& config, int warmUp) {
  auto d = New(config);
  const std::vector<Second> in = Workload(kInputs, 5);
  for (int i = 0; i < warmUp; ++i) d->Update(in[i % kInputs].tput, in[i % kInputs].conc);
  if (!d->ThroughputOptimizer().Select().ok() || !d->ConcurrencyOptimizer().Select().ok()) {
    state.SkipWithError("models not warmed up");
    return;
  }
  int64_t faults = 0;
  size_t i = 0;
  const uint64_t before = zq::bench::Allocations();
  for (auto _ : state) {
    const Second& s = in[i++ & (kInputs - 1)];
    auto f = d->Update(s.tput, s.conc);
    faults += f.has_value();
    benchmark::DoNotOptimize(f);
  }
  const uint64_t allocs = zq::bench::Allocations() - before;
  state.counters["allocs/update"] = benchmark::Counter(double(allocs) / double(state.iterations()));
  state.counters["faults"] = double(faults);
  state.counters["models"] = double(d->ThroughputOptimizer().Models().size() * 2);
}

BENCHMARK_CAPTURE(BM_StallUpdate, default, DefaultConfig(), 1000);
BENCHMARK_CAPTURE(BM_StallUpdate, disk, DiskConfig(), 6000);

}  // namespace

BENCHMARK_MAIN();
