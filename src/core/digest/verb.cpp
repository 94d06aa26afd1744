/*
 * Scans a digest from the left past blanks, opening parentheses and closed version comments; the
 * first other byte starts the verb, cut out as a view that GetVerb copies into a string.
 */
#include "core/digest/verb.h"

#include "core/digest/internal.h"

namespace zq::core::digest {

namespace internal {

std::string_view VerbOf(std::string_view text) {
  const auto* t = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t p = 0;
  while (p < n) {
    if (n - p >= 3 && t[p] == '/' && t[p + 1] == '*' && t[p + 2] == '!') {
      size_t close = text.find("*/", p + 2);
      if (close == std::string_view::npos) return {};
      p = close + 2;
    } else if (IsSpace(t[p])) {
      while (p < n && IsSpace(t[p])) p++;
    } else if (t[p] == '(') {
      p++;
    } else {
      size_t e = p;
      while (e < n && (IsLower(t[e]) || (e > p && t[e] == '_'))) e++;
      // A byte above '~' right after the word voids it: "select\xC3\xA9" gives nothing, while
      // "select~" still gives "select".
      if (e < n && t[e] > '~') return {};
      return text.substr(p, e - p);
    }
  }
  return {};
}

}  // namespace internal

std::string GetVerb(std::string_view text) { return std::string(internal::VerbOf(text)); }

}  // namespace zq::core::digest
