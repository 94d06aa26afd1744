/*
 * Derives new errors from existing ones and raises internal failures. Wrap and WithKind leave the
 * original unchanged and pass success through, so callers need not test first.
 */
#include "base/errors.h"

#include "base/stacktrace.h"

namespace zq::base {

Error Error::Wrap(std::string_view context) const {
  if (!set_) return *this;
  std::string t(context);
  t += ": ";
  t += text_;
  Error e(std::move(t), code_);
  // Only the pointer is copied; sharing works because Detail is const.
  e.detail_ = detail_;
  return e;
}

Error Error::WithKind(ErrorKind kind, std::string_view type_name, std::string_view cause, bool resolution) const {
  if (!set_) return *this;
  Error e = *this;
  // The new Detail replaces any earlier one whole, so a former cause or type name is not carried
  // over.
  e.detail_ = std::make_shared<const Detail>(Detail{kind, std::string(type_name), std::string(cause), resolution});
  return e;
}

std::string Error::TypeName() const {
  if (detail_ && !detail_->type_name.empty()) return detail_->type_name;
  switch (kind()) {
    case ErrorKind::kNetwork: return "xnet.OpError";
    case ErrorKind::kRequest: return "http.RequestError";
    case ErrorKind::kServer: return "mysql.ServerError";
    case ErrorKind::kOther: break;
  }
  return "base.Error";
}

const std::string& Error::cause() const {
  // Gives the returned reference something lasting to point to when there is no detail.
  static const std::string none;
  return detail_ ? detail_->cause : none;
}

InternalFailure::InternalFailure(const std::string& message) : std::runtime_error(message), stack_(CurrentStack(2)) {}

void Fail(const std::string& message) { throw InternalFailure(message); }

}  // namespace zq::base
