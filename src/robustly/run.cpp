/*
 * Calls a function until it returns normally and counts its failures. Each failure feeds one over
 * the time since the previous one into a moving average, which is compared with the limit. Run
 * then either gives up or logs, pauses and calls again; the failure that makes it give up is not
 * logged.
 */
#include "robustly/run.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>

#include "base/errors.h"
#include "base/stacktrace.h"
#include "base/text.h"
#include "base/time.h"
#include "ewma/ewma.h"

namespace zq::robustly {

namespace {

// The plain logger: "2006/01/02 15:04:05 " in local time, the text, a newline.
void PlainLog(base::Clock& clock, const std::string& text) {
  time_t secs = std::chrono::system_clock::to_time_t(clock.Now());
  struct tm tm {};
  localtime_r(&secs, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  // write may take only part of the line, and a signal may interrupt it. Other errors drop the
  // rest.
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The failure's text and the stack where it was raised (for failures that
// record it) or where it was caught.
void Describe(const std::exception_ptr& e, std::string* what, std::string* stack) {
  // InternalFailure brings the stack of its origin. For the others the throwing frames are already
  // unwound, so the stack is taken here.
  try {
    std::rethrow_exception(e);
  } catch (const base::InternalFailure& f) {
    *what = f.what();
    *stack = f.stack();
  } catch (const std::exception& x) {
    *what = x.what();
    *stack = base::CurrentStack(2);
  } catch (...) {
    *what = "unknown exception";
    *stack = base::CurrentStack(2);
  }
}

}  // namespace

int Run(const std::function<void()>& f, std::optional<RunOptions> options) {
  RunOptions o = options.value_or(RunOptions{});
  if (o.RateLimit == 0) o.RateLimit = 1;
  if (o.Timeout == base::Duration::zero()) o.Timeout = std::chrono::seconds(1);
  base::Clock& clock = base::DefaultClock();
  // Without options PrintStack is false, so the empty Logger is never called.
  if (options && !o.Logger) o.Logger = [&clock](const std::string& text) { PlainLog(clock, text); };

  const double age = std::chrono::duration<double>(o.Timeout).count();
  std::unique_ptr<ewma::MovingAverage> rate;
  // The tests rely on the difference: the variable average stays under the limit for the first ten
  // crashes, the simple one answers from the first. A timeout of 9 s gives the factor 2 / (1 + 9)
  // = 0.2.
  if (age == 30) {
    rate = std::make_unique<ewma::SimpleEWMA>();
  } else {
    rate = std::make_unique<ewma::VariableEWMA>(2 / (1 + age));
  }

  int crashes = 0;
  base::MonoTime last = clock.Monotonic();
  bool below = true;
  base::MonoTime since{};
  base::WallTime since_wall{};
  bool grace = true;
  for (;;) {
    std::exception_ptr failure;
    try {
      f();
      return crashes;
    } catch (...) {
      failure = std::current_exception();
    }
    ++crashes;
    base::MonoTime now = clock.Monotonic();
    double e = std::chrono::duration<double>(now - last).count();
    // Two crashes at the same clock reading have no rate; dividing by zero is avoided and the
    // earlier verdict stands.
    if (e > 0) {
      rate->Add(1 / e);
      if (rate->Value() > o.RateLimit) {
        if (below) {
          since = now;
          since_wall = clock.Now();
        }
        // At 20 crashes a second, first found above at 0.55 s with a 1 s timeout, grace ends with
        // the crash at 1.55 s, the 31st.
        grace = now < since + o.Timeout;
        below = false;
      } else {
        below = true;
      }
    }
    last = now;
    if (!below && !grace) {
      // Raised outside the try block, so it leaves Run instead of counting as another crash.
      base::Fail(base::Sprintf("giving up after %d errors at %.2f/sec since %s", crashes, rate->Value(),
                               base::FormatTime(since_wall)));
    }
    if (o.PrintStack) {
      std::string what, stack;
      Describe(failure, &what, &stack);
      o.Logger(base::Sprintf("[robustly] %v\n%s", what, stack));
    }
    // The pause counts towards the next gap, as last was taken before it: a 5 s delay keeps each
    // rate at 0.2 or less.
    if (o.RetryDelay > base::Duration::zero()) clock.SleepFor(o.RetryDelay);
  }
}

}  // namespace zq::robustly
