// What the performance_schema readers share: the digest-table lock, which
// keeps their statements on the digest and statement tables from running at
// the same time, and the map from query ID to verb that the digest-summary
// poller fills and the other readers consult.
//
//   auto unlock = lockDigest();
//   auto rs = db.Query(sql, {maxTs});   // sent under the lock
//   unlock();                           // rows are read after it
//
//   zqIdToVerbType().set(id, "select");
//   if (zqIdToVerbType().known(id)) ...
//
// A poll statement holds the lock while it is sent and its result starts;
// nobody holds it while waiting for the query-ID provider, so a provider
// lookup can always proceed. Both are process-wide and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace zq::agents::zq_mysql_metrics::perfschema {

// Releases the digest-table lock on its first call only; later calls do
// nothing. A release not called by the time it goes happens then.
class DigestUnlock {
 public:
  DigestUnlock() = default;
  explicit DigestUnlock(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  DigestUnlock(DigestUnlock&&) = default;
  DigestUnlock& operator=(DigestUnlock&&) = default;
  void operator()() {
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Takes the digest-table lock.
DigestUnlock lockDigest();

// Runs `fn` holding the lock; the lock is released however `fn` ends.
template <class F>
auto runWithDigestLocked(F&& fn) {
  DigestUnlock unlock = lockDigest();
  return fn();
}

// Query ID -> verb, under a reader-writer lock.
class VerbMap {
 public:
  // "" when absent.
  std::string get(uint64_t id) const;
  bool known(uint64_t id) const;
  size_t len() const;
  void set(uint64_t id, std::string verb);
  // Replaces the map by an empty one.
  void reset();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::string> verbs_;
};

// The process's map, empty at start.
VerbMap& zqIdToVerbType();

}  // namespace zq::agents::zq_mysql_metrics::perfschema
