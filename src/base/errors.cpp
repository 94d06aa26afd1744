#include "base/errors.h"

#include "base/stacktrace.h"

namespace zq::base {

Error Error::Wrap(std::string_view context) const {
  if (!set_) return *this;
  std::string t(context);
  t += ": ";
  t += text_;
  return Error(std::move(t), code_);
}

InternalFailure::InternalFailure(const std::string& message) : std::runtime_error(message), stack_(CurrentStack(2)) {}

void Fail(const std::string& message) { throw InternalFailure(message); }

}  // namespace zq::base
