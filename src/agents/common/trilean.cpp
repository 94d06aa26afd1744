/*
 * Names the stored byte; a value above 3, possible through the explicit constructor, gives
 * "invalid" instead of failing.
 */
#include "agents/common/trilean.h"

namespace zq::agents::common {

std::string Trilean::String() const {
  switch (v_) {
    case kUninitialized:
      return "uninitialized";
    case kUnknown:
      return "unknown";
    case kFalse:
      return "false";
    case kTrue:
      return "true";
    default:
      return "invalid";
  }
}

}  // namespace zq::agents::common
