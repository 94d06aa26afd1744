/*
 * Answers address questions from a map under `mu_` and leaves the slow work to a background task.
 * `Resolve` trims and lower-cases the name, and on a miss sends it to the queue and stores a
 * pending entry; `runLookups` takes the name off, and `lookup` writes the outcome over that entry.
 * `runFlushes` empties the map on a timer through the same mutex. A resolver starts once, and not
 * after `Stop`.
 */
#include "agents/common/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "agents/globals/globals.h"
#include "base/text.h"

namespace zq::agents::common {

namespace {

// An IPv4-mapped IPv6 address in its 4-byte form; anything else unchanged.
Address Shorten(Address a) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.size() == 16 && std::memcmp(a.data(), kMapped, sizeof kMapped) == 0) return Address(a.begin() + 12, a.end());
  return a;
}

// inet_pton returns 1 only for text it accepts as an address, so a host name falls through both
// attempts to nullopt. Both structs hold the address in network order, so the bytes can be copied
// as they stand.
std::optional<Address> ParseLiteral(const std::string& name) {
  in_addr v4;
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v4);
    return Address(b, b + 4);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v6);
    return Shorten(Address(b, b + 16));
  }
  return std::nullopt;
}

}  // namespace

std::string AddressText(const Address& addr) {
  char buf[INET6_ADDRSTRLEN];
  if (addr.size() == 4) return inet_ntop(AF_INET, addr.data(), buf, sizeof buf) ? buf : "";
  if (addr.size() == 16) return inet_ntop(AF_INET6, addr.data(), buf, sizeof buf) ? buf : "";
  return "";
}

base::Result<std::vector<Address>> SystemLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Error(base::Sprintf("lookup %s: %s", name, gai_strerror(rc)));
  std::vector<Address> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
      out.emplace_back(b, b + 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      out.emplace_back(b, b + 16);
    }
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Error(base::Sprintf("lookup %s: no such host", name));
  return out;
}

Resolver::Resolver(base::Chan<std::string>& queue, LookupFunc lookup, base::Clock& clock)
    : queue_(queue), lookup_(std::move(lookup)), clock_(clock) {}

void Resolver::Start() {
  base::Check(!lookups_.joinable() && !stop_.Fired(), "resolver started twice");
  Flush();
  lookups_ = base::Spawn("resolver", [this] { runLookups(); });
  flushes_ = base::Spawn("resolverFlush", [this] { runFlushes(); });
}

void Resolver::Stop() {
  stop_.Fire();
  lookups_.Join();
  flushes_.Join();
}

void Resolver::Flush() {
  // Declared outside the locked block so that the old entries are freed after `mu_` is released,
  // and callers of `Resolve` wait only for the swap.
  std::map<std::string, Entry, std::less<>> old;
  {
    std::lock_guard<std::mutex> l(mu_);
    old.swap(cache_);
  }
}

void Resolver::runFlushes() {
  while (!stop_.WaitFor(kResolverFlushPeriod, clock_)) Flush();
}

void Resolver::runLookups() {
  base::Select sel;
  std::optional<std::string> name;
  const int kName = sel.AddReceive(queue_, &name);
  sel.AddSignal(stop_);
  for (;;) {
    if (sel.Wait() != kName || !name) return;  // stopped, or the queue closed
    lookup(*name);
  }
}

void Resolver::lookup(const std::string& name) {
  Entry e;
  if (std::optional<Address> literal = ParseLiteral(name)) {
    e.status = kResolved;
    e.addr = std::move(*literal);
  } else {
    // `mu_` is not held here, so a slow lookup does not hold up `Resolve`.
    base::Result<std::vector<Address>> r = lookup_(name);
    if (!r.ok() || r->empty()) {
      e.status = kUnresolvable;
    } else {
      e.status = kResolved;
      e.addr = Shorten(r->front());
      for (Address& a : *r) {
        Address s = Shorten(a);
        if (s.size() == 4) {
          e.addr = std::move(s);
          break;
        }
      }
    }
  }
  // Into whichever cache is current now: a flush during the lookup does not
  // lose the answer.
  std::lock_guard<std::mutex> l(mu_);
  cache_[name] = std::move(e);
}

std::pair<ResolveStatus, Address> Resolver::Resolve(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return {kUnresolvable, {}};
  std::string key = base::ToLower(trimmed);
  // Held from the search to the insert, so two callers missing the same name at once cannot both
  // offer it.
  std::lock_guard<std::mutex> l(mu_);
  auto it = cache_.find(key);
  if (it != cache_.end()) return {it->second.status, it->second.addr};
  // The queue is never closed in the agent; a closed one just takes nothing.
  std::string offered = key;
  // The pending entry is stored only when the queue took the name. Stored after a refused send, it
  // would answer pending until the next flush with no lookup coming.
  if (!queue_.closed() && queue_.TrySend(std::move(offered))) cache_.emplace(std::move(key), Entry{});
  return {kResolvePending, {}};
}

std::pair<ResolveStatus, std::string> Resolver::ResolveStr(std::string_view name) {
  auto [status, addr] = Resolve(name);
  return {status, AddressText(addr)};
}

Resolver& ProcessResolver() {
  // Never destroyed: its tasks run until the process ends.
  static Resolver* r = new Resolver(globals::ResolverQueue());
  return *r;
}

void StartResolver() {
  // `Start` fails its check on a second call, so repeat calls must stop here.
  static std::once_flag once;
  std::call_once(once, [] { ProcessResolver().Start(); });
}

std::pair<ResolveStatus, Address> Resolve(std::string_view name) { return ProcessResolver().Resolve(name); }

std::pair<ResolveStatus, std::string> ResolveStr(std::string_view name) { return ProcessResolver().ResolveStr(name); }

void StopResolverForTest() { ProcessResolver().Stop(); }

}  // namespace zq::agents::common
