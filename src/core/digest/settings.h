// Process-wide settings of the digester and their setters.
//
// The agent's option handling calls the setters once on the start-up thread,
// before any statement is digested; afterwards only `AddDenylistedTag` runs,
// from any thread, while other threads digest. Everything else is read by
// `Digest` without locking. Regular expressions are RE2 (UTF-8, Perl classes,
// leftmost-first).
//
//   SetStopwords({" limit "});
//   if (auto err = SetTablesStripRegexp("^select .* from big"); err) ... fatal
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "core/digest/flags.h"

namespace zq::core::digest {

// One comment tag, name and value both normalised.
struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

// The option value of `tag-delimiters`: exactly two bytes, the name/value
// delimiter and the pair delimiter.
class delimitersFlag {
 public:
  delimitersFlag() = default;
  // The stored text.
  std::string String() const { return std::string(text_, 2); }
  // Refuses a text longer than two bytes; pads a shorter one with blanks.
  base::Error Set(std::string_view text);

  char name_value() const { return text_[0]; }
  char pair() const { return text_[1]; }

 private:
  char text_[2] = {'=', ' '};
};

// The process-wide tag delimiters ("= " at start).
delimitersFlag& TagDelimiters();

// Empty and refill the deny / allow sets (empty names are skipped).
void SetDenylistedTags(const std::vector<std::string>& names);
void SetAllowlistedTags(const std::vector<std::string>& names);
// Adds one name to the deny set; safe from any thread while others digest.
void AddDenylistedTag(std::string_view name);

// Replaces the stop words: the digest of a top-level statement is cut after the
// first occurrence of each.
void SetStopwords(const std::vector<std::string>& words);

// Texts whose presence in a statement adds `flags` to the call's flags. The
// triggers are stored lower-cased with whitespace runs folded to one blank.
// Empty list or zero flags clears them.
void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& triggers);

// Column-collapse expressions per verb ("insert", "select", "update"; all
// three when `verbs` is empty). An empty expression clears.
base::Error SetColumnStripRegexp(std::string_view expression, const std::vector<std::string>& verbs = {});
// Table and WHERE collapse expressions; on error the previous one stays.
base::Error SetTablesStripRegexp(std::string_view expression);
base::Error SetWhereClauseStripRegexp(std::string_view expression);
// Words and quoted names the expression matches at their start keep their
// digits; "*" protects every word.
base::Error SetPreserveLiteralRegexp(std::string_view expression);

// The cap: how many bytes of a statement are digested (2^31 - 65 at start).
int64_t MaxDigestLength();
void SetMaxDigestLength(int64_t n);

// Puts every setting back to its value at process start. For tests.
void ResetDigestSettings();

}  // namespace zq::core::digest
