// Which user and which client host a server thread belongs to, for a few
// seconds: the processlist collector stores what it lists, the statement
// sampler reads it to give its samples a user and an origin (the statement
// tables do not carry them).
//
//   util::SetThreadUserOrigin(threadId, "app", "10.0.0.7:51234");
//   auto [user, origin] = util::GetThreadUserOrigin(threadId);   // "" "" once gone
//
// One process-wide cache: entries live 3 s of the uptime counter, the
// purger runs every 5 s. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/memcache/memcache.h"

namespace zq::agents::zq_mysql_metrics::util {

struct userOrigin {
  std::string user;
  std::string origin;
  bool operator==(const userOrigin&) const = default;
};

inline constexpr uint32_t kThreadCacheTtl = 3;

// Stores the pair under the thread id, replacing an earlier one, for 3 s.
void SetThreadUserOrigin(uint64_t threadId, std::string_view user, std::string_view origin);
// The stored pair while it lives, else two empty strings.
userOrigin GetThreadUserOrigin(uint64_t threadId);

using ThreadCache = core::memcache::MemCache<userOrigin>;
// For tests: the cache the two functions use instead of the process's (null:
// the process's again). Returns the one used before.
ThreadCache* SetThreadCacheForTest(ThreadCache* cache);

}  // namespace zq::agents::zq_mysql_metrics::util
