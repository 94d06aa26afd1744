// For the EXPLAIN tests: a transactional EXPLAIN connection over any Db (a
// recorded one), counting transactions and rollbacks.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "agents/zq-mysql-metrics/explain.h"

namespace zq::agents::zq_mysql_metrics {

class recordedExplainConn final : public explainConn {
 public:
  explicit recordedExplainConn(std::shared_ptr<util::Db> db) : db_(std::move(db)) {}

  base::Result<std::unique_ptr<explainTx>> Begin() override {
    ++begins;
    if (beginError) return beginError;
    return std::unique_ptr<explainTx>(std::make_unique<tx>(*this));
  }
  void Close() override {
    closed = true;
    if (closedFlag) *closedFlag = true;
  }

  std::atomic<int> begins{0};
  std::atomic<int> rollbacks{0};
  std::atomic<bool> closed{false};
  base::Error beginError;
  // Set by Close too; outlives the connection.
  std::shared_ptr<std::atomic<bool>> closedFlag;

 private:
  class tx final : public explainTx {
   public:
    explicit tx(recordedExplainConn& c) : c_(c) {}
    using util::Db::Query;
    base::Result<std::unique_ptr<util::ResultSet>> Query(std::string_view sql,
                                                         const platform::mysql::Args& args) override {
      return c_.db_->Query(sql, args);
    }
    base::Error Rollback() override {
      ++c_.rollbacks;
      return base::Error();
    }

   private:
    recordedExplainConn& c_;
  };
  std::shared_ptr<util::Db> db_;
};

}  // namespace zq::agents::zq_mysql_metrics
