// The fixed-capacity circular doubly linked list behind u64dllist and
// stringdllist: values of one type in preallocated arrays, addressed by
// 32-bit slot indices.
//
// All memory for the nodes is taken by New; pushing and removing never
// allocate nodes, and every operation but GetAllElements takes constant
// time. A node's index is the handle callers keep: it stays valid, with its
// value, while the node is on the list. Freed nodes are reused
// last-freed-first; a freed node keeps its old value until it is reused.
//
// Misuse (an index outside the list, a free node, a push onto a full list)
// raises an internal failure and changes nothing. No locking: a list belongs
// to one task, or its owner guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace zq::agents::proto::utils::u64dllist {

using IdxType = uint32_t;

// No node: returned where there is no index to give, and the `next` of a free node.
inline constexpr IdxType kNoIdx = 0xFFFFFFFF;

template <class Elem>
struct BasicForceResult {
  IdxType idx = kNoIdx;         // the new node
  IdxType evictedIdx = kNoIdx;  // the node removed to make room, or kNoIdx
  Elem evictedVal{};            // its value, or the empty value
  bool operator==(const BasicForceResult&) const = default;
};

template <class Elem>
class BasicList {
 public:
  using ForceResult = BasicForceResult<Elem>;

  // A list of `capacity` free nodes. Capacity 0 (and the reserved index
  // value itself) fails with "invalid list capacity".
  static BasicList New(IdxType capacity);

  // A moved-from list has capacity 0: every push or index fails.
  BasicList(BasicList&& o) noexcept;
  BasicList& operator=(BasicList&& o) noexcept;
  BasicList(const BasicList&) = delete;
  BasicList& operator=(const BasicList&) = delete;

  // Empties the list: every node free, the free list in index order.
  void Init();

  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }
  int64_t SpaceLeft() const { return int64_t{capacity_} - int64_t{length_}; }
  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }

  // Stores v in the next free node, links it at the back and returns its
  // index. The list must not be full.
  IdxType PushBack(Elem v);
  // PushBack, then the new node becomes the front.
  IdxType PushFront(Elem v);
  // PushBack; when full, the front node is removed first and its index,
  // which the new node reuses, and value are returned.
  ForceResult ForceBack(Elem v);
  // PushFront; when full, the back node is removed first.
  ForceResult ForceFront(Elem v);

  // Node i (on the list) becomes the back / the front.
  void MoveToBack(IdxType i);
  void MoveToFront(IdxType i);

  IdxType Front() const { return firstIdx_; }
  IdxType Back() const;
  // kNoIdx for kNoIdx, at the back (Next) or the front (Prev), and for a free node.
  IdxType Next(IdxType i) const;
  IdxType Prev(IdxType i) const;

  // The value of node i; "Get with invalid idx" when it is free.
  const Elem& Get(IdxType i) const;
  // Unlinks node i and returns its value; "Remove and item not present"
  // when the list is empty or the node is free.
  Elem Remove(IdxType i);

  // The values front to back, then back to front (2 x Len values).
  std::vector<Elem> GetAllElements() const;

 private:
  struct Node {
    Elem val;
    IdxType prev;
    IdxType next;
  };

  explicit BasicList(IdxType capacity);
  bool OnList(IdxType i) const { return i < capacity_ && node_[i].next != kNoIdx; }
  void CheckOnList(IdxType i, const char* message) const;
  void Unlink(IdxType i);
  // Links node i between the back and the front (i becomes the back).
  void LinkAtBack(IdxType i);

  std::unique_ptr<Node[]> node_;
  std::unique_ptr<IdxType[]> freelist_;
  IdxType firstIdx_ = kNoIdx;
  IdxType length_ = 0;
  IdxType capacity_ = 0;
};

template <class Elem>
inline BasicList<Elem> BasicList<Elem>::New(IdxType capacity) {
  // kNoIdx cannot be a node's index, so at most kNoIdx nodes.
  if (capacity == 0 || capacity == kNoIdx) base::Fail("invalid list capacity");
  return BasicList(capacity);
}

template <class Elem>
inline BasicList<Elem>::BasicList(IdxType capacity)
    : node_(new Node[capacity]()), freelist_(new IdxType[capacity]), capacity_(capacity) {
  Init();
}

template <class Elem>
inline BasicList<Elem>::BasicList(BasicList&& o) noexcept
    : node_(std::move(o.node_)),
      freelist_(std::move(o.freelist_)),
      firstIdx_(o.firstIdx_),
      length_(o.length_),
      capacity_(o.capacity_) {
  o.firstIdx_ = kNoIdx;
  o.length_ = 0;
  o.capacity_ = 0;
}

template <class Elem>
inline BasicList<Elem>& BasicList<Elem>::operator=(BasicList&& o) noexcept {
  if (this != &o) {
    node_ = std::move(o.node_);
    freelist_ = std::move(o.freelist_);
    firstIdx_ = o.firstIdx_;
    length_ = o.length_;
    capacity_ = o.capacity_;
    o.firstIdx_ = kNoIdx;
    o.length_ = 0;
    o.capacity_ = 0;
  }
  return *this;
}

