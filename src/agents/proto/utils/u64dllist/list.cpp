#include "agents/proto/utils/u64dllist/list.h"

#include "base/errors.h"

namespace zq::agents::proto::utils::u64dllist {

List List::New(IdxType capacity) {
  // kNoIdx cannot be a node's index, so at most kNoIdx nodes.
  if (capacity == 0 || capacity == kNoIdx) base::Fail("invalid list capacity");
  return List(capacity);
}

List::List(IdxType capacity)
    : node_(new Node[capacity]), freelist_(new IdxType[capacity]), capacity_(capacity) {
  Init();
}

List::List(List&& o) noexcept
    : node_(std::move(o.node_)),
      freelist_(std::move(o.freelist_)),
      firstIdx_(o.firstIdx_),
      length_(o.length_),
      capacity_(o.capacity_) {
  o.firstIdx_ = kNoIdx;
  o.length_ = 0;
  o.capacity_ = 0;
}

List& List::operator=(List&& o) noexcept {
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

void List::Init() {
  for (IdxType k = 0; k < capacity_; ++k) {
    freelist_[k] = k;
    node_[k] = Node{0, kNoIdx, kNoIdx};
  }
  firstIdx_ = kNoIdx;
  length_ = 0;
}

void List::CheckOnList(IdxType i, const char* message) const {
  if (!OnList(i)) base::Fail(message);
}

IdxType List::Back() const { return length_ == 0 ? kNoIdx : node_[firstIdx_].prev; }

void List::LinkAtBack(IdxType i) {
  IdxType back = node_[firstIdx_].prev;
  node_[i].prev = back;
  node_[i].next = firstIdx_;
  node_[back].next = i;
  node_[firstIdx_].prev = i;
}

void List::Unlink(IdxType i) {
  Node& n = node_[i];
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
}

IdxType List::PushBack(ElemType v) {
  if (length_ == capacity_) base::Fail("PushBack on full list");
  IdxType i = freelist_[length_];
  node_[i].val = v;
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

IdxType List::PushFront(ElemType v) {
  if (length_ == capacity_) base::Fail("PushFront on full list");
  IdxType i = PushBack(v);
  firstIdx_ = i;
  return i;
}

ForceResult List::ForceBack(ElemType v) {
  if (!IsFull()) return {PushBack(v), kNoIdx, 0};
  IdxType evicted = firstIdx_;
  ElemType val = Remove(evicted);
  return {PushBack(v), evicted, val};
}

ForceResult List::ForceFront(ElemType v) {
  if (!IsFull()) return {PushFront(v), kNoIdx, 0};
  IdxType evicted = Back();
  ElemType val = Remove(evicted);
  return {PushFront(v), evicted, val};
}

void List::MoveToBack(IdxType i) {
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

void List::MoveToFront(IdxType i) {
  CheckOnList(i, "MoveToFront with invalid idx");
  if (i == firstIdx_) return;
  Unlink(i);
  LinkAtBack(i);
  firstIdx_ = i;
}

IdxType List::Next(IdxType i) const {
  if (i == kNoIdx) return kNoIdx;
  if (i >= capacity_) base::Fail("Next with invalid idx");
  IdxType next = node_[i].next;
  if (next == kNoIdx || next == firstIdx_) return kNoIdx;
  return next;
}

IdxType List::Prev(IdxType i) const {
  if (i == kNoIdx) return kNoIdx;
  if (i >= capacity_) base::Fail("Prev with invalid idx");
  if (i == firstIdx_ || node_[i].next == kNoIdx) return kNoIdx;
  return node_[i].prev;
}

ElemType List::Get(IdxType i) const {
  CheckOnList(i, "Get with invalid idx");
  return node_[i].val;
}

ElemType List::Remove(IdxType i) {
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

std::vector<ElemType> List::GetAllElements() const {
  // Checked before anything is built, so that a failure changes nothing.
  for (IdxType k = 0, i = firstIdx_; k < length_; ++k, i = node_[i].next) {
    if (node_[i].prev >= capacity_ || node_[i].next >= capacity_) base::Fail("GetAllElements with free idx");
  }
  std::vector<ElemType> out;
  out.reserve(size_t{length_} * 2);
  for (IdxType k = 0, i = firstIdx_; k < length_; ++k, i = node_[i].next) out.push_back(node_[i].val);
  for (IdxType k = 0, i = Back(); k < length_; ++k, i = node_[i].prev) out.push_back(node_[i].val);
  return out;
}

}  // namespace zq::agents::proto::utils::u64dllist
