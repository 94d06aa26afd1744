/*
 * Plays a database connection from a table of prepared answers keyed by SQL text. Tests build a
 * Recorded with the helpers here and register it; Query logs the statement, checks its marker
 * comment, picks the answer for that repetition, and returns either an error or a result set over
 * a copy of the rows. One mutex guards the answers and counts, while the log has its own.
 */
#include "tests/fakes/recorded_db/recorded_db.h"

#include "agents/metricagent/metricagent.h"
#include "base/text.h"
#include "platform/mysql/errors.h"

#include <algorithm>

namespace zq::tests {
namespace {

class recordedSet final : public agents::zq_mysql_metrics::util::ResultSet {
 public:
  explicit recordedSet(Recorded r) : r_(std::move(r)) {}
  const std::vector<std::string>& Columns() const override { return r_.columns; }
  // With two rows this returns true, true, false, and only that false makes Err report afterRows;
  // a set closed early reports no such error. Cells may be read only after a true result, since
  // row_ indexes the rows unchecked.
  bool Next() override {
    if (closed_) return false;
    if (next_ >= r_.rows.size()) {
      ended_ = true;
      closed_ = true;
      return false;
    }
    row_ = next_++;
    return true;
  }
  base::Error Err() const override { return ended_ ? r_.afterRows : base::Error(); }
  bool IsNull(size_t i) const override { return i >= cells().size() || !cells()[i].has_value(); }
  // NULL and a missing column both read as empty text; IsNull tells NULL from "". The view points
  // into this set's rows.
  std::string_view Text(size_t i) const override { return IsNull(i) ? std::string_view() : *cells()[i]; }
  void Close() override { closed_ = true; }

 private:
  const std::vector<Cell>& cells() const { return r_.rows[row_]; }
  Recorded r_;
  size_t next_ = 0;
  size_t row_ = 0;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace

Recorded Table(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows, base::Error afterRows) {
  return Recorded{std::move(columns), std::move(rows), std::move(afterRows), {}};
}

Recorded NameValues(const std::vector<std::pair<std::string, Cell>>& rows) {
  Recorded r;
  r.columns = {"Variable_name", "Value"};
  for (const auto& [name, value] : rows) r.rows.push_back({name, value});
  return r;
}

base::Error ServerError(int number, const std::string& state, const std::string& message) {
  return base::Error(base::Sprintf("Error %d (%s): %s", number, state, message), number)
      .WithKind(base::ErrorKind::kServer, platform::mysql::kServerErrorType);
}

Recorded Failure(base::Error err) {
  Recorded r;
  r.statement = std::move(err);
  return r;
}

void RecordedDb::Answer(const std::string& sql, Recorded r) { AnswerInTurn(sql, {std::move(r)}); }

void RecordedDb::Fail(const std::string& sql, base::Error err) { AnswerInTurn(sql, {Failure(std::move(err))}); }

// Replaces the answers but keeps the count: a statement already asked twice goes on at index 2 of
// the new list, or at its last entry if shorter.
void RecordedDb::AnswerInTurn(const std::string& sql, std::vector<Recorded> answers) {
  std::lock_guard<std::mutex> l(mu_);
  answers_[sql] = std::move(answers);
}

void RecordedDb::AnswerPlain(const std::string& sql, std::vector<Recorded> answers) {
  // Called before taking mu_, which it locks itself; a std::mutex locked twice by one thread would
  // deadlock.
  AnswerInTurn(sql, std::move(answers));
  std::lock_guard<std::mutex> l(mu_);
  plain_.insert(sql);
}

void RecordedDb::Forget(const std::string& sql) {
  std::lock_guard<std::mutex> l(mu_);
  answers_.erase(sql);
  plain_.erase(sql);
}

void RecordedDb::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  answers_.clear();
  plain_.clear();
  counts_.clear();
  log_.Clear();
}

int RecordedDb::Count(const std::string& sql) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = counts_.find(sql);
  return it == counts_.end() ? 0 : it->second;
}

void SentLog::Record(std::string_view sql, const platform::mysql::Args& args) {
  std::lock_guard<std::mutex> l(mu_);
  // Both vectors grow under one lock, so equal indexes belong to the same statement.
  sent_.emplace_back(sql);
  sentArgs_.push_back(args);
}

void SentLog::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  sent_.clear();
  sentArgs_.clear();
}

std::vector<std::string> SentLog::Sent() const {
  std::lock_guard<std::mutex> l(mu_);
  return sent_;
}

std::vector<platform::mysql::Args> SentLog::SentArgs() const {
  std::lock_guard<std::mutex> l(mu_);
  return sentArgs_;
}

base::Result<std::unique_ptr<agents::zq_mysql_metrics::util::ResultSet>> RecordedDb::Query(
    std::string_view sql, const platform::mysql::Args& args) {
  std::lock_guard<std::mutex> l(mu_);
  // Logged before the checks, so refused statements show up too.
  log_.Record(sql, args);
  const std::string& marker = agents::metricagent::Marker();
  const bool marked = sql.substr(0, marker.size()) == marker;
  std::string bare(marked ? sql.substr(marker.size()) : sql);
  if (plain_.count(bare) && marked) return base::Error("recorded_db: statement with the marker comment: " + bare);
  if (!plain_.count(bare) && !marked) return base::Error("recorded_db: statement without the marker comment");
  // Counted even when no answer exists, but not when the marker check refused it.
  const int n = counts_[bare]++;
  auto it = answers_.find(bare);
  if (it == answers_.end() || it->second.empty()) return base::Error("recorded_db: unexpected statement: " + bare);
  // The last answer repeats: with two answers, four calls get indexes 0, 1, 1, 1. The empty check
  // above keeps size() - 1 from wrapping.
  const Recorded& r = it->second[std::min<size_t>(n, it->second.size() - 1)];
  if (r.statement) return r.statement;
  // The set gets its own copy, so it outlives the lock and later changes to the table.
  return std::unique_ptr<agents::zq_mysql_metrics::util::ResultSet>(std::make_unique<recordedSet>(r));
}

}  // namespace zq::tests
