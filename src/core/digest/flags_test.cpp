/*
 * Checks the text form of a digest flag word against a table of bit sets and expected strings. No
 * process-wide setting is touched.
 */
#include "core/digest/flags.h"

#include <gtest/gtest.h>

namespace zq::core::digest {
namespace {

// The order of the names belongs to the flags, not to the caller: kMysql | kMssql must give "mssql
// | mysql". The last row sets all 32 bits, so it pins the full order and shows again that nameless
// bits add neither text nor a stray separator.
TEST(SqlDigestFlags, StringNamesSetBitsInFixedOrder) {
  struct Case {
    uint32_t bits;
    const char* text;
  } cases[] = {
      {0, ""},
      {kMysql | kStripSelectColumns | kSpareHex, "mysql | strip_select_columns | spare_hex"},
      {kMysql | kMssql, "mssql | mysql"},
      {kStripInsertColumns | kStripUpdateColumns | kStripSelectColumnsOnTruncate,
       "strip_select_columns_ontruncate | strip_insert_columns | strip_update_columns"},
      {kTruncateMultiStmt | kStripCaseAlways | kStripSelectTablesOnTruncate,
       "strip_select_tables_ontruncate | strip_case_always | truncate_multi_stmt"},
      // Bits without a name stay out of the text.
      {kDigestTagNames | kDigestTagValues | kCollectComments | kNoLengthCap | kCollapseWhereAlways, ""},
      {0xFFFFFFFF,
       "mssql | mysql | pgsql | ansi_quotes | strip_select_columns | strip_select_columns_ontruncate | "
       "strip_insert_columns | strip_update_columns | strip_update_columns_ontruncate | "
       "strip_select_tables_always | strip_select_tables_ontruncate | strip_case_always | "
       "truncate_multi_stmt | spare_hex"},
  };
  // Streams the failing word in hexadecimal, as flag words are written.
  for (const auto& c : cases) EXPECT_EQ(SqlDigestFlags(c.bits).String(), c.text) << std::hex << c.bits;
}

}  // namespace
}  // namespace zq::core::digest
