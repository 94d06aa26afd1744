// How the MySQL agent's checkers and probes send statements and read what
// comes back: a narrow view of the connection pool that a test can replace
// with recorded result sets.
//
//   std::shared_ptr<util::Db> db = util::PoolDb(pool);
//   auto rs = db->Query(metricagent::Marker() + "SHOW SLAVE STATUS");
//   if (!rs.ok()) return rs.error();
//   while ((*rs)->Next()) { ... (*rs)->Text(0) ... }
//   if (auto err = (*rs)->Err()) return err;
//   auto one = db->Query(marker + "SELECT ... WHERE DIGEST = ?", {digest});
//
// A ResultSet is read by one thread and holds its connection until it is
// closed (Close, its destructor, or Next returning false). A Db is safe from
// any thread when the pool under it is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "platform/mysql/pool.h"

namespace zq::agents::zq_mysql_metrics::util {

class ResultSet {
 public:
  virtual ~ResultSet() = default;
  virtual const std::vector<std::string>& Columns() const = 0;
  // Moves to the next row; false at the end or on an error (see Err).
  virtual bool Next() = 0;
  // The error that ended the rows early, or success.
  virtual base::Error Err() const = 0;
  // The current row's column i (i < Columns().size()).
  virtual bool IsNull(size_t i) const = 0;
  virtual std::string_view Text(size_t i) const = 0;
  virtual void Close() = 0;
};

class Db {
 public:
  virtual ~Db() = default;
  // Runs `sql` with each '?' bound to the next of `args` (the MySQL layer
  // quotes them; a caller never splices a value into the text).
  virtual base::Result<std::unique_ptr<ResultSet>> Query(std::string_view sql, const platform::mysql::Args& args) = 0;
  base::Result<std::unique_ptr<ResultSet>> Query(std::string_view sql) { return Query(sql, {}); }
};

// Rows of the MySQL layer (of a pool or a transaction) as a result set.
std::unique_ptr<ResultSet> RowsResultSet(platform::mysql::Rows rows);

// The pool as a Db; copies of the pool handle share one pool.
std::shared_ptr<Db> PoolDb(platform::mysql::Pool pool);

// Column readers with the pool's scan errors ("sql: Scan error on column
// index 0, name \"Variable_name\": ..."), for rows read as texts.
// The row has `n` columns.
base::Error ExpectColumns(const ResultSet& rs, size_t n);
// A NULL is an error.
base::Error ScanText(const ResultSet& rs, size_t i, std::string* out);
// NULL gives nothing.
std::optional<std::string> NullableText(const ResultSet& rs, size_t i);
// A number column; NULL or a text that is no number is an error.
base::Error ScanFloat(const ResultSet& rs, size_t i, double* out);
base::Error ScanInt(const ResultSet& rs, size_t i, int64_t* out);
// An unsigned number: 1 to 20 decimal digits that fit 64 bits, nothing else.
base::Error ScanUint(const ResultSet& rs, size_t i, uint64_t* out);

// Runs the agent's marker comment and the statement under an action timer
// named `timer` (the statement itself when empty) with a 4-second limit; the
// timer ends when the statement returns.
base::Result<std::unique_ptr<ResultSet>> TimedQuery(Db& db, std::string_view statement, std::string timer = {});

// Runs the statement and reads one nullable integer from its first row: no
// row is the pool's no-rows error.
base::Result<std::optional<int64_t>> QueryNullableInt(Db& db, std::string_view sql);

}  // namespace zq::agents::zq_mysql_metrics::util
