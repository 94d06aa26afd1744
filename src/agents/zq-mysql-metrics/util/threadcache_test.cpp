/*
 * Checks expiry, replacement and key text of the thread cache on a fake clock, then the default
 * cache without one. The first test installs its own cache and puts the earlier one back at the
 * end, before its local cache is destroyed.
 */
#include "agents/zq-mysql-metrics/util/threadcache.h"

#include <gtest/gtest.h>

#include "tests/fixtures/eventually.h"

namespace zq::agents::zq_mysql_metrics::util {
namespace {

using namespace std::chrono_literals;

TEST(ThreadCache, APairLivesThreeCounterSecondsAndALaterStoreReplacesIt) {
  base::FakeClock clock;
  core::uptime::Counter counter(clock);
  ThreadCache test(kThreadCacheTtl, {core::memcache::WithCounter(counter, clock)});
  ThreadCache* before = SetThreadCacheForTest(&test);
  // Moves one second at a time and waits for both background threads to park, so the counter has
  // caught up before it is read again.
  auto toSecond = [&](uint32_t n) {
    while (counter.Seconds() < n) {
      clock.Advance(1s);
      ASSERT_TRUE(clock.AwaitParked(2));  // the counter and the purger
    }
  };
  toSecond(2);
  // The largest id fills the whole 20-digit key buffer; line by line below, its text is also
  // looked up directly in the cache.
  SetThreadUserOrigin(18446744073709551615u, "app", "10.0.0.7:51234");
  SetThreadUserOrigin(7, "old", "h1");
  SetThreadUserOrigin(7, "new", "h2");
  EXPECT_EQ(GetThreadUserOrigin(7), (userOrigin{"new", "h2"}));
  EXPECT_EQ(test.GetOrNil("18446744073709551615"), (userOrigin{"app", "10.0.0.7:51234"}));
  EXPECT_EQ(GetThreadUserOrigin(8), userOrigin{});
  toSecond(4);
  EXPECT_EQ(GetThreadUserOrigin(7).user, "new");
  // Stored at second 2 with a lifetime of 3, the pairs are still there at 4 and gone at 5.
  toSecond(5);
  EXPECT_EQ(GetThreadUserOrigin(7), userOrigin{});
  EXPECT_EQ(GetThreadUserOrigin(18446744073709551615u), userOrigin{});
  SetThreadCacheForTest(before);
}

TEST(ThreadCache, TheProcessCacheServesByDefault) {
  SetThreadUserOrigin(0, "u", "o");
  EXPECT_EQ(GetThreadUserOrigin(0), (userOrigin{"u", "o"}));
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::util
