// Logging a failing loop with exponential back-off.
//
//   auto el = explogger::NewExpLogger("CW/GetLogEvents:", 10,
//       [](const std::string& prefix, const base::Error& err) { log::Warnln(prefix, err); });
//   ...
//   if (!el->VerifyNoError(clock.Now(), err)) continue;
//
// After a success the first failure is logged at once; while the loop keeps
// failing the next ones are logged no earlier than 2, 4, 8, ... seconds after
// the previous logged one, up to 2^maxFailCount seconds apart. Failures in
// between are only counted. One instance belongs to one task; no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/errors.h"

namespace zq::agents::sys::explogger {

class ExpLogger {
 public:
  virtual ~ExpLogger() = default;
  // Counts the failure and logs it when due.
  virtual void Error(base::WallTime now, const base::Error& err) = 0;
  // True when exactly one failure was ever reported and it was logged.
  virtual bool IsFirstError() const = 0;
  // Ends the back-off; the count of all failures stays.
  virtual void Reset() = 0;
  // With an error: Error and false; without: Reset and true.
  virtual bool VerifyNoError(base::WallTime now, const base::Error& err) = 0;
  // Not ok: Error with "operation failed." and false; ok: Reset and true.
  virtual bool VerifySuccess(base::WallTime now, bool ok) = 0;
};

// Called with the prefix and the error (the agent passes log::Warnln).
using LogFunc = std::function<void(const std::string& prefix, const base::Error& err)>;

class expLoggerState final : public ExpLogger {
 public:
  expLoggerState(std::string logPrefix, int maxFailCount, LogFunc logger)
      : maxFailCount_(maxFailCount), logger_(std::move(logger)), logPrefix_(std::move(logPrefix)) {}

  void Error(base::WallTime now, const base::Error& err) override;
  bool IsFirstError() const override { return totalFailCount_ == 1 && failCount_ == 1; }
  void Reset() override;
  bool VerifyNoError(base::WallTime now, const base::Error& err) override;
  bool VerifySuccess(base::WallTime now, bool ok) override;

  uint64_t totalFailCount() const { return totalFailCount_; }

 private:
  const int maxFailCount_;
  int failCount_ = 0;
  uint64_t totalFailCount_ = 0;
  base::WallTime tsNextErrorLog_{};  // the epoch when not failing
  const LogFunc logger_;
  const std::string logPrefix_;
};

std::unique_ptr<ExpLogger> NewExpLogger(std::string logPrefix, int maxFailCount, LogFunc logger);

}  // namespace zq::agents::sys::explogger
