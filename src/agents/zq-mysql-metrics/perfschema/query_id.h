// The query-ID provider: translates the server's DIGEST (a hash of 32 or 64
// hexadecimal characters) into the agent's query ID (the identity of its own
// digest of the statement), the statement's verb and whether it may carry a
// password. Unknown digests are looked up one at a time on the provider's
// own task (their DIGEST_TEXT fetched and digested); answers are cached,
// failed lookups retried a few times, unused entries expired, and every
// newly met digest is registered with the digest queue.
//
//   std::shared_ptr<QueryIDProvider> p = SharedQueryIDProvider(db, digestQueue);
//   IDAnswer a = p->ID(digest);   // blocks while a lookup for it runs
//   if (a.id == 0) ... no family for the digest (yet)
//
// One provider per process (SharedQueryIDProvider), made and warmed up by
// the first caller; ID is safe from any task, and concurrent callers for one
// DIGEST share a single lookup. The provider's task ends with Close or when
// the provider goes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agents/zq-mysql-metrics/util/sql.h"
#include "base/clock.h"

namespace zq::agents::queries {
class DigestQueue;
}

namespace zq::agents::zq_mysql_metrics::perfschema {

inline constexpr char kWarmupStatement[] =
    "SELECT DIGEST, MAX(DIGEST_TEXT) FROM performance_schema.events_statements_summary_by_digest GROUP BY DIGEST "
    "ORDER BY MAX(LAST_SEEN) DESC";
inline constexpr char kDigestTextStatement[] =
    "SELECT DIGEST_TEXT FROM performance_schema.events_statements_summary_by_digest WHERE DIGEST = ? LIMIT 1";

struct IDAnswer {
  uint64_t id = 0;  // 0: no family for the DIGEST
  std::string verb;
  bool sensitive = false;
  bool operator==(const IDAnswer&) const = default;
};

class QueryIDProvider {
 public:
  virtual ~QueryIDProvider() = default;
  // Stops the provider's task; later lookups answer 0.
  virtual void Close() = 0;
  virtual IDAnswer ID(std::string_view digest) = 0;
};

// What the provider reads besides the server; tests replace them.
struct ProviderEnv {
  base::Clock* clock = nullptr;      // the expiry ticker and warm-up sleeps; null: the default clock
  std::function<uint32_t()> uptime;  // whole seconds since start; empty: the process's counter
  std::function<void()> afterExpiry;  // called on the provider's task after each expiry pass
};

// Starts the provider's task, runs the warm-up on the calling thread (one
// statement filling the cache, under the digest-table lock) and logs its
// outcome. A failed warm-up leaves the cache empty; the provider is usable.
std::shared_ptr<QueryIDProvider> NewQueryIDProvider(std::shared_ptr<util::Db> db, queries::DigestQueue* digestQueue,
                                                    ProviderEnv env = {});

// The process's provider, made by the first call with its arguments; later
// calls return it and ignore theirs. Safe from any thread.
std::shared_ptr<QueryIDProvider> SharedQueryIDProvider(std::shared_ptr<util::Db> db,
                                                       queries::DigestQueue* digestQueue);

}  // namespace zq::agents::zq_mysql_metrics::perfschema
