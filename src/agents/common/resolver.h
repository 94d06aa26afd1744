// Host names to addresses without ever waiting for a lookup, for the
// per-second collectors:
//
//   auto [status, addr] = resolver.ResolveStr(host);
//   if (status == common::kResolvePending) ... try again on a later tick ...
//
// The first call for a name offers it to the resolver queue (without
// waiting: a full queue stores nothing, and the next call offers again) and
// answers pending. The resolver task takes names one at a time, looks each up
// and stores the address, or the failure, in the cache. Every 30 minutes the
// whole cache is thrown away, pending entries included, so an address or a
// failure is remembered for at most that long.
//
// Ownership: the queue belongs to the caller (the process-wide resolver queue
// for the process's resolver below) and outlives the resolver; `Start` launches the resolver task
// and the flush task, `Stop` (or the destructor) ends and joins them. Resolve
// and ResolveStr are safe from any thread; Start and Stop belong to the owner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/sync.h"
#include "base/task.h"

namespace zq::agents::common {

enum ResolveStatus : int {
  kResolved = 0,
  kResolvePending = 1,
  kUnresolvable = 2,  // the lookup failed, or the name is empty
};

// 4 bytes for IPv4, 16 for IPv6; empty for none.
using Address = std::vector<uint8_t>;

// Dotted decimal for IPv4, the compressed form for IPv6, "" for none.
std::string AddressText(const Address& addr);

// Every address of a name, any family, in the order of the answer.
using LookupFunc = std::function<base::Result<std::vector<Address>>(const std::string& name)>;

// The system resolver.
base::Result<std::vector<Address>> SystemLookup(const std::string& name);

inline constexpr base::Duration kResolverFlushPeriod = std::chrono::minutes(30);

class Resolver {
 public:
  explicit Resolver(base::Chan<std::string>& queue, LookupFunc lookup = SystemLookup,
                    base::Clock& clock = base::DefaultClock());
  ~Resolver() { Stop(); }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Flushes and starts the two tasks. Once only.
  void Start();
  // Ends both tasks and waits for them; a lookup under way finishes first.
  void Stop();

  // Trims the name and lower-cases it (the cache key), then answers from the
  // cache: (kResolved, address), (kUnresolvable, none) or (kResolvePending,
  // none), offering an unknown name to the queue.
  std::pair<ResolveStatus, Address> Resolve(std::string_view name);
  // The same with the address's text ("" when none).
  std::pair<ResolveStatus, std::string> ResolveStr(std::string_view name);

  // Empties the cache.
  void Flush();

 private:
  struct Entry {
    ResolveStatus status = kResolvePending;
    Address addr;
  };

  void runLookups();
  void runFlushes();
  void lookup(const std::string& name);

  base::Chan<std::string>& queue_;
  const LookupFunc lookup_;
  base::Clock& clock_;

  std::mutex mu_;  // guards cache_
  std::map<std::string, Entry, std::less<>> cache_;

  base::Signal stop_;
  base::Task lookups_;
  base::Task flushes_;
};

// The process-wide resolver, on the process's resolver queue
// (globals::ResolverQueue) and the system resolver; made on first use. Its
// tasks run from StartResolver until the process ends.
Resolver& ProcessResolver();
// Flushes and starts the process-wide resolver; later calls do nothing.
// Names offered before it are looked up once it runs.
void StartResolver();
// Resolve and ResolveStr of the process-wide resolver.
std::pair<ResolveStatus, Address> Resolve(std::string_view name);
std::pair<ResolveStatus, std::string> ResolveStr(std::string_view name);
// For tests: ends the process-wide resolver's tasks (it cannot start again).
void StopResolverForTest();

}  // namespace zq::agents::common
