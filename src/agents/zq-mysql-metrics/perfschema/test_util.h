// Recorded rows of the digest summaries and a scripted query-ID provider,
// for the poller's tests and benchmark.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agents/zq-mysql-metrics/perfschema/query_id.h"
#include "agents/zq-mysql-metrics/perfschema/summary.h"
#include "base/text.h"
#include "tests/fakes/recorded_db/recorded_db.h"

namespace zq::agents::zq_mysql_metrics::perfschema {

// One row of the poll statement.
struct digestRow {
  tests::Cell schema;
  tests::Cell digest;
  tests::Cell lastSeen;
  double count = 0;
  double timeUs = 0;
  double rowsSent = 0;
  // An unset cell means "use count", so this member cannot itself ask for an unset count cell.
  tests::Cell countText = std::nullopt;  // replaces the count when set
};

inline std::vector<std::string> pollColumns() {
  std::vector<std::string> c = {"IFNULL(SCHEMA_NAME,'')", "DIGEST", "LAST_SEEN"};
  // Only the number of these columns and their order matter to code reading by position; the names
  // are fillers, from "SUM_0" for kCountStar on.
  for (size_t i = 0; i < kSummaryFields; ++i) c.push_back(base::Sprintf("SUM_%d", i));
  return c;
}

inline tests::Recorded pollRows(const std::vector<digestRow>& rows, base::Error after = {}) {
  std::vector<std::vector<tests::Cell>> out;
  for (const auto& r : rows) {
    std::vector<tests::Cell> cells = {r.schema, r.digest, r.lastSeen};
    for (size_t i = 0; i < kSummaryFields; ++i) {
      // Only the count, the time and the rows sent can be chosen per row; the remaining counters
      // are recorded as 0.
      double v = i == kCountStar ? r.count : i == kSumTimerWait ? r.timeUs : i == kSumRowsSent ? r.rowsSent : 0;
      cells.push_back(base::Sprint(v));
    }
    // Index 3 is the count: three leading cells plus kCountStar, which is 0. A column added in
    // front must move this index too.
    if (r.countText) cells[3] = r.countText;
    out.push_back(std::move(cells));
  }
  return tests::Table(pollColumns(), std::move(out), std::move(after));
}

// Answers from a table; a DIGEST not in it gets 0.
class scriptedProvider final : public QueryIDProvider {
 public:
  void Close() override {}
  IDAnswer ID(std::string_view digest) override {
    std::lock_guard<std::mutex> l(mu_);
    // Counted before the lookup, so requests for digests without an answer are included.
    ++asked_[std::string(digest)];
    auto it = answers_.find(std::string(digest));
    return it == answers_.end() ? IDAnswer{} : it->second;
  }
  // Replaces an earlier answer for the same digest, which lets a test change it between polls; the
  // request count is kept.
  void Set(const std::string& digest, IDAnswer a) {
    std::lock_guard<std::mutex> l(mu_);
    answers_[digest] = std::move(a);
  }
  int Asked(const std::string& digest) {
    std::lock_guard<std::mutex> l(mu_);
    // A digest never asked for is inserted with 0, which is why this method cannot be const.
    return asked_[digest];
  }

 private:
  // Guards both maps, so the provider can be asked from one thread while a test sets answers or
  // reads counts in another.
  std::mutex mu_;
  std::map<std::string, IDAnswer> answers_;
  std::map<std::string, int> asked_;
};

}  // namespace zq::agents::zq_mysql_metrics::perfschema
