// A circular doubly linked list of 64-bit values in preallocated arrays,
// addressed by 32-bit slot indices.
//
// All memory is taken by New; no operation allocates, and every operation
// but GetAllElements takes constant time. A node's index is the handle
// callers keep: it stays valid, with its value, while the node is on the
// list. Freed nodes are reused last-freed-first.
//
//   auto l = List::New(3);
//   IdxType i = l.PushBack(10);
//   l.MoveToFront(i);
//
// Misuse (an index outside the list, a free node, a push onto a full list)
// raises an internal failure and changes nothing. No locking: a list belongs
// to one task, or its owner guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace zq::agents::proto::utils::u64dllist {

using ElemType = uint64_t;
using IdxType = uint32_t;

// No node: returned where there is no index to give, and the `next` of a free node.
inline constexpr IdxType kNoIdx = 0xFFFFFFFF;

struct ForceResult {
  IdxType idx = kNoIdx;         // the new node
  IdxType evictedIdx = kNoIdx;  // the node removed to make room, or kNoIdx
  ElemType evictedVal = 0;      // its value, or 0
  bool operator==(const ForceResult&) const = default;
};

class List {
 public:
  // A list of `capacity` free nodes. Capacity 0 (and the reserved index
  // value itself) fails with "invalid list capacity".
  static List New(IdxType capacity);

  // A moved-from list has capacity 0: every push or index fails.
  List(List&& o) noexcept;
  List& operator=(List&& o) noexcept;
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  // Empties the list: every node free, the free list in index order.
  void Init();

  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }
  int64_t SpaceLeft() const { return int64_t{capacity_} - int64_t{length_}; }
  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }

  // Stores v in the next free node, links it at the back and returns its
  // index. The list must not be full.
  IdxType PushBack(ElemType v);
  // PushBack, then the new node becomes the front.
  IdxType PushFront(ElemType v);
  // PushBack; when full, the front node is removed first and its index,
  // which the new node reuses, and value are returned.
  ForceResult ForceBack(ElemType v);
  // PushFront; when full, the back node is removed first.
  ForceResult ForceFront(ElemType v);

  // Node i (on the list) becomes the back / the front.
  void MoveToBack(IdxType i);
  void MoveToFront(IdxType i);

  IdxType Front() const { return firstIdx_; }
  IdxType Back() const;
  // kNoIdx for kNoIdx, at the back (Next) or the front (Prev), and for a free node.
  IdxType Next(IdxType i) const;
  IdxType Prev(IdxType i) const;

  // The value of node i; "Get with invalid idx" when it is free.
  ElemType Get(IdxType i) const;
  // Unlinks node i and returns its value; "Remove and item not present"
  // when the list is empty or the node is free.
  ElemType Remove(IdxType i);

  // The values front to back, then back to front (2 x Len values).
  std::vector<ElemType> GetAllElements() const;

 private:
  struct Node {
    ElemType val;
    IdxType prev;
    IdxType next;
  };
  static_assert(sizeof(Node) == 16);

  explicit List(IdxType capacity);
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

}  // namespace zq::agents::proto::utils::u64dllist
