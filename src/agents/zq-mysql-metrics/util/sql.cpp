/*
 * Runs SQL text through a connection pool and turns column texts into typed values, with an error
 * that names the column when a value does not fit. PoolDb wraps the pool; its Query hands the
 * pool's rows to RowsResultSet, and the caller steps them with Next and reads columns by index.
 * The Scan functions test for NULL before parsing and write to their output only on success.
 * TimedQuery and QueryNullableInt need only a Db, so recorded results can pass through them too.
 */
#include "agents/zq-mysql-metrics/util/sql.h"

#include "agents/action/action.h"
#include "agents/metricagent/metricagent.h"
#include "base/text.h"
#include "platform/mysql/errors.h"
#include "platform/mysql/rows.h"

namespace zq::agents::zq_mysql_metrics::util {
namespace {

namespace mysql = platform::mysql;

class poolResultSet final : public ResultSet {
 public:
  explicit poolResultSet(mysql::Rows rows) : rows_(std::move(rows)) {}
  const std::vector<std::string>& Columns() const override { return rows_.Columns(); }
  bool Next() override { return rows_.Next(); }
  base::Error Err() const override { return rows_.Err(); }
  bool IsNull(size_t i) const override { return rows_.IsNull(i); }
  std::string_view Text(size_t i) const override { return rows_.Text(i); }
  void Close() override { rows_.Close(); }

 private:
  mysql::Rows rows_;
};

class poolDb final : public Db {
 public:
  explicit poolDb(mysql::Pool pool) : pool_(std::move(pool)) {}
  using Db::Query;
  // A failed statement comes back as its error, without a result set. The using-declaration above
  // keeps the one-argument overload visible, which this override would otherwise hide.
  base::Result<std::unique_ptr<ResultSet>> Query(std::string_view sql, const mysql::Args& args) override {
    auto rows = pool_.Query(sql, args);
    if (!rows.ok()) return rows.error();
    return RowsResultSet(std::move(rows).value());
  }

 private:
  mysql::Pool pool_;
};

// An index past the last column gives an empty name, so the error text can still be built.
std::string columnName(const ResultSet& rs, size_t i) {
  const auto& cols = rs.Columns();
  return i < cols.size() ? cols[i] : std::string();
}

base::Error scanError(const ResultSet& rs, size_t i, std::string_view why) {
  return base::Error(base::Sprintf("sql: Scan error on column index %d, name %q: %s", i, columnName(rs, i), why));
}

}  // namespace

std::unique_ptr<ResultSet> RowsResultSet(platform::mysql::Rows rows) {
  return std::make_unique<poolResultSet>(std::move(rows));
}

std::shared_ptr<Db> PoolDb(platform::mysql::Pool pool) { return std::make_shared<poolDb>(std::move(pool)); }

// Compares widths without touching a row: a result of 3 columns read with n = 2 gives "expected 3
// destination arguments in Scan, not 2".
base::Error ExpectColumns(const ResultSet& rs, size_t n) {
  if (rs.Columns().size() != n) {
    return base::Error(base::Sprintf("sql: expected %d destination arguments in Scan, not %d", rs.Columns().size(), n));
  }
  return base::Error();
}

base::Error ScanText(const ResultSet& rs, size_t i, std::string* out) {
  if (rs.IsNull(i)) return scanError(rs, i, "converting NULL to string is unsupported");
  out->assign(rs.Text(i));
  return base::Error();
}

std::optional<std::string> NullableText(const ResultSet& rs, size_t i) {
  if (rs.IsNull(i)) return std::nullopt;
  return std::string(rs.Text(i));
}

base::Error ScanFloat(const ResultSet& rs, size_t i, double* out) {
  if (rs.IsNull(i)) return scanError(rs, i, "converting NULL to float64 is unsupported");
  auto v = base::ParseFloat(rs.Text(i));
  if (!v.ok()) return scanError(rs, i, "converting driver.Value type to a float64: " + v.error().text());
  *out = *v;
  return base::Error();
}

base::Error ScanUint(const ResultSet& rs, size_t i, uint64_t* out) {
  if (rs.IsNull(i)) return scanError(rs, i, "converting NULL to uint64 is unsupported");
  std::string_view t = rs.Text(i);
  // Signs, spaces and an empty text are turned away before parsing, all as "invalid syntax". The
  // largest 64-bit value, 18446744073709551615, has 20 digits; a greater number of 20 digits
  // passes this test and is left to ParseUint.
  const bool digits = !t.empty() && t.size() <= 20 && t.find_first_not_of("0123456789") == std::string_view::npos;
  auto v = digits ? base::ParseUint(t, 10, 64) : base::Result<uint64_t>(base::Error("invalid syntax"));
  if (!v.ok()) {
    return scanError(rs, i, base::Sprintf("converting driver.Value type []uint8 (%q) to a uint64: %s", t, v.error().text()));
  }
  *out = *v;
  return base::Error();
}

base::Error ScanInt(const ResultSet& rs, size_t i, int64_t* out) {
  if (rs.IsNull(i)) return scanError(rs, i, "converting NULL to int64 is unsupported");
  auto v = base::ParseInt(rs.Text(i), 10, 64);
  if (!v.ok()) return scanError(rs, i, "converting driver.Value type to a int64: " + v.error().text());
  *out = *v;
  return base::Error();
}

base::Result<std::unique_ptr<ResultSet>> TimedQuery(Db& db, std::string_view statement, std::string timer) {
  using namespace std::chrono_literals;
  // The default name is the bare statement, without the marker that is put in front of the text
  // sent.
  action::Timer t = action::Start(timer.empty() ? std::string(statement) : std::move(timer), 4s, 0s);
  auto rows = db.Query(metricagent::Marker() + std::string(statement));
  // Stops the timer before the caller steps through the rows, so time spent on reading them is not
  // counted.
  t.Done();
  return rows;
}

base::Result<std::optional<int64_t>> QueryNullableInt(Db& db, std::string_view sql) {
  auto rs = db.Query(sql);
  if (!rs.ok()) return rs.error();
  ResultSet& r = **rs;
  // Next is false both for an empty result and for a failure, so Err decides which of the two
  // errors the caller gets.
  if (!r.Next()) {
    base::Error err = r.Err();
    return err ? err : base::Error(std::string(mysql::kNoRowsText));
  }
  base::Error err = ExpectColumns(r, 1);
  std::optional<int64_t> out;
  // A NULL skips the scan and leaves the result empty without an error, while "42" gives 42 and
  // "abc" gives the scan error.
  if (!err && !r.IsNull(0)) {
    int64_t v = 0;
    err = ScanInt(r, 0, &v);
    out = v;
  }
  // Rows after the first are dropped here; the value and the error are already held in locals.
  r.Close();
  if (err) return err;
  return out;
}

}  // namespace zq::agents::zq_mysql_metrics::util
