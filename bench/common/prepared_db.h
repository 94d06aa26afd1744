// A util::Db that answers every statement with the same prepared rows, for
// the benchmarks of the MySQL agent's readers: the cells are views of texts
// the benchmark made beforehand, so a run measures the reader, not the fake.
//
//   bench::PreparedDb db({"Variable_name", "Value"}, 650, [&](int row, size_t col) -> std::string_view {
//     return col == 0 ? names[row] : values[row];
//   });
//
// The cell function is called while the rows are read; NULL never occurs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/zq-mysql-metrics/util/sql.h"

namespace zq::bench {

class PreparedDb final : public agents::zq_mysql_metrics::util::Db {
 public:
  using Cell = std::function<std::string_view(int row, size_t column)>;

  PreparedDb(std::vector<std::string> columns, int rows, Cell cell)
      : columns_(std::move(columns)), rows_(rows), cell_(std::move(cell)) {}

  using agents::zq_mysql_metrics::util::Db::Query;
  base::Result<std::unique_ptr<agents::zq_mysql_metrics::util::ResultSet>> Query(
      std::string_view, const platform::mysql::Args&) override {
    return std::unique_ptr<agents::zq_mysql_metrics::util::ResultSet>(std::make_unique<rows>(*this));
  }

 private:
  class rows final : public agents::zq_mysql_metrics::util::ResultSet {
   public:
    explicit rows(const PreparedDb& db) : db_(db) {}
    const std::vector<std::string>& Columns() const override { return db_.columns_; }
    bool Next() override { return ++row_ < db_.rows_; }
    base::Error Err() const override { return {}; }
    bool IsNull(size_t) const override { return false; }
    std::string_view Text(size_t i) const override { return db_.cell_(row_, i); }
    void Close() override {}

   private:
    const PreparedDb& db_;
    int row_ = -1;
  };

  const std::vector<std::string> columns_;
  const int rows_;
  const Cell cell_;
};

}  // namespace zq::bench
