// Costs and memory of the query-sample side: the plain last-seen sketch's
// Update and Lookup, offers to the digest queue (one and four threads), the
// per-event step of sample capture (filter chain and digest offer, default
// options, 10,000 families, 1 % errors, 0.5 % slow statements), with the heap
// allocations of events that yield neither a sample nor a new digest, and
// the live heap after a million distinct families offered while every
// upload fails.
//
// Allocations (per thread) and live bytes (process-wide) are counted by a
// replacement of the global operator new local to this program.
//
//   build/bench/query/bench_query --benchmark_min_time=0.5
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "agents/dbagent/dbagent.h"
#include "agents/dbagent/samplestats.h"
#include "agents/queries/digestqueue.h"
#include "base/text.h"
#include "core/stats/sketch/lastseen32/sketch.h"
#include "log/log.h"
#include "tests/fakes/queryevent/queryevent.h"

namespace {
thread_local uint64_t t_allocs = 0;  // this thread's, so the digest sender's own do not count
std::atomic<int64_t> g_live{0};
}  // namespace

// The replacement pairs malloc with free, which the compiler cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  ++t_allocs;
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using namespace zq;  // NOLINT
namespace lastseen32 = core::stats::sketch::lastseen32;

std::vector<uint64_t> Keys(size_t count, size_t distinct, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> pool(distinct);
  for (auto& k : pool) k = rng();
  std::vector<uint64_t> keys(count);
  for (auto& k : keys) k = pool[rng() % distinct];
  return keys;
}

void BM_Lastseen32Update(benchmark::State& state) {
  auto s = lastseen32::NewSketch(7500);
  auto keys = Keys(1 << 16, 7500, 1);
  size_t i = 0;
  uint32_t t = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Update(keys[i++ & 0xffff], t));
    t += (i & 0xfff) == 0;
  }
}
BENCHMARK(BM_Lastseen32Update);

void BM_Lastseen32Lookup(benchmark::State& state) {
  auto s = lastseen32::NewSketch(7500);
  auto keys = Keys(1 << 16, 7500, 2);
  for (size_t i = 0; i < keys.size(); i += 2) s.Update(keys[i], 100);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.Lookup(keys[i++ & 0xffff]));
}
BENCHMARK(BM_Lastseen32Lookup);

// Accepts every upload.
class NullApi final : public agents::queries::ApiClient {
 public:
  explicit NullApi(bool fail) : fail_(fail) {}
  api_client::Reply BulkCreate(const std::vector<api_client::Query>&) override {
    api_client::Reply r;
    if (fail_) r.error = base::Error("service unavailable");
    return r;
  }

 private:
  bool fail_;
};

std::string DigestOf(uint64_t family) { return "select a , b from t" + std::to_string(family) + " where id = ?"; }

// One queue for all threads of the offer benchmark: offers of known
// identifiers, the common case.
void BM_DigestOffer(benchmark::State& state) {
  static base::Chan<base::WallTime> ticks(1);
  static std::unique_ptr<agents::queries::DigestQueue> dq;
  static std::vector<uint64_t> ids;
  static std::string digest = DigestOf(1);
  if (state.thread_index() == 0) {
    dq = agents::queries::NewDigestQueue(2000, 20000, 0, std::make_shared<NullApi>(false), ticks, nullptr);
    ids = Keys(1 << 14, 1000, 3);
    for (uint64_t id : ids) dq->QueueQueryDigest(id, digest);
  }
  size_t i = static_cast<size_t>(state.thread_index()) * 997;
  for (auto _ : state) benchmark::DoNotOptimize(dq->QueueQueryDigest(ids[i++ & 0x3fff], digest));
  if (state.thread_index() == 0) dq.reset();
}
BENCHMARK(BM_DigestOffer)->Threads(1)->Threads(4)->UseRealTime();

// The event mix of the capture benchmark: two events per family in a cycle,
// every hundredth failing, every two hundredth slow.
std::vector<tests::FakeQueryEvent> Events(size_t families) {
  std::vector<tests::FakeQueryEvent> out;
  for (size_t i = 0; i < 2 * families; ++i) {
    const uint64_t family = i % families;
    tests::QueryEventData d;
    d.queryId = 0x9e3779b97f4a7c15ull * (family + 1);
    d.digest = DigestOf(family);
    d.text = "select a, b from t" + std::to_string(family) + " where id = " + std::to_string(i);
    d.verb = "select";
    d.database = "shop";
    d.duration = std::chrono::microseconds(150);
    if (i % 100 == 0) d.error = "1205";
    if (i % 200 == 1) d.duration = std::chrono::seconds(2);
    out.emplace_back(std::move(d));
  }
  return out;
}

