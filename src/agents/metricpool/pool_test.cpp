/*
 * Drives the pool with a fake clock, so ages are exact to the nanosecond and expiry needs no
 * waiting. The single-threaded tests cover overwriting, the edge of the timeout, deletion and the
 * choice of clock; the last one has real threads updating while the main thread samples.
 */
#include "agents/metricpool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace zq::agents::metricpool {
namespace {

using namespace std::chrono_literals;
using core::telemetry::Specimen;

// The pool keeps a reference to the clock through the lambda, so the clock must outlive it;
// callers declare the clock first.
std::unique_ptr<Pool> Make(base::FakeClock& clock, uint64_t host = 7) {
  return New({host, 360s, [&clock] { return clock.Now(); }});
}

TEST(MetricPool, EmptyPoolSamplesHostAndTimeWithNoMetrics) {
  base::FakeClock clock(base::WallTime(1700000000s + 600ms));
  auto pool = Make(clock, 42);
  auto s = pool->Sample();
  EXPECT_EQ(s.Host, 42u);
  // The 600ms are cut off, not rounded up to the next second.
  EXPECT_EQ(s.Timestamp, 1700000000u);
  EXPECT_TRUE(s.Points.empty());
}

TEST(MetricPool, LaterUpdateOverwritesTypeAndValue) {
  base::FakeClock clock;
  auto pool = Make(clock);
  pool->Update("aws.rds.cpu", 'g', 1);
  pool->Update("aws.rds.cpu", 'c', 2);
  pool->Update("aws.rds.iops", 'g', 3);
  auto s = pool->Sample();
  ASSERT_EQ(s.Points.size(), 2u);
  EXPECT_EQ(s.Get("aws.rds.cpu"), (Specimen{"aws.rds.cpu", 2, 'c'}));
  EXPECT_EQ(s.Get("aws.rds.iops"), (Specimen{"aws.rds.iops", 3, 'g'}));
  // Sampling keeps fresh entries.
  EXPECT_EQ(pool->Sample().Points.size(), 2u);
}

TEST(MetricPool, EntryExactlyTimeoutOldIsStaleAndDeleted) {
  struct Case {
    base::Duration age;
    bool fresh;
  } cases[] = {{0s, true}, {359s, true}, {360s - 1ns, true}, {360s, false}, {1h, false}};
  for (const auto& c : cases) {
    base::FakeClock clock;
    auto pool = Make(clock);
    pool->Update("m", 'g', 1);
    clock.Advance(c.age);
    EXPECT_EQ(pool->Sample().Has("m"), c.fresh) << c.age.count();
    // A stale entry is gone for good: turning the clock back cannot revive it.
    clock.Set(clock.Now() - c.age);
    EXPECT_EQ(pool->Sample().Has("m"), c.fresh) << c.age.count();
  }
}

TEST(MetricPool, DefaultTimeoutIsZeroSoEveryEntryIsStale) {
  // Default-initialised over dirty memory, as a member or a local would be.
  alignas(Config) unsigned char raw[sizeof(Config)];
  std::memset(raw, 0xab, sizeof raw);
  // Without parentheses after Config, a member that lacks an initializer keeps the 0xab bytes;
  // Config() would zero it first and hide the omission.
  Config* config = new (raw) Config;
  EXPECT_EQ(config->MetricTimeout, base::Duration::zero());
  base::FakeClock clock;
  config->Now = [&clock] { return clock.Now(); };
  auto pool = New(*config);
  // Placement new needs this explicit destructor call. The pool was built from a copy, so it does
  // not depend on this object.
  config->~Config();
  pool->Update("m", 'g', 1);
  // Even at age 0 the entry is stale, because the cutoff equals its stamp and the comparison is
  // strict.
  EXPECT_FALSE(pool->Sample().Has("m"));
}

TEST(MetricPool, UpdateAfterExpiryRecreatesTheEntry) {
  base::FakeClock clock;
  auto pool = Make(clock);
  pool->Update("m", 'g', 1);
  clock.Advance(400s);
  EXPECT_FALSE(pool->Sample().Has("m"));
  pool->Update("m", 'g', 5);
  EXPECT_EQ(pool->Sample().Get("m").Value, 5);
}

TEST(MetricPool, WithoutNowUsesTheDefaultClock) {
  base::FakeClock clock;
  base::ScopedDefaultClock use(clock);
  auto pool = New({1, 10s, nullptr});
  pool->Update("m", 'g', 1);
  // The age now equals the 10s timeout, so the entry expires only if the pool reads the replaced
  // default clock.
  clock.Advance(10s);
  auto s = pool->Sample();
  EXPECT_FALSE(s.Has("m"));
  EXPECT_EQ(s.Timestamp, core::ts::FromTime(clock.Now()));
}

TEST(MetricPool, FetchersAndTheTickLoopShareThePool) {
  base::FakeClock clock;
  auto pool = Make(clock);
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> fetchers;
  for (int f = 0; f < 3; ++f) {
    fetchers.emplace_back([&, f] {
      pool->Update("m" + std::to_string(f), 'g', 0);
      // Counted after the first update, so once started reaches 3 all three names have been
      // stored.
      started++;
      for (int k = 1; !stop.load(); ++k) pool->Update("m" + std::to_string(f), 'g', k);
    });
  }
  size_t seen = 0;
  for (int tick = 0; tick < 200; ++tick) {
    seen = std::max(seen, pool->Sample().Points.size());
    // One second is far below the 360s timeout, so no entry goes stale and the final sample must
    // hold exactly 3.
    if (tick == 100) clock.Advance(1s);
  }
  while (started.load() < 3) std::this_thread::yield();
  // Stopping waits for all three threads, since the 200 ticks may finish before some of them have
  // run.
  stop = true;
  for (auto& t : fetchers) t.join();
  EXPECT_LE(seen, 3u);
  EXPECT_EQ(pool->Sample().Points.size(), 3u);
}

}  // namespace
}  // namespace zq::agents::metricpool
