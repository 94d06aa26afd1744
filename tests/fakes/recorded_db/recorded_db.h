// Recorded result sets in place of a MySQL server, for the MySQL agent's
// checkers and probes.
//
//   auto db = std::make_shared<tests::RecordedDb>();
//   db->Answer("SHOW SLAVE STATUS", tests::Table({"Seconds_Behind_Master"}, {{"5"}, {std::nullopt}}));
//   db->Fail("SELECT * FROM mysql.ro_replica_status", tests::ServerError(1146, "42S02", "..."));
//   ... code under test sends marker + "SHOW SLAVE STATUS" ...
//   EXPECT_EQ(db->Count("SHOW SLAVE STATUS"), 1);
//
// Statements are matched by their text after the agent's marker comment
// (bound parameters are kept apart, see SentArgs),
// which every statement must carry (one without it fails), except the few
// answered with AnswerPlain, which must come without it. A statement with
// no answer fails with "recorded_db: unexpected statement". Safe from any
// thread.
//
// A statement error is a Recorded whose `statement` is set:
//   db->AnswerInTurn(sql, {tests::Failure(err), table1, table2});
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/zq-mysql-metrics/util/sql.h"
#include "base/errors.h"

namespace zq::tests {

using Cell = std::optional<std::string>;

// One recorded answer: a result set, possibly ending in an error after its
// last row, or a statement error.
struct Recorded {
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
  base::Error afterRows;  // reported by Err() once the rows are read
  base::Error statement;  // the statement itself fails
};

Recorded Table(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows, base::Error afterRows = {});
Recorded Failure(base::Error err);
// A two-column name/value table ("Variable_name", "Value").
Recorded NameValues(const std::vector<std::pair<std::string, Cell>>& rows);

// An error as the MySQL layer reports a server's answer.
base::Error ServerError(int number, const std::string& state, const std::string& message);

// The statements a Db was given, with their bound parameters, in order.
class SentLog {
 public:
  void Record(std::string_view sql, const platform::mysql::Args& args);
  void Clear();
  std::vector<std::string> Sent() const;
  std::vector<platform::mysql::Args> SentArgs() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
  std::vector<platform::mysql::Args> sentArgs_;
};

class RecordedDb final : public agents::zq_mysql_metrics::util::Db {
 public:
  void Answer(const std::string& sql, Recorded r);
  void Fail(const std::string& sql, base::Error err);
  // Answers for a statement the agent sends without the marker comment; the
  // same text with the marker then fails.
  void AnswerPlain(const std::string& sql, std::vector<Recorded> answers);
  // One answer per time the statement is sent, the last one repeating.
  void AnswerInTurn(const std::string& sql, std::vector<Recorded> answers);
  void Forget(const std::string& sql);
  // Forgets every answer and every statement sent.
  void Reset();
  // How often the statement was sent.
  int Count(const std::string& sql) const;
  // Every statement as sent, marker included.
  std::vector<std::string> Sent() const { return log_.Sent(); }
  // The bound parameters of every statement sent, in the order of Sent().
  std::vector<platform::mysql::Args> SentArgs() const { return log_.SentArgs(); }

  using agents::zq_mysql_metrics::util::Db::Query;
  base::Result<std::unique_ptr<agents::zq_mysql_metrics::util::ResultSet>> Query(
      std::string_view sql, const platform::mysql::Args& args) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Recorded>> answers_;
  std::map<std::string, int> counts_;
  std::set<std::string> plain_;
  SentLog log_;
};

// A real Db (a pool's) that remembers every statement it was given, with
// its bound parameters, for tests on a real server. Safe from any thread.
class RecordingDb final : public agents::zq_mysql_metrics::util::Db {
 public:
  explicit RecordingDb(std::shared_ptr<agents::zq_mysql_metrics::util::Db> db) : db_(std::move(db)) {}
  std::vector<std::string> Sent() const { return log_.Sent(); }
  std::vector<platform::mysql::Args> SentArgs() const { return log_.SentArgs(); }

  using agents::zq_mysql_metrics::util::Db::Query;
  base::Result<std::unique_ptr<agents::zq_mysql_metrics::util::ResultSet>> Query(
      std::string_view sql, const platform::mysql::Args& args) override {
    log_.Record(sql, args);
    return db_->Query(sql, args);
  }

 private:
  std::shared_ptr<agents::zq_mysql_metrics::util::Db> db_;
  SentLog log_;
};

}  // namespace zq::tests