// The queue's text form lists the known identifiers between braces.
bool AllKnown(agents::queries::DigestQueue& dq, size_t n) {
  const std::string s = dq.String();
  const size_t open = s.find('{');
  const size_t blanks = static_cast<size_t>(std::count(s.begin() + static_cast<std::ptrdiff_t>(open), s.end(), ' '));
  return s.find("]:0 ") != std::string::npos && blanks + 1 == n;
}

void SetDefaults() {
  namespace o = agents::dbagent;
  o::maxSampleLength = 4096;
  o::maxImportantSampleLength = 16384;
  o::sampleInterval = 360;
  o::sampleMinFamilyTime = 1;
  o::maxSampleSlots = 7500;
  o::sampleRateLimit = 120;
  o::dryRun = false;
  o::queryLog.clear();
  o::hostId = 1;
}

void BM_SampleCaptureEvent(benchmark::State& state) {
  SetDefaults();
  base::Chan<base::WallTime> ticks(0);
  auto dq = agents::queries::NewDigestQueue(2000, 20000, 0, std::make_shared<NullApi>(false), ticks, nullptr);
  agents::dbagent::SampleQueue samples(256);
  agents::dbagent::SampleCapture capture(dq.get(), samples, false);
  auto events = Events(10000);
  // Passes and ticks until every digest is known and uploaded, so that the
  // events below register no new digest.
  for (int round = 0; round < 200 && !AllKnown(*dq, 10000); ++round) {
    for (const auto& e : events) capture.Handle(e);
    while (samples.TryReceive()) {}
    ticks.Send(base::WallTime{});
  }
  if (!AllKnown(*dq, 10000)) state.SkipWithError("the digests did not all register");

  // Allocations of events that made no sample (every digest is known now).
  uint64_t plainAllocs = 0, plainEvents = 0, sampled = 0;
  for (const auto& e : events) {
    const size_t before = samples.size();
    const uint64_t a0 = t_allocs;
    capture.Handle(e);
    const uint64_t a = t_allocs - a0;
    if (samples.size() > before) {
      ++sampled;
    } else {
      ++plainEvents;
      plainAllocs += a;
    }
    if (samples.size() > 200) while (samples.TryReceive()) {}
  }

  size_t i = 0;
  for (auto _ : state) {
    capture.Handle(events[i]);
    if (++i == events.size()) {
      i = 0;
      while (samples.TryReceive()) {}
    }
    if ((i & 63) == 0 && samples.size() > 200) while (samples.TryReceive()) {}
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_plain_event"] =
      plainEvents ? static_cast<double>(plainAllocs) / static_cast<double>(plainEvents) : 0;
  state.counters["sampled_in_pass"] = static_cast<double>(sampled);
  ticks.Close();
}
BENCHMARK(BM_SampleCaptureEvent);

// A million distinct families through sample capture and the digest queue
// while every upload fails: the live heap stays what it was after 20,000,
// give or take the records the queue holds (at most 2 x 2000).
void BM_MemoryUnderFailingUploads(benchmark::State& state) {
  SetDefaults();
  log::SetLevel(log::kError);  // the upload warnings
  for (auto _ : state) {
    base::Chan<base::WallTime> ticks(1);
    auto dq = agents::queries::NewDigestQueue(2000, 20000, 0, std::make_shared<NullApi>(true), ticks, nullptr);
    agents::dbagent::SampleQueue samples(256);
    agents::dbagent::SampleCapture capture(dq.get(), samples, false);
    tests::FakeQueryEvent e(tests::QueryEventData{});
    e.d.verb = "select";
    e.d.duration = std::chrono::microseconds(150);
    e.d.digest.reserve(64);
    e.d.text.reserve(64);
    int64_t after20k = 0, peak = 0;
    for (uint64_t f = 1; f <= 1000000; ++f) {
      e.d.queryId = 0x9e3779b97f4a7c15ull * f;
      e.d.digest = DigestOf(f);
      e.d.text = e.d.digest;
      capture.Handle(e);
      while (samples.TryReceive()) {}
      if (f % 500 == 0) ticks.TrySend(base::WallTime{});
      if (f == 20000) after20k = g_live.load();
      if (f > 20000) peak = std::max(peak, g_live.load());
    }
    state.counters["live_bytes_after_20k"] = static_cast<double>(after20k);
    state.counters["live_bytes_peak_to_1M"] = static_cast<double>(peak);
    state.counters["bound_of_queued_records"] =
        static_cast<double>(2 * 2000 * (sizeof(api_client::Query) + 64));
    ticks.Close();
  }
  log::SetLevel(log::kInfo);
}
BENCHMARK(BM_MemoryUnderFailingUploads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
