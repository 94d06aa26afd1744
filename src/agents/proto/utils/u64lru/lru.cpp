#include "agents/proto/utils/u64lru/lru.h"

#include <charconv>

#include "base/errors.h"

namespace zq::agents::proto::utils::u64lru {

using u64dllist::kNoIdx;

namespace {

// splitmix64's finaliser: keys may be small or sequential counters.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

size_t IndexSize(IdxType capacity) {
  size_t size = 2;
  while (size < 2 * size_t{capacity}) size *= 2;
  return size;
}

}  // namespace

Lru Lru::New(IdxType capacity) { return Lru(capacity); }

Lru::Lru(IdxType capacity) : list_(u64dllist::List::New(capacity)) {
  size_t size = IndexSize(capacity);
  index_ = std::make_unique<IdxType[]>(size);
  mask_ = size - 1;
  Init();
}

Lru::Lru(Lru&& o) noexcept : list_(std::move(o.list_)), index_(std::move(o.index_)), mask_(o.mask_) { o.mask_ = 0; }

Lru& Lru::operator=(Lru&& o) noexcept {
  if (this != &o) {
    list_ = std::move(o.list_);
    index_ = std::move(o.index_);
    mask_ = o.mask_;
    o.mask_ = 0;
  }
  return *this;
}

void Lru::Init() {
  list_.Init();
  if (index_) std::fill(index_.get(), index_.get() + mask_ + 1, kNoIdx);
}

size_t Lru::Home(ElemType v) const { return Mix(v) & mask_; }

size_t Lru::Probe(ElemType v) const {
  size_t slot = Home(v);
  while (index_[slot] != kNoIdx && list_.Get(index_[slot]) != v) slot = (slot + 1) & mask_;
  return slot;
}

void Lru::EraseSlot(size_t hole) {
  // Pull later entries of the probe run back into the hole unless their home
  // lies cyclically within (hole, j]; no tombstones, so runs stay short.
  for (size_t j = (hole + 1) & mask_; index_[j] != kNoIdx; j = (j + 1) & mask_) {
    size_t home = Home(list_.Get(index_[j]));
    bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    index_[hole] = index_[j];
    hole = j;
  }
  index_[hole] = kNoIdx;
}

bool Lru::Exists(ElemType v) const { return index_ && index_[Probe(v)] != kNoIdx; }

bool Lru::Refresh(ElemType v) {
  if (!index_) return false;
  IdxType i = index_[Probe(v)];
  if (i == kNoIdx) return false;
  list_.MoveToBack(i);
  return true;
}

PushResult Lru::Push(ElemType v) {
  if (!index_) base::Fail("Push on a moved-from set");
  size_t slot = Probe(v);
  if (index_[slot] != kNoIdx) {
    list_.MoveToBack(index_[slot]);
    return {0, PushStatus::PushRefreshed};
  }
  PushResult result{0, PushStatus::PushAdded};
  if (list_.IsFull()) {
    // Unindex the front while its node still holds its value; ForceBack
    // then evicts that same node and reuses it for v.
    ElemType old = list_.Get(list_.Front());
    EraseSlot(Probe(old));
    result = {old, PushStatus::PushEvicted};
    slot = Probe(v);  // the shift may have moved the empty slot for v
  }
  index_[slot] = list_.ForceBack(v).idx;
  return result;
}

bool Lru::Evict(ElemType v) {
  if (!index_) return false;
  size_t slot = Probe(v);
  IdxType i = index_[slot];
  if (i == kNoIdx) return false;
  EraseSlot(slot);
  list_.Remove(i);
  return true;
}

std::string Lru::String() const {
  std::string out;
  char digits[24];
  for (IdxType i = list_.Back(); i != kNoIdx; i = list_.Prev(i)) {
    if (!out.empty()) out += ' ';
    auto r = std::to_chars(digits, digits + sizeof digits, list_.Get(i));
    out.append(digits, r.ptr);
  }
  return out;
}

}  // namespace zq::agents::proto::utils::u64lru
