// A small in-process cache from string keys to values, each entry living a
// whole number of seconds on the process's uptime counter. A purger task
// drops expired entries every 2 × lifetime − 1 seconds; hits and misses are
// counted.
//
//   auto cache = memcache::NewMemCache<userOrigin>(3);   // 3 s by default
//   cache->Set("42", {"app", "10.0.0.7:5123"});
//   if (auto v = cache->Get("42")) ... *v ...
//   cache->Close();                                       // or let it go
//
// An entry stored at counter n with lifetime l is returned while the counter
// reads below n + l (unsigned 32-bit arithmetic), so a lifetime of 0 is never
// returned. A closed cache stores nothing and finds nothing.
//
// Every operation is safe from any thread; one lock guards the map and the
// counts, and the purger holds it for one pass over the map. The cache owns
// its purger and joins it in Close (the destructor closes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/random.h"
#include "base/sync.h"
#include "base/task.h"
#include "core/uptime/uptime.h"

namespace zq::core::memcache {

struct CacheStats {
  int64_t Hits = 0;
  int64_t Misses = 0;
  bool operator==(const CacheStats&) const = default;
};

// What construction options may change before the purger starts.
struct Settings {
  // The seconds counter; null: the process's.
  const uptime::Counter* counter = nullptr;
  // The clock the purger waits on; null: the default clock.
  base::Clock* clock = nullptr;
  // Set adds a random [0, this) seconds to every lifetime when above 0.
  int64_t maxAdditionalTtlSecs = 0;
};
using Option = std::function<void(Settings&)>;

// Time from a counter of one's own (a test's, on a fake clock), and the
// purger on that clock.
inline Option WithCounter(const uptime::Counter& counter, base::Clock& clock) {
  return [&counter, &clock](Settings& s) {
    s.counter = &counter;
    s.clock = &clock;
  };
}
inline Option WithMaxAdditionalTtl(int64_t seconds) {
  return [seconds](Settings& s) { s.maxAdditionalTtlSecs = seconds; };
}

namespace internal {
struct keyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
}  // namespace internal

template <class V>
class MemCache {
 public:
  MemCache(uint32_t defaultTtl, std::initializer_list<Option> options) : defaultTtl_(defaultTtl) {
    for (const Option& o : options) o(settings_);
    // 2 × lifetime − 1 seconds, at least 1.
    const int64_t period = std::max<int64_t>(2 * static_cast<int64_t>(defaultTtl) - 1, 1);
    base::Clock& clock = settings_.clock ? *settings_.clock : base::DefaultClock();
    // Made here, so that the period counts from construction.
    timer_ = std::make_unique<base::PeriodicTimer>(std::chrono::seconds(period), clock);
    purger_ = base::Spawn("memcachePurger", [this, &clock] { purge(clock); });
  }
  ~MemCache() { Close(); }
  MemCache(const MemCache&) = delete;
  MemCache& operator=(const MemCache&) = delete;

  // Stores or replaces the entry, with `ttl` seconds of life (the default
  // lifetime when none is given).
  void Set(std::string_view key, V value, std::optional<uint32_t> ttl = std::nullopt) {
    uint32_t life = ttl.value_or(defaultTtl_);
    if (settings_.maxAdditionalTtlSecs > 0) {
      life += static_cast<uint32_t>(base::RandomInt63n(settings_.maxAdditionalTtlSecs));
    }
    const uint32_t expires = now() + life;
    std::lock_guard<std::mutex> l(mu_);
    if (!open_) return;
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      cache_.emplace(std::string(key), item{std::move(value), expires});
    } else {
      it->second.value = std::move(value);
      it->second.expireTs = expires;
    }
  }

  // The live value of the key; an expired entry is removed. Counts a hit
  // or a miss while the cache is open.
  std::optional<V> Get(std::string_view key) {
    std::lock_guard<std::mutex> l(mu_);
    if (!open_) return std::nullopt;
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      if (now() < it->second.expireTs) {
        ++stats_.Hits;
        return it->second.value;
      }
      cache_.erase(it);
    }
    ++stats_.Misses;
    return std::nullopt;
  }
  // Get, with the empty value for nothing.
  V GetOrNil(std::string_view key) { return Get(key).value_or(V{}); }

  void Expire(std::string_view key) {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) cache_.erase(it);
  }

  // Every stored entry, expired ones not yet removed included; 0 once closed.
  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return cache_.size();
  }

  // Empties an open cache and zeroes the counts; the purger goes on.
  void Reset() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (open_) cache_ = map{};
    }
    ResetStats();
  }

  CacheStats Stats() {
    std::lock_guard<std::mutex> l(mu_);
    return stats_;
  }
  void ResetStats() {
    std::lock_guard<std::mutex> l(mu_);
    stats_ = CacheStats{};
  }

  // Stops the purger, waits for it and empties the cache for good. A
  // second call returns at once.
  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (open_) quit_.Fire();
      open_ = false;
      cache_ = map{};
    }
    std::lock_guard<std::mutex> l(closeMu_);
    purger_.Join();
  }

  // The cache's own lock, for a caller that needs several operations at once
  // on the same state (the operations above take it themselves).
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  struct item {
    V value;
    uint32_t expireTs;
  };
  using map = std::unordered_map<std::string, item, internal::keyHash, std::equal_to<>>;

  uint32_t now() const { return settings_.counter ? settings_.counter->Seconds() : uptime::Seconds(); }

  void purge(base::Clock& clock) {
    std::optional<base::WallTime> tick;
    base::Select sel;
    const int kTick = sel.AddReceive(timer_->C(), &tick);
    sel.AddSignal(quit_);
    sel.SetDeadline(base::Deadline::Never(clock));
    while (sel.Wait() == kTick) {
      std::lock_guard<std::mutex> l(mu_);
      const uint32_t t = now();
      for (auto it = cache_.begin(); it != cache_.end();) {
        it = it->second.expireTs <= t ? cache_.erase(it) : std::next(it);
      }
    }
    timer_->Stop();
  }

  const uint32_t defaultTtl_;
  Settings settings_;
  std::mutex mu_;
  map cache_;
  bool open_ = true;
  CacheStats stats_;
  base::Signal quit_;
  std::mutex closeMu_;
  std::unique_ptr<base::PeriodicTimer> timer_;  // the purger's
  base::Task purger_;
};

// A cache whose entries live `defaultTtl` seconds unless Set says otherwise,
// its purger started after the options were applied.
template <class V>
std::unique_ptr<MemCache<V>> NewMemCache(uint32_t defaultTtl, std::initializer_list<Option> options = {}) {
  return std::make_unique<MemCache<V>>(defaultTtl, options);
}

}  // namespace zq::core::memcache