template <class Elem>
inline void BasicList<Elem>::Init() {
  for (IdxType k = 0; k < capacity_; ++k) {
    freelist_[k] = k;
    node_[k].prev = kNoIdx;
    node_[k].next = kNoIdx;
  }
  firstIdx_ = kNoIdx;
  length_ = 0;
}

template <class Elem>
inline void BasicList<Elem>::CheckOnList(IdxType i, const char* message) const {
  if (!OnList(i)) base::Fail(message);
}

template <class Elem>
inline IdxType BasicList<Elem>::Back() const { return length_ == 0 ? kNoIdx : node_[firstIdx_].prev; }

template <class Elem>
inline void BasicList<Elem>::LinkAtBack(IdxType i) {
  IdxType back = node_[firstIdx_].prev;
  node_[i].prev = back;
  node_[i].next = firstIdx_;
  node_[back].next = i;
  node_[firstIdx_].prev = i;
}

template <class Elem>
inline void BasicList<Elem>::Unlink(IdxType i) {
  Node& n = node_[i];
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
}

template <class Elem>
inline IdxType BasicList<Elem>::PushBack(Elem v) {
  if (length_ == capacity_) base::Fail("PushBack on full list");
  IdxType i = freelist_[length_];
  node_[i].val = std::move(v);
  if (length_ == 0) {
    node_[i].prev = i;
    node_[i].next = i;
    firstIdx_ = i;
  } else {
    LinkAtBack(i);
  }
  ++length_;
  return i;
}

template <class Elem>
inline IdxType BasicList<Elem>::PushFront(Elem v) {
  if (length_ == capacity_) base::Fail("PushFront on full list");
  IdxType i = PushBack(std::move(v));
  firstIdx_ = i;
  return i;
}

template <class Elem>
inline auto BasicList<Elem>::ForceBack(Elem v) -> ForceResult {
  if (!IsFull()) return {PushBack(std::move(v)), kNoIdx, Elem{}};
  IdxType evicted = firstIdx_;
  Elem val = Remove(evicted);
  return {PushBack(std::move(v)), evicted, std::move(val)};
}

template <class Elem>
inline auto BasicList<Elem>::ForceFront(Elem v) -> ForceResult {
  if (!IsFull()) return {PushFront(std::move(v)), kNoIdx, Elem{}};
  IdxType evicted = Back();
  Elem val = Remove(evicted);
  return {PushFront(std::move(v)), evicted, std::move(val)};
}

template <class Elem>
inline void BasicList<Elem>::MoveToBack(IdxType i) {
  CheckOnList(i, "MoveToBack with invalid idx");
  if (i == Back()) return;
  if (i == firstIdx_) {
    // The circle just turns: the old front becomes the back.
    firstIdx_ = node_[i].next;
    return;
  }
  Unlink(i);
  LinkAtBack(i);
}

template <class Elem>
inline void BasicList<Elem>::MoveToFront(IdxType i) {
  CheckOnList(i, "MoveToFront with invalid idx");
  if (i == firstIdx_) return;
  Unlink(i);
  LinkAtBack(i);
  firstIdx_ = i;
}

template <class Elem>
inline IdxType BasicList<Elem>::Next(IdxType i) const {
  if (i == kNoIdx) return kNoIdx;
  if (i >= capacity_) base::Fail("Next with invalid idx");
  IdxType next = node_[i].next;
  if (next == kNoIdx || next == firstIdx_) return kNoIdx;
  return next;
}

template <class Elem>
inline IdxType BasicList<Elem>::Prev(IdxType i) const {
  if (i == kNoIdx) return kNoIdx;
  if (i >= capacity_) base::Fail("Prev with invalid idx");
  if (i == firstIdx_ || node_[i].next == kNoIdx) return kNoIdx;
  return node_[i].prev;
}

template <class Elem>
inline const Elem& BasicList<Elem>::Get(IdxType i) const {
  CheckOnList(i, "Get with invalid idx");
  return node_[i].val;
}

template <class Elem>
inline Elem BasicList<Elem>::Remove(IdxType i) {
  if (length_ == 0) base::Fail("Remove and item not present");
  CheckOnList(i, "Remove and item not present");
  --length_;
  freelist_[length_] = i;
  if (length_ == 0) {
    firstIdx_ = kNoIdx;
  } else {
    if (i == firstIdx_) firstIdx_ = node_[i].next;
    Unlink(i);
  }
  node_[i].next = kNoIdx;
  return node_[i].val;
}

template <class Elem>
inline std::vector<Elem> BasicList<Elem>::GetAllElements() const {
  // Checked before anything is built, so that a failure changes nothing.
  for (IdxType k = 0, i = firstIdx_; k < length_; ++k, i = node_[i].next) {
    if (node_[i].prev >= capacity_ || node_[i].next >= capacity_) base::Fail("GetAllElements with free idx");
  }
  std::vector<Elem> out;
  out.reserve(size_t{length_} * 2);
  for (IdxType k = 0, i = firstIdx_; k < length_; ++k, i = node_[i].next) out.push_back(node_[i].val);
  for (IdxType k = 0, i = Back(); k < length_; ++k, i = node_[i].prev) out.push_back(node_[i].val);
  return out;
}

}  // namespace zq::agents::proto::utils::u64dllist
