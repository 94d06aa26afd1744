// The process-wide note of when the monitored database last answered.
//
// Tasks that just had a good answer from the server record a checkpoint;
// tasks whose work is pointless while the server is unreachable ask first:
//
//   dbstatus::SetCheckPoint();                // after a successful poll
//   if (!dbstatus::IsAlive()) return;         // skip while the server is quiet
//
// The database counts as alive for 15 seconds after the last checkpoint,
// measured on the monotonic clock, so wall-clock steps do not matter. Both
// operations are safe from any thread; a checkpoint set by one task is seen
// by every later IsAlive.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "base/clock.h"

namespace zq::agents::dbstatus {

// How long after a checkpoint the database still counts as alive.
inline constexpr std::chrono::seconds kAliveWindow{15};

// One checkpoint. The process-wide functions below use one of these; tests
// make their own with a fake clock.
class Checkpoint {
 public:
  // nullptr: base::DefaultClock(), looked up at each call.
  explicit Checkpoint(base::Clock* clock = nullptr) : clock_(clock) {}
  Checkpoint(const Checkpoint&) = delete;
  Checkpoint& operator=(const Checkpoint&) = delete;

  void SetCheckPoint();
  // True while less than the alive window has passed since the last
  // checkpoint; false before the first.
  bool IsAlive();

 private:
  base::Clock& clock() { return clock_ ? *clock_ : base::DefaultClock(); }

  base::Clock* const clock_;
  std::mutex mu_;
  std::optional<base::MonoTime> checkpoint_;  // empty: none yet
};

// The process-wide checkpoint, by the default clock.
void SetCheckPoint();
bool IsAlive();

}  // namespace zq::agents::dbstatus
