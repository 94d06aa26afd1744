// The process's pattern filter: drops statements whose text matches the
// blacklist (`query-blacklist-pattern`) or, when a whitelist is given
// (`query-whitelist-pattern`), does not match it. RE2 syntax, a match
// anywhere in the text.
//
//   auto f = pattern::New(whitelist, blacklist);   // once, at start-up
//   if (!f.ok()) log::Fatal(f.error().text());
//   if ((*f)->CanSample(text)) ...
//
// Never changes after New; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agents/queryagent/filter/filter.h"
#include "base/errors.h"

namespace re2 {
class RE2;
}

namespace zq::agents::queryagent::filter::pattern {

class PatternFilter final : public Filter {
 public:
  ~PatternFilter() override;
  // False when the blacklist matches; else false when a whitelist does not
  // match; else true.
  bool CanSample(std::string_view text) const;
  Result Check(base::WallTime now, const Event& event, Result in) override;

 private:
  friend base::Result<std::shared_ptr<PatternFilter>> New(const std::string& whitelist,
                                                          const std::string& blacklist);
  PatternFilter() = default;
  std::unique_ptr<re2::RE2> whitelist_;  // null: every text
  std::unique_ptr<re2::RE2> blacklist_;  // null: none
};

// An empty text leaves its side out. Fails with "Invalid whitelist pattern: "
// or "Invalid blacklist pattern: " and the compiler's message; the whitelist
// is compiled first.
base::Result<std::shared_ptr<PatternFilter>> New(const std::string& whitelist, const std::string& blacklist);

}  // namespace zq::agents::queryagent::filter::pattern
