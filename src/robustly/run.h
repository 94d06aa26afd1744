// The crash-restart runner: runs a task function again whenever it fails
// with an unhandled failure, unless failures come too fast for too long.
//
//   robustly::Run([&] { link.Serve(); });                       // defaults
//   robustly::Run(fn, robustly::RunOptions{.RateLimit = 2, .PrintStack = true});
//
// Run returns the number of crashes survived once the function returns
// normally. When the crash rate (a moving average of crashes per second)
// stays above `RateLimit` for `Timeout`, measured from the first crash that
// found it above, Run gives up: it raises the internal failure "giving up
// after %d errors at %.2f/sec since %s", which ends the process with status
// 2 on a task started with base::Spawn.
//
// Run works on the calling task's thread and touches nothing shared; time
// comes from the default clock.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"

namespace zq::robustly {

struct RunOptions {
  // Crashes per second above which the task fails too fast (0: 1).
  double RateLimit = 0;
  // How long the rate may stay above the limit; also the age of the rate's
  // average (0: 1 second).
  base::Duration Timeout{0};
  // Pause before each restart.
  base::Duration RetryDelay{0};
  // Log the failure and its stack at each crash.
  bool PrintStack = false;
  // Where that goes; none: standard error after the date and time.
  std::function<void(const std::string& text)> Logger;
};

// Runs `f` until it returns normally; see above. Without options the
// defaults apply and nothing is logged.
int Run(const std::function<void()>& f, std::optional<RunOptions> options = std::nullopt);

}  // namespace zq::robustly
