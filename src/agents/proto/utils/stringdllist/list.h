// A circular doubly linked list of strings in preallocated arrays, addressed
// by 32-bit slot indices (the list of u64dllist/basic_list.h over strings):
// the order behind stringlru.
//
//   auto l = List::New(3);
//   IdxType i = l.PushBack("conn-7");
//   l.MoveToBack(i);
//   std::vector<std::string> all = l.GetAllElements();  // front to back, then back to front
//
// The slots and the free stack are allocated once by New; a freed slot keeps
// its string until it is reused. No locking: a list belongs to one task.
#pragma once

#include <string>

#include "agents/proto/utils/u64dllist/basic_list.h"

namespace zq::agents::proto::utils::stringdllist {

using ElemType = std::string;
using IdxType = u64dllist::IdxType;
using u64dllist::kNoIdx;
using List = u64dllist::BasicList<ElemType>;
using ForceResult = u64dllist::BasicForceResult<ElemType>;

}  // namespace zq::agents::proto::utils::stringdllist
