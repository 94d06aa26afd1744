// Cost of encoding one 500-point sample for the local aggregator: binary
// frames cut at the datagram limit (508 bytes) and at the stream limit
// (7735 bytes), and text datagrams; and of a sample's whole way from its
// collector through the sender, with and without recycling its entries. Reported per observation, with the heap
// allocations made per sample.
//
//   build/bench/aggregator/bench_aggregator --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/common/count_allocations.h"
#include "core/aggregator/encoding.h"
#include "core/aggregator/writer.h"
#include "core/telemetry/telemetry.h"

namespace {

using zq::core::aggregator::BinFrame;
using zq::core::aggregator::encodeObservationsBinbuf;
using zq::core::aggregator::kPacketFrameLimit;
using zq::core::aggregator::kStreamFrameLimit;
using zq::core::aggregator::packTextDatagrams;
using zq::core::telemetry::Observation;
using zq::core::telemetry::Sample;

constexpr int kPoints = 500;

// A sample shaped like the status collector's: names of 20 to 50 bytes,
// counters and gauges with a mix of integral and fractional values.
Sample MakeSample() {
  static const char* stems[] = {"mysql.status.com_", "mysql.status.innodb_buffer_pool_", "mysql.trx.",
                                "host.status.", "mysql.status.handler_"};
  Sample s{123456789, 1700000000, {}};
  for (int i = 0; i < kPoints; ++i) {
    std::string name = std::string(stems[i % 5]) + "metric_" + std::to_string(i) + std::string(i % 17, 'x');
    double v = i % 3 == 0 ? i * 1000.0 + 7 : i * 0.37;
    s.Add({name, v, static_cast<uint8_t>("cdg"[i % 3])});
  }
  return s;
}

void BM_BinaryFrames(benchmark::State& state) {
  const size_t limit = static_cast<size_t>(state.range(0));
  std::vector<Observation> obs = MakeSample().GetObservations();
  std::vector<char> buf(limit);
  size_t frames = 0, bytes = 0;
  uint64_t allocs_before = zq::bench::Allocations();
  for (auto _ : state) {
    std::span<const Observation> rest = obs;
    while (!rest.empty()) {
      BinFrame f = encodeObservationsBinbuf(rest, buf);
      if (f.taken == 0) break;
      benchmark::DoNotOptimize(f.frame.data());
      ++frames;
      bytes += f.frame.size();
      rest = rest.subspan(f.taken);
    }
    benchmark::ClobberMemory();
  }
  double iters = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.counters["ns_per_obs"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPoints,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["frames"] = static_cast<double>(frames) / iters;
  state.counters["bytes"] = static_cast<double>(bytes) / iters;
  state.counters["allocs"] = static_cast<double>(zq::bench::Allocations() - allocs_before) / iters;
}
BENCHMARK(BM_BinaryFrames)->Arg(kPacketFrameLimit)->Arg(kStreamFrameLimit);

void BM_TextDatagrams(benchmark::State& state) {
  std::vector<Observation> obs = MakeSample().GetObservations();
  std::string buf;
  buf.reserve(1016);
  size_t datagrams = 0, bytes = 0;
  uint64_t allocs_before = zq::bench::Allocations();
  for (auto _ : state) {
    packTextDatagrams(obs, buf, [&](std::string_view d) {
      benchmark::DoNotOptimize(d.data());
      ++datagrams;
      bytes += d.size();
    });
  }
  double iters = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.counters["ns_per_obs"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPoints,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["datagrams"] = static_cast<double>(datagrams) / iters;
  state.counters["bytes"] = static_cast<double>(bytes) / iters;
  state.counters["allocs"] = static_cast<double>(zq::bench::Allocations() - allocs_before) / iters;
}
BENCHMARK(BM_TextDatagrams);

// Flattening the sample first, as the senders do for every sample: the
// observations' names are copied, so this allocates.
void BM_FlattenAndFrame(benchmark::State& state) {
  Sample s = MakeSample();
  std::vector<char> buf(kPacketFrameLimit);
  uint64_t allocs_before = zq::bench::Allocations();
  for (auto _ : state) {
    std::vector<Observation> obs = s.GetObservations();
    std::span<const Observation> rest = obs;
    while (!rest.empty()) {
      BinFrame f = encodeObservationsBinbuf(rest, buf);
      if (f.taken == 0) break;
      benchmark::DoNotOptimize(f.frame.data());
      rest = rest.subspan(f.taken);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.counters["ns_per_obs"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPoints,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs"] =
      static_cast<double>(zq::bench::Allocations() - allocs_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FlattenAndFrame);

// Takes every frame and sends nothing.
class NullClient final : public zq::core::aggregator::Client {
 public:
  std::string Addr() const override { return "null"; }
  zq::base::Error Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  zq::base::Result<size_t> Write(std::string_view b) override { return b.size(); }
};

// One sample's way from a collector through the UDP sender: filled point by
// point and framed at the datagram limit, either kept while framed (its
// names copied into observations) and then freed (argument 0), or handed
// over, framed where it is and given back to the entry pool the next sample
// fills from, as the sender does (argument 1).
void BM_FillFrameAndRecycle(benchmark::State& state) {
  const bool recycle = state.range(0) != 0;
  std::vector<Observation> points = MakeSample().GetObservations();
  std::vector<char> buf(kPacketFrameLimit);
  NullClient client;
  zq::core::aggregator::SenderStats stats;
  uint64_t allocs_before = zq::bench::Allocations();
  for (auto _ : state) {
    Sample s{123456789, 1700000000, {}};
    for (const Observation& o : points) s.Add(o.Name, o.Value, o.Type);
    if (recycle) {
      zq::core::aggregator::writeSampleFrames(std::move(s), buf, client, stats);
    } else {
      zq::core::aggregator::writeSampleFrames(s, buf, client, stats);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.counters["ns_per_obs"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPoints,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs"] =
      static_cast<double>(zq::bench::Allocations() - allocs_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FillFrameAndRecycle)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
