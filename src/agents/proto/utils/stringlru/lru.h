// A least-recently-used set of strings with a fixed capacity: the order in a
// stringdllist::List (least recently used at the front) and a map from each
// member to its slot. The slow-log parser keeps the connections whose
// database it remembers in one of these.
//
//   Lru known(stringdllist::List::New(32000));
//   auto [evicted, status] = known.Push(connectionId);
//   if (status == PushStatus::PushEvicted) databases.erase(evicted);
//
// Every operation but Init takes constant time on average; only the map's
// entries allocate. No locking: a set belongs to one task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agents/proto/utils/stringdllist/list.h"

namespace zq::agents::proto::utils::stringlru {

using ElemType = std::string;
using stringdllist::IdxType;

enum class PushStatus : uint8_t {
  PushAdded = 0,      // new, added, nothing evicted
  PushRefreshed = 1,  // present, now the most recently used
  PushEvicted = 2,    // new, added; the least recently used member was evicted
};

struct PushResult {
  ElemType evicted;  // the evicted member with PushEvicted, else empty
  PushStatus status = PushStatus::PushAdded;
  bool operator==(const PushResult&) const = default;
};

class Lru {
 public:
  // An empty set over `list` (which it owns from now on; emptied here).
  explicit Lru(stringdllist::List list);
  Lru(Lru&&) noexcept = default;
  Lru& operator=(Lru&&) noexcept = default;
  Lru(const Lru&) = delete;
  Lru& operator=(const Lru&) = delete;

  // Empties the set; the capacity stays.
  void Init();

  int64_t Cap() const { return list_.Cap(); }
  int64_t Len() const { return list_.Len(); }

  // Whether v is a member; the order is not touched.
  bool Exists(std::string_view v) const;
  // Makes v the most recently used; false when absent.
  bool Refresh(std::string_view v);
  // Adds v or refreshes it; a full set evicts its least recently used member.
  PushResult Push(std::string_view v);
  // Removes v; false when absent.
  bool Evict(std::string_view v);

  // The members from the least to the most recently used.
  std::vector<ElemType> Members() const;

 private:
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  stringdllist::List list_;
  std::unordered_map<ElemType, IdxType, hash, std::equal_to<>> known_;
};

}  // namespace zq::agents::proto::utils::stringlru
