/*
 * Keeps the id in a function-local static, whose initialisation C++ makes thread-safe.
 */
#include "agents/common/placeholder.h"

#include "core/ident/ident.h"

namespace zq::agents::common {

uint64_t MalformedQueryID() {
  static const uint64_t id = core::ident::IDFromString("malformed query");
  return id;
}

}  // namespace zq::agents::common
