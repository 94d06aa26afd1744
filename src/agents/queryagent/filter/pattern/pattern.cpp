/*
 * Compiles the two patterns once, in New, and then only searches with them. A side without a
 * pattern is a null pointer, which CanSample skips, so two empty patterns let every text through.
 */
#include "agents/queryagent/filter/pattern/pattern.h"

#include <re2/re2.h>

namespace zq::agents::queryagent::filter::pattern {
namespace {

base::Result<std::unique_ptr<re2::RE2>> Compile(const std::string& text, std::string_view side) {
  // A null pointer here is a success, not an error: it means that this side has no pattern.
  if (text.empty()) return std::unique_ptr<re2::RE2>();
  re2::RE2::Options o;
  // The message goes back to the caller in the returned error, so RE2 need not log it too.
  o.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(text, o);
  if (!re->ok()) return base::Error("Invalid " + std::string(side) + " pattern: " + re->error());
  return re;
}

}  // namespace

// Defined here, where RE2 is a complete type; the header only declares it, and unique_ptr cannot
// delete an incomplete type.
PatternFilter::~PatternFilter() = default;

base::Result<std::shared_ptr<PatternFilter>> New(const std::string& whitelist, const std::string& blacklist) {
  auto white = Compile(whitelist, "whitelist");
  if (!white.ok()) return white.error();
  auto black = Compile(blacklist, "blacklist");
  if (!black.ok()) return black.error();
  // The constructor is private, which make_shared could not call; New can, as a friend.
  std::shared_ptr<PatternFilter> f(new PatternFilter());
  f->whitelist_ = std::move(white.value());
  f->blacklist_ = std::move(black.value());
  return f;
}

bool PatternFilter::CanSample(std::string_view text) const {
  if (blacklist_ && re2::RE2::PartialMatch(text, *blacklist_)) return false;
  if (whitelist_ && !re2::RE2::PartialMatch(text, *whitelist_)) return false;
  return true;
}

Result PatternFilter::Check(base::WallTime, const Event& event, Result in) {
  return CanSample(event.Text()) ? in : in.With(kDrop);
}

}  // namespace zq::agents::queryagent::filter::pattern
