/*
 * Keeps the user and origin of server threads in one cache, keyed by the decimal text of the
 * thread id. Both the store and the lookup go through cache(), which picks the test's replacement
 * if one is set and otherwise builds the process's cache on first use.
 */
#include "agents/zq-mysql-metrics/util/threadcache.h"

#include <atomic>

namespace zq::agents::zq_mysql_metrics::util {
namespace {

std::atomic<ThreadCache*> replacement{nullptr};

ThreadCache& cache() {
  if (ThreadCache* c = replacement.load(std::memory_order_acquire)) return *c;
  // Closed, and its purger joined, when the process's statics go.
  static ThreadCache process(kThreadCacheTtl, {});
  return process;
}

// The decimal text of the id, without allocating.
struct key {
  // Digits are written from the end of the buffer backwards, so 120 is stored as '0', '2', '1' and
  // reads "120". The loop body runs once even for 0, which gives "0".
  explicit key(uint64_t id) {
    char* p = buf + sizeof buf;
    do {
      *--p = static_cast<char>('0' + id % 10);
      id /= 10;
    } while (id != 0);
    text = std::string_view(p, static_cast<size_t>(buf + sizeof buf - p));
  }
  // Holds the longest 64-bit id, 20 digits, with no terminator. The view points into this buffer,
  // so it is good only while the key object lives.
  char buf[20];
  std::string_view text;
};

}  // namespace

void SetThreadUserOrigin(uint64_t threadId, std::string_view user, std::string_view origin) {
  cache().Set(key(threadId).text, userOrigin{std::string(user), std::string(origin)});
}

userOrigin GetThreadUserOrigin(uint64_t threadId) { return cache().GetOrNil(key(threadId).text); }

ThreadCache* SetThreadCacheForTest(ThreadCache* cache) { return replacement.exchange(cache); }

}  // namespace zq::agents::zq_mysql_metrics::util
