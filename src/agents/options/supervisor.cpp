/*
 * Turns one environment variable into a yes or no; the only state kept is whether the answer was
 * logged.
 */
#include "agents/options/supervisor.h"

#include <atomic>
#include <cstdlib>

#include "log/log.h"

namespace zq::agents::options {

bool IsSupervisorChild() {
  static std::atomic<bool> logged{false};
  const char* v = std::getenv("__ZQ_SUPERVISOR");
  const bool child = v != nullptr && *v != '\0';
  // exchange returns the old value, so of several threads racing here just one logs.
  if (!logged.exchange(true)) log::Debugf("IsSupervisorChild %v", child);
  return child;
}

}  // namespace zq::agents::options
