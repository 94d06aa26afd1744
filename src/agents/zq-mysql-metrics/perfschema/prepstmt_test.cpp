/*
 * Runs polls against a recorded database and checks the rates that come out by query ID and by
 * verb, across instances that appear, vanish or lose their verb. Instance state and the verb map
 * are process-wide, so the fixture clears both before each test. Each poll uses fresh sums, so its
 * result shows that poll alone.
 */
#include "agents/zq-mysql-metrics/perfschema/prepstmt.h"

#include <gtest/gtest.h>

#include "agents/proto/mysql/mysql.h"
#include "agents/zq-mysql-metrics/perfschema/digest_mux.h"
#include "core/ident/ident.h"
#include "tests/fakes/recorded_db/recorded_db.h"

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

const char kText[] = "SELECT * FROM t WHERE a = ?";

uint64_t idOf(std::string text) { return core::ident::IDFromString(proto::mysql::Digest(text).digest); }

// Builds an answer with the two leading columns and kSummaryFields counters, all "0" except the
// execution count, which is the one the tests follow.
tests::Recorded instances(const std::vector<std::tuple<std::string, std::string, double>>& rows) {
  std::vector<std::string> cols = {"OBJECT_INSTANCE_BEGIN", "SQL_TEXT"};
  for (size_t i = 0; i < kSummaryFields; ++i) cols.push_back("C" + std::to_string(i));
  std::vector<std::vector<tests::Cell>> out;
  for (const auto& [instance, text, count] : rows) {
    std::vector<tests::Cell> r = {instance, text};
    for (size_t i = 0; i < kSummaryFields; ++i) r.push_back(i == kCountStar ? std::to_string(count) : "0");
    out.push_back(std::move(r));
  }
  return tests::Table(cols, out);
}

class PreparedStatements : public ::testing::Test {
 protected:
  PreparedStatements() {
    ResetPreparedStatementsForTest();
    zqIdToVerbType().reset();
  }
  // One poll at t; the rate of the statement's query ID and of "select" (-1: absent).
  std::pair<double, double> poll(core::ts::Ts t, tests::Recorded rows) {
    db.Answer(kPreparedStatementsStatement, std::move(rows));
    SumsByID byId;
    SumsByName byVerb;
    // An error converts to true, so EXPECT_FALSE means success. The null queue is allowed: new
    // digests are then simply not queued.
    EXPECT_FALSE(fetchPreparedStatements(db, t, nullptr, byId, byVerb));
    auto id = byId.find(idOf(kText));
    auto verb = byVerb.find("select");
    // Using -1 for an absent entry keeps "skipped" apart from "present with rate 0", which is what
    // a first poll gives.
    return {id == byId.end() ? -1 : id->second.CountStar(), verb == byVerb.end() ? -1 : verb->second.CountStar()};
  }
  tests::RecordedDb db;
};

TEST_F(PreparedStatements, AnInstanceCountsFromItsSecondPoll) {
  EXPECT_EQ(poll(100, instances({{"140001", kText, 10}})), std::make_pair(0.0, 0.0));
  EXPECT_TRUE(zqIdToVerbType().known(idOf(kText)));
  // (16 - 10) executions over 102 - 100 seconds make 3 per second.
  EXPECT_EQ(poll(102, instances({{"140001", kText, 16}})), std::make_pair(3.0, 3.0));
  // Two instances of one statement add up.
  poll(103, instances({{"140001", kText, 17}, {"140002", kText, 5}}));
  // Over one second the first instance adds 1 and the second 2, giving 3 for their shared query
  // ID.
  EXPECT_EQ(poll(104, instances({{"140001", kText, 18}, {"140002", kText, 7}})), std::make_pair(3.0, 3.0));
}

TEST_F(PreparedStatements, AnInstanceNoLongerListedIsForgotten) {
  poll(100, instances({{"140001", kText, 10}}));
  poll(101, instances({}));
  // The empty poll dropped the deriver. Had it been kept, this would be (20 - 10) / 2 = 5 instead
  // of 0.
  EXPECT_EQ(poll(102, instances({{"140001", kText, 20}})), std::make_pair(0.0, 0.0)) << "counted afresh";
}

TEST_F(PreparedStatements, AMappedInstanceWithoutVerbIsSkipped) {
  poll(100, instances({{"140001", kText, 10}}));
  zqIdToVerbType().reset();  // as after a TRUNCATE
  // The instance still maps to its query ID, but with no verb to file it under the row adds to
  // neither sum.
  EXPECT_EQ(poll(101, instances({{"140001", kText, 11}})), std::make_pair(-1.0, -1.0));
  zqIdToVerbType().set(idOf(kText), "select");
  // The skipped poll left the deriver at 10 from time 100, so the rate is (12 - 10) / 2 = 1.
  EXPECT_EQ(poll(102, instances({{"140001", kText, 12}})), std::make_pair(1.0, 1.0));
}

TEST_F(PreparedStatements, ErrorsNameTheirStep) {
  struct Case {
    tests::Recorded answer;
    const char* want;
  };
  std::vector<std::string> cols = {"OBJECT_INSTANCE_BEGIN", "SQL_TEXT"};
  for (size_t i = 0; i < kSummaryFields; ++i) cols.push_back("C" + std::to_string(i));
  // An instance number is read as unsigned, so "-5" fails in the first column, before the other
  // cells matter.
  std::vector<tests::Cell> bad = {"-5", kText};
  bad.resize(cols.size(), tests::Cell("1"));
  const Case cases[] = {
      {tests::Failure(tests::ServerError(1142, "42000", "denied")),
       "GetQueryMetrics PS prepstmt query failed: Error 1142 (42000): denied"},
      {tests::Table(cols, {bad}),
       "GetQueryMetrics PS prepstmt scan failed: sql: Scan error on column index 0, name \"OBJECT_INSTANCE_BEGIN\""},
      {tests::Table(cols, {}, base::Error("lost")), "GetQueryMetrics PS prepstmt fetch failed: lost"},
  };
  for (const auto& c : cases) {
    db.Answer(kPreparedStatementsStatement, c.answer);
    SumsByID byId;
    SumsByName byVerb;
    base::Error err = fetchPreparedStatements(db, 100, nullptr, byId, byVerb);
    // Finding the text at position 0 makes this a prefix check, which leaves the wording of the
    // parse error after it open.
    EXPECT_EQ(err.text().rfind(c.want, 0), 0u) << err.text();
  }
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::perfschema
