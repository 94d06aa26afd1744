/*
 * Exercises the thread sleep table step by step on one thread, then with a writer and a reader at
 * the same time. Both tests empty the table first because it outlives them.
 */
#include "agents/zq-mysql-metrics/threadsleep.h"

#include <gtest/gtest.h>

#include <thread>

namespace zq::agents::zq_mysql_metrics {
namespace {

TEST(ThreadSleep, RecordsPrunesAndReads) {
  ResetThreadSleepForTest();
  RecordThreadSleep(10, 5);
  RecordThreadSleep(11, 0);
  RecordThreadSleep(10, 7);
  EXPECT_EQ(ThreadSleepSeconds(10), 7u);
  EXPECT_EQ(ThreadSleepSeconds(12), 0u);
  PruneThreadSleep([](uint64_t id) { return id == 10; });
  EXPECT_EQ(ThreadSleepCount(), 1u);
  // Folds id and seconds into one number: 10 * 100 + 7 = 1007. A surviving 11 would add 1100.
  uint64_t seen = 0;
  ForEachThreadSleep([&](uint64_t id, uint32_t secs) { seen += id * 100 + secs; });
  EXPECT_EQ(seen, 1007u);
}

// The processlist task writes and prunes while the InnoDB status task reads
// (run under the thread sanitizer).
TEST(ThreadSleep, OneWriterAndReadersShareTheTable) {
  ResetThreadSleepForTest();
  std::thread writer([] {
    for (uint32_t i = 0; i < 2000; ++i) {
      RecordThreadSleep(i % 50, i);
      // When i % 100 is 0, i % 50 is 0 too, so each prune removes id 0, just written.
      if (i % 100 == 0) PruneThreadSleep([i](uint64_t id) { return id != i % 50; });
    }
  });
  uint64_t sum = 0;
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) sum += ThreadSleepSeconds(static_cast<uint64_t>(i % 50));
  });
  writer.join();
  reader.join();
  EXPECT_LE(ThreadSleepCount(), 50u);
  ResetThreadSleepForTest();
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
