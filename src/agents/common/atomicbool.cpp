#include "agents/common/atomicbool.h"

namespace zq::agents::common {

std::unique_ptr<AtomicBool> NewAtomicBool(bool initial) { return std::make_unique<atomicBool>(initial); }

}  // namespace zq::agents::common
