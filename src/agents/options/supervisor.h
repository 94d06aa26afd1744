// Whether the agent runs as the child of a supervisor process, which it
// learns from the environment variable "__ZQ_SUPERVISOR" (set and not empty).
// A supervised agent takes no single-instance lock: its supervisor sees to
// that. Safe from any thread.
#pragma once

namespace zq::agents::options {

// Read afresh on every call; the first call of the process logs the answer
// at DEBUG.
bool IsSupervisorChild();

}  // namespace zq::agents::options
