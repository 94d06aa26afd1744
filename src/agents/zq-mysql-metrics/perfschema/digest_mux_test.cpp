/*
 * Checks that the digest lock is released exactly once, also when the guarded function throws, and
 * that the verb map overwrites, counts and forgets its entries. Other tasks probe the lock, with
 * signals fixing the order.
 */
#include "agents/zq-mysql-metrics/perfschema/digest_mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/sync.h"
#include "base/task.h"

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

// Probes from another task, since a thread must not lock a std::mutex it already holds. A lock
// that is still held shows as a hang in Join, not as false.
bool lockIsFree() {
  bool free = false;
  base::Task t = base::Spawn("probe", [&] {
    // Taken and released at once when nobody holds it.
    DigestUnlock u = lockDigest();
    free = true;
  });
  t.Join();
  return free;
}

TEST(DigestLock, UnlockTwiceReleasesOnceAndLeavesTheNextHolderAlone) {
  DigestUnlock first = lockDigest();
  first();
  first();  // nothing

  base::Signal taken, release, done;
  base::Task other = base::Spawn("holder", [&] {
    DigestUnlock mine = lockDigest();
    taken.Fire();
    release.Wait();
    mine();
    done.Fire();
  });
  taken.Wait();
  // Were this to unlock again, it would free a lock that now belongs to the other task.
  first();  // still nothing: the other holder keeps the lock
  std::atomic<bool> gotIt{false};
  base::Task prober = base::Spawn("prober", [&] {
    DigestUnlock u = lockDigest();
    gotIt = true;
  });
  EXPECT_FALSE(done.Fired());
  EXPECT_FALSE(gotIt);
  release.Fire();
  other.Join();
  prober.Join();
  EXPECT_TRUE(gotIt);
}

TEST(DigestLock, AFailingFunctionStillReleasesTheLock) {
  EXPECT_THROW(runWithDigestLocked([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(lockIsFree());
  EXPECT_EQ(runWithDigestLocked([] { return 7; }), 7);
  EXPECT_TRUE(lockIsFree());
}

TEST(VerbMap, ResetForgetsEveryQueryID) {
  VerbMap m;
  m.set(1, "select");
  m.set(2, "insert");
  // Setting a known ID replaces its verb, so the length below is 2, not 3.
  m.set(1, "update");
  EXPECT_EQ(m.get(1), "update");
  EXPECT_EQ(m.get(3), "");
  EXPECT_TRUE(m.known(2));
  EXPECT_EQ(m.len(), 2u);
  m.reset();
  EXPECT_FALSE(m.known(1));
  EXPECT_FALSE(m.known(2));
  EXPECT_EQ(m.get(1), "");
  EXPECT_EQ(m.len(), 0u);
  m.set(2, "insert");
  EXPECT_TRUE(m.known(2));
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::perfschema
