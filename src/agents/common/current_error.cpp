/*
 * Decides whether a failure is new, repeated or over, and logs accordingly. Both Update overloads
 * reduce their error to a code and meet in update, which compares it with the stored one; both Set
 * overloads meet in set, which records without logging. A success is represented by an empty code.
 */
#include "agents/common/current_error.h"

#include "log/log.h"

namespace zq::agents::common {

namespace {

std::string CodeOf(const base::Error& err) { return err.ok() ? std::string() : err.text(); }

std::string CodeOf(const simpleCodedError& err) {
  if (err.ok()) return std::string();
  std::string code = err.Code();
  return code.empty() ? err.error().text() : code;
}

}  // namespace

simpleCodedError GetCodedError(const base::Error& err, std::string code) {
  if (err.ok()) return simpleCodedError();
  return simpleCodedError(err, std::move(code));
}

currentError ErrLogger(std::string prefix, base::Duration interval, bool sticky) {
  currentError c;
  if (!prefix.empty()) prefix += ' ';
  c.prefix = std::move(prefix);
  c.interval = interval;
  c.sticky = sticky;
  return c;
}

base::MonoTime currentError::now() const { return (clock ? *clock : base::DefaultClock()).Monotonic(); }

bool currentError::Update(const base::Error& err) { return update(err, CodeOf(err)); }
bool currentError::Update(const simpleCodedError& err) { return update(err.error(), CodeOf(err)); }

void currentError::Set(const base::Error& err) { set(CodeOf(err)); }
void currentError::Set(const simpleCodedError& err) { set(CodeOf(err)); }

bool currentError::update(const base::Error& err, const std::string& code) {
  if (err.ok()) {
    if (!sticky && !lastErrCode.empty()) {
      lastErrCode.clear();
      lastLog = base::MonoTime{};
    }
    return false;
  }
  if (code == lastErrCode) {
    if (interval != base::Duration::zero()) {
      base::MonoTime t = now();
      // During a repeat lastLog moves only with a warning, so the interval runs from the last
      // warning and not from the last failure; repeats inside it are not logged at all.
      if (t - lastLog >= interval) {
        lastLog = t;
        log::Warnln(prefix + err.text());
      }
    } else {
      log::Debugln(prefix + err.text());
    }
    return false;
  }
  lastErrCode = code;
  lastLog = now();
  log::Warnln(prefix + err.text());
  return true;
}

void currentError::set(const std::string& code) {
  // An empty code clears the tracker here even when it is sticky.
  lastErrCode = code;
  lastLog = code.empty() ? base::MonoTime{} : now();
}

}  // namespace zq::agents::common
