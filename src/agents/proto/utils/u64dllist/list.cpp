/*
 * Instantiates the whole list template for 64-bit values.
 */
#include "agents/proto/utils/u64dllist/list.h"

namespace zq::agents::proto::utils::u64dllist {

template class BasicList<ElemType>;

}  // namespace zq::agents::proto::utils::u64dllist
