// The digester's flag word: one unsigned 32-bit set of option bits passed with
// every `Digest` call. The agent builds its word once at start-up from the
// digest options; callers may add bits per call (the EXPLAIN check lifts the
// length cap, the sample intake asks for comment text only). Plain value,
// safe from any thread.
//
//   SqlDigestFlags f = kMysql | kStripSelectColumns;
//   f.String();  // "mysql | strip_select_columns"
#pragma once

#include <cstdint>
#include <string>

namespace zq::core::digest {

class SqlDigestFlags {
 public:
  constexpr SqlDigestFlags() = default;
  constexpr SqlDigestFlags(uint32_t bits) : bits_(bits) {}  // NOLINT: a flag word is its bits

  constexpr uint32_t bits() const { return bits_; }
  constexpr bool Has(uint32_t mask) const { return (bits_ & mask) != 0; }
  constexpr operator uint32_t() const { return bits_; }  // NOLINT

  // The names of the set bits that have one, joined by " | "; empty when none.
  std::string String() const;

 private:
  uint32_t bits_ = 0;
};

// Dialects.
inline constexpr uint32_t kMysql = 0x2;
inline constexpr uint32_t kPgsql = 0x4;
inline constexpr uint32_t kMssql = 0x8;
inline constexpr uint32_t kAnsiQuotes = 0x10;
// Sections collapsed always or only when the statement exceeds the cap.
inline constexpr uint32_t kStripSelectColumns = 0x20;
inline constexpr uint32_t kStripSelectColumnsOnTruncate = 0x40;
inline constexpr uint32_t kStripUpdateColumns = 0x80;
inline constexpr uint32_t kStripUpdateColumnsOnTruncate = 0x100;
inline constexpr uint32_t kStripInsertColumns = 0x200;
// Tag names / values normalised as identifier components.
inline constexpr uint32_t kDigestTagNames = 0x400;
inline constexpr uint32_t kDigestTagValues = 0x800;
// Collect the text of block comments.
inline constexpr uint32_t kCollectComments = 0x1000;
// Every NULL keyword becomes "?", not only after "=".
inline constexpr uint32_t kAllNulls = 0x2000;
// A '$' written just before a number placeholder is dropped.
inline constexpr uint32_t kDropDollarBeforeNumber = 0x4000;
// In names only decimal digit runs become "?".
inline constexpr uint32_t kSpareHex = 0x8000;
// No length cap for this call.
inline constexpr uint32_t kNoLengthCap = 0x10000;
inline constexpr uint32_t kTruncateMultiStmt = 0x20000;
inline constexpr uint32_t kStripSelectTablesAlways = 0x40000;
inline constexpr uint32_t kStripSelectTablesOnTruncate = 0x80000;
inline constexpr uint32_t kCollapseWhereAlways = 0x100000;
inline constexpr uint32_t kCollapseWhereOnTruncate = 0x200000;
inline constexpr uint32_t kStripCaseAlways = 0x400000;

}  // namespace zq::core::digest
