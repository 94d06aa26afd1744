/*
 * Keeps the monotonic time of the latest checkpoint under a mutex and compares its age with the
 * alive window; the free functions forward to one instance shared by the process.
 */
#include "agents/dbstatus/dbstatus.h"

namespace zq::agents::dbstatus {

void Checkpoint::SetCheckPoint() {
  std::lock_guard<std::mutex> lock(mu_);
  checkpoint_ = clock().Monotonic();
}

bool Checkpoint::IsAlive() {
  std::lock_guard<std::mutex> lock(mu_);
  // No checkpoint yet: an unbounded time ago.
  if (!checkpoint_) return false;
  auto elapsed = std::chrono::duration_cast<base::Duration>(clock().Monotonic() - *checkpoint_);
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Whole seconds and the nanosecond rest are converted apart, so 14.999999999 s stays below 15
  // and still counts as alive.
  double seconds = static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
  return static_cast<double>(kAliveWindow.count()) > seconds;
}

namespace {

Checkpoint& Process() {
  static Checkpoint* const checkpoint = new Checkpoint();  // never destroyed: tasks may outlive statics
  return *checkpoint;
}

}  // namespace

void SetCheckPoint() { Process().SetCheckPoint(); }
bool IsAlive() { return Process().IsAlive(); }

}  // namespace zq::agents::dbstatus
