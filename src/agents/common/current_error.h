// Logging a failure that repeats every tick only when it changes.
//
//   common::currentError cerr = common::ErrLogger("getMutexMetrics:", 0s, true);
//   ...
//   if (cerr.Update(err)) RaiseEvent(err);  // true once per distinct failure
//
// A failure is identified by its code: the code given with GetCodedError,
// else the error's full text, so texts that differ only in a number are
// distinct failures unless coded. A new failure is written as a warning; a
// repeat is written again as a warning only once `interval` has passed since
// the last one (interval 0: never, only at debug level). A success forgets
// the failure unless the tracker is sticky. The message is always the error's
// text, after the prefix.
//
// One tracker belongs to one task; it has no lock.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/errors.h"

namespace zq::agents::common {

// An error with a code naming its kind independently of its wording.
class simpleCodedError {
 public:
  simpleCodedError() = default;
  simpleCodedError(base::Error err, std::string code) : err_(std::move(err)), code_(std::move(code)) {}

  const base::Error& error() const { return err_; }
  std::string Code() const { return code_; }
  bool ok() const { return err_.ok(); }
  std::string String() const { return err_.String(); }

 private:
  base::Error err_;
  std::string code_;
};

// None for a success, else the error with the code.
simpleCodedError GetCodedError(const base::Error& err, std::string code);

struct currentError {
  // Put before every message; ErrLogger ends a non-empty one with a blank.
  std::string prefix{};
  // 0: a repeated failure is never written again as a warning.
  base::Duration interval{0};
  // A success does not forget the last failure.
  bool sticky = false;
  // Measures the interval (monotonic time); null means the default clock.
  base::Clock* clock = nullptr;

  // The code of the failure last seen, empty when none.
  std::string lastErrCode{};
  // When the last warning for the current code was written.
  base::MonoTime lastLog{};

  // Logs the failure as described above; true when it is new.
  bool Update(const base::Error& err);
  bool Update(const simpleCodedError& err);

  // Takes the failure as already reported: records its code (and now as the
  // time of the last warning) without logging.
  void Set(const base::Error& err);
  void Set(const simpleCodedError& err);

 private:
  bool update(const base::Error& err, const std::string& code);
  void set(const std::string& code);
  base::MonoTime now() const;
};

currentError ErrLogger(std::string prefix, base::Duration interval, bool sticky);

}  // namespace zq::agents::common
