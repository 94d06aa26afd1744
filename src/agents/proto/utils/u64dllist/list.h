// A circular doubly linked list of 64-bit values in preallocated arrays,
// addressed by 32-bit slot indices (the list of basic_list.h over uint64_t).
//
//   auto l = List::New(3);
//   IdxType i = l.PushBack(10);
//   l.MoveToFront(i);
//
// No locking: a list belongs to one task, or its owner guards it.
#pragma once

#include <cstdint>

#include "agents/proto/utils/u64dllist/basic_list.h"

namespace zq::agents::proto::utils::u64dllist {

using ElemType = uint64_t;
using List = BasicList<ElemType>;
using ForceResult = BasicForceResult<ElemType>;

}  // namespace zq::agents::proto::utils::u64dllist
