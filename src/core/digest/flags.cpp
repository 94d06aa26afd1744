/*
 * Renders a flag word as readable text by walking a fixed table of bits and names.
 */
#include "core/digest/flags.h"

#include <utility>

namespace zq::core::digest {

std::string SqlDigestFlags::String() const {
  // Row order, not bit value, sets the output order: kMysql | kMssql (0xa) gives "mssql | mysql".
  // Bits without a row, such as kAllNulls, leave no trace.
  static constexpr std::pair<uint32_t, const char*> kNames[] = {
      {kMssql, "mssql"},
      {kMysql, "mysql"},
      {kPgsql, "pgsql"},
      {kAnsiQuotes, "ansi_quotes"},
      {kStripSelectColumns, "strip_select_columns"},
      {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {kStripInsertColumns, "strip_insert_columns"},
      {kStripUpdateColumns, "strip_update_columns"},
      {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
      {kStripSelectTablesAlways, "strip_select_tables_always"},
      {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
      {kStripCaseAlways, "strip_case_always"},
      {kTruncateMultiStmt, "truncate_multi_stmt"},
      {kSpareHex, "spare_hex"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!Has(bit)) continue;
    // Testing the text, not the row, avoids a leading separator when earlier rows were skipped.
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

}  // namespace zq::core::digest
