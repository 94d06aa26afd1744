// A least-recently-used set of 64-bit values with a fixed capacity.
//
// The values are ordered in a u64dllist::List (least recently used at the
// front) and found through an open-addressing index sized for the capacity
// at construction; nothing allocates after New, and every operation but
// String takes constant time on average.
//
//   auto known = Lru::New(10000);
//   auto [evicted, status] = known.Push(digestId);
//   if (status == PushStatus::PushEvicted) { ...evicted fell out... }
//
// Any value is valid, 0 included. No locking: a set belongs to one task, or
// its owner guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agents/proto/utils/u64dllist/list.h"

namespace zq::agents::proto::utils::u64lru {

using u64dllist::ElemType;
using u64dllist::IdxType;

enum class PushStatus : uint8_t {
  PushAdded = 0,      // new, added, nothing evicted
  PushRefreshed = 1,  // present, now the most recently used
  PushEvicted = 2,    // new, added; the least recently used value was evicted
};

struct PushResult {
  ElemType evicted = 0;  // the evicted value with PushEvicted, else 0
  PushStatus status = PushStatus::PushAdded;
  bool operator==(const PushResult&) const = default;
};

class Lru {
 public:
  // An empty set; capacity 0 fails with "invalid list capacity".
  static Lru New(IdxType capacity);

  Lru(Lru&&) noexcept;
  Lru& operator=(Lru&&) noexcept;
  Lru(const Lru&) = delete;
  Lru& operator=(const Lru&) = delete;

  // Empties the set; the capacity stays.
  void Init();

  int64_t Cap() const { return list_.Cap(); }
  int64_t Len() const { return list_.Len(); }

  // Whether v is in the set; no refresh.
  bool Exists(ElemType v) const;
  // Makes v the most recently used; false when absent.
  bool Refresh(ElemType v);
  // Adds v or refreshes it; a full set evicts its least recently used value.
  PushResult Push(ElemType v);
  // Removes v; false when absent.
  bool Evict(ElemType v);

  // The values from the most to the least recently used, decimal, single
  // blanks between them; "" when empty.
  std::string String() const;

 private:
  explicit Lru(IdxType capacity);

  // The index slot that holds v's node, or the empty slot where it would go.
  size_t Probe(ElemType v) const;
  size_t Home(ElemType v) const;
  void EraseSlot(size_t slot);

  u64dllist::List list_;
  // Node indices by value; kNoIdx marks an empty slot. The value of a slot
  // is read from its node, so the index holds exactly the listed values.
  // Linear probing, at most half full, deletion by backward shift.
  std::unique_ptr<IdxType[]> index_;
  size_t mask_ = 0;
};

}  // namespace zq::agents::proto::utils::u64lru
