/*
 * Gates a stream of failures by a deadline: a failure past it is logged and moves it 2^n seconds
 * ahead, n growing by one with each logged failure up to the bound, while a success ends the
 * back-off.
 */
#include "agents/sys/explogger/explogger.h"

namespace zq::agents::sys::explogger {

void expLoggerState::Error(base::WallTime now, const base::Error& err) {
  ++totalFailCount_;
  // A failure exactly at the deadline is still withheld.
  if (now <= tsNextErrorLog_) return;
  // Raised before it is used: the first logged failure gives 2 s, the third 8 s, if the bound
  // allows.
  if (failCount_ < maxFailCount_) ++failCount_;
  // Beyond 2^32 s the deadline would leave the time range; no caller comes near.
  const int exp = failCount_ < 0 ? 0 : (failCount_ > 32 ? 32 : failCount_);
  tsNextErrorLog_ = now + std::chrono::seconds(int64_t{1} << exp);
  if (logger_) logger_(logPrefix_, err);
}

void expLoggerState::Reset() {
  if (failCount_ == 0) return;
  failCount_ = 0;
  tsNextErrorLog_ = base::WallTime{};
}

bool expLoggerState::VerifyNoError(base::WallTime now, const base::Error& err) {
  if (err) {
    Error(now, err);
    return false;
  }
  Reset();
  return true;
}

bool expLoggerState::VerifySuccess(base::WallTime now, bool ok) {
  if (!ok) {
    Error(now, base::Error("operation failed."));
    return false;
  }
  Reset();
  return true;
}

std::unique_ptr<ExpLogger> NewExpLogger(std::string logPrefix, int maxFailCount, LogFunc logger) {
  return std::make_unique<expLoggerState>(std::move(logPrefix), maxFailCount, std::move(logger));
}

}  // namespace zq::agents::sys::explogger
