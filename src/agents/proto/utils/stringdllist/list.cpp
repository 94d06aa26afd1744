/*
 * Instantiates the list for strings, inside the template's own namespace.
 */
#include "agents/proto/utils/stringdllist/list.h"

namespace zq::agents::proto::utils::u64dllist {

template class BasicList<std::string>;

}  // namespace zq::agents::proto::utils::u64dllist
