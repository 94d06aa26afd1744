/*
 * Keeps the list and the map holding the same strings: adding or dropping a member changes both,
 * while a refresh only moves its node, whose slot index stays valid in the map.
 */
#include "agents/proto/utils/stringlru/lru.h"

namespace zq::agents::proto::utils::stringlru {

Lru::Lru(stringdllist::List list) : list_(std::move(list)) { Init(); }

void Lru::Init() {
  list_.Init();
  known_ = {};
  // Room for a full set up front, so that pushes up to the capacity do not rehash the map.
  known_.reserve(list_.Cap());
}

bool Lru::Exists(std::string_view v) const { return known_.find(v) != known_.end(); }

bool Lru::Refresh(std::string_view v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  list_.MoveToBack(it->second);
  return true;
}

PushResult Lru::Push(std::string_view v) {
  if (auto it = known_.find(v); it != known_.end()) {
    list_.MoveToBack(it->second);
    return {{}, PushStatus::PushRefreshed};
  }
  auto forced = list_.ForceBack(std::string(v));
  PushResult result{{}, PushStatus::PushAdded};
  if (forced.evictedIdx != stringdllist::kNoIdx) {
    // The new string reuses the evicted slot, so a leftover entry would lead to the wrong string.
    // Erase before the move below, which empties the key.
    known_.erase(forced.evictedVal);
    result = {std::move(forced.evictedVal), PushStatus::PushEvicted};
  }
  known_.emplace(std::string(v), forced.idx);
  return result;
}

bool Lru::Evict(std::string_view v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  // Copied out first, because erasing the entry invalidates the iterator.
  IdxType i = it->second;
  known_.erase(it);
  list_.Remove(i);
  return true;
}

std::vector<ElemType> Lru::Members() const {
  std::vector<ElemType> out;
  for (IdxType i = list_.Front(); i != stringdllist::kNoIdx; i = list_.Next(i)) out.push_back(list_.Get(i));
  return out;
}

}  // namespace zq::agents::proto::utils::stringlru
