// Internals shared by the digester's files: the byte classes, the settings
// object behind the setters, and the comment-tag helpers. Not for callers
// outside core/digest (tests excepted).
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/settings.h"

namespace zq::core::digest::internal {

// Byte classes, indexed by the byte as unsigned char. Nothing here depends on
// the locale.
enum : uint8_t {
  kSpace = 1,      // 0x00-0x20 and 0xA0
  kDigit = 2,      // 0-9
  kHexLetter = 4,  // A-F a-f
  kUpper = 8,      // A-Z
  kLower = 16,     // a-z
  kUnderscore = 32,
  kDollar = 64,
};

struct ByteTables {
  std::array<uint8_t, 256> cls{};
  std::array<uint8_t, 256> lower_space{};  // whitespace to ' ', A-Z to a-z
  std::array<uint8_t, 256> word_letter{};  // letters lowered and '$'; 0 for every other byte
};

constexpr ByteTables MakeByteTables() {
  ByteTables t{};
  for (int b = 0; b < 256; b++) {
    uint8_t c = 0;
    if (b <= 0x20 || b == 0xA0) c |= kSpace;
    if (b >= '0' && b <= '9') c |= kDigit;
    if ((b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f')) c |= kHexLetter;
    if (b >= 'A' && b <= 'Z') c |= kUpper;
    if (b >= 'a' && b <= 'z') c |= kLower;
    if (b == '_') c |= kUnderscore;
    if (b == '$') c |= kDollar;
    t.cls[b] = c;
    uint8_t l = static_cast<uint8_t>(b);
    if (c & kSpace) l = ' ';
    if (c & kUpper) l = static_cast<uint8_t>(b - 'A' + 'a');
    t.lower_space[b] = l;
    t.word_letter[b] = (c & (kUpper | kLower | kDollar)) ? l : 0;
  }
  return t;
}

inline constexpr ByteTables kBytes = MakeByteTables();

inline bool IsSpace(uint8_t b) { return kBytes.cls[b] & kSpace; }
inline bool IsDigit(uint8_t b) { return kBytes.cls[b] & kDigit; }
inline bool IsHex(uint8_t b) { return kBytes.cls[b] & (kDigit | kHexLetter); }
inline bool IsHexLetter(uint8_t b) { return kBytes.cls[b] & kHexLetter; }
inline bool IsUpper(uint8_t b) { return kBytes.cls[b] & kUpper; }
inline bool IsLower(uint8_t b) { return kBytes.cls[b] & kLower; }
inline bool IsLetter(uint8_t b) { return kBytes.cls[b] & (kUpper | kLower); }
inline bool IsAlnum(uint8_t b) { return kBytes.cls[b] & (kUpper | kLower | kDigit); }
inline bool IsWordByte(uint8_t b) { return kBytes.cls[b] & (kUpper | kLower | kDigit | kUnderscore); }
inline uint8_t ToLowerByte(uint8_t b) { return IsUpper(b) ? static_cast<uint8_t>(b + ('a' - 'A')) : b; }

enum ColumnVerb { kInsertVerb = 0, kSelectVerb = 1, kUpdateVerb = 2 };

// The process-wide settings. Written by the setters during start-up; the
// deny and allow sets are guarded by `tag_mu` because `AddDenylistedTag` runs
// while other threads digest.
struct Settings {
  delimitersFlag delimiters;
  std::mutex tag_mu;
  std::set<std::string, std::less<>> deny;
  std::set<std::string, std::less<>> allow;
  std::vector<std::string> stopwords;
  std::vector<std::string> triggers;
  uint32_t trigger_flags = 0;
  std::unique_ptr<RE2> column_re[3];
  std::unique_ptr<RE2> tables_re;
  std::unique_ptr<RE2> where_re;
  std::unique_ptr<RE2> preserve_re;
  bool preserve_all = false;
  int64_t max_digest_length = 2147483583;
};

Settings& settings();

// GetVerb, as a view of `text`.
std::string_view VerbOf(std::string_view text);

// Compiles an expression with the digester's RE2 options.
std::unique_ptr<RE2> Compile(std::string_view expression, base::Error* err);

// Lower-cases and maps whitespace to ' ' through the lower/space table, and
// drops every blank that follows a blank, in place. Returns the new length.
size_t normalizeTriggerText(uint8_t* text, size_t n);

// Normalises a tag name or value (or an IN-list word) in place: plainly, or as
// an identifier component when `component` is set. Returns the new length.
size_t digestValue(uint8_t* text, size_t n, bool component);

// Extracts the tags of one comment body (between "/*" and "*/") and appends
// them to `tags`.
void ExtractTags(const uint8_t* body, size_t n, char name_value, char pair, uint32_t flags, std::vector<Tag>* tags);

// Appends a comment body to the collected comment text.
void AppendCommentText(std::string* comments, const uint8_t* body, size_t n, size_t blanks_after);

}  // namespace zq::core::digest::internal
