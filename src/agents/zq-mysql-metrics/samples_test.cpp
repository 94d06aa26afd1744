/*
 * Drives the whole EXPLAIN stage with its real router and worker tasks, but on a scripted
 * database. Samples go into one queue and are read from another, so the tests see what was
 * explained, what was passed by and in which order. The pool that is delivered is only a token,
 * for the connection maker ignores it and wraps the scripted database. A gate in front of that
 * database can hold the worker inside a query, which makes the full-queue case repeatable.
 */
#include "agents/zq-mysql-metrics/samples.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/features/features.h"
#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/connection.h"
#include "agents/zq-mysql-metrics/explain_test_util.h"
#include "agents/zq-mysql-metrics/features.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/test_util.h"
#include "base/task.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using tests::ServerError;
using tests::Table;
using SamplePtr = std::shared_ptr<api_client::QuerySample>;

SamplePtr Sample(uint64_t id, std::string db, std::string text, bool truncated = false) {
  auto s = std::make_shared<api_client::QuerySample>();
  s->Query = id;
  s->Database = std::move(db);
  s->Text = std::vector<uint8_t>(text.begin(), text.end());
  s->Truncated = truncated;
  return s;
}

// Empty when no feature has that name, so a misspelt name fails the comparison.
std::string FeatureState(const std::string& name) {
  for (const auto& f : features::ListForTest()) {
    if (f.Name == name) return f.State;
  }
  return "";
}

// Statements holding "FROM slow" wait until the test opens the gate.
class gatedDb final : public util::Db {
 public:
  explicit gatedDb(std::shared_ptr<util::Db> inner) : inner_(std::move(inner)) {}
  using util::Db::Query;
  base::Result<std::unique_ptr<util::ResultSet>> Query(std::string_view sql,
                                                       const platform::mysql::Args& args) override {
    if (sql.find("FROM slow") != std::string_view::npos) {
      std::unique_lock<std::mutex> l(mu_);
      // Set and announced under the lock before waiting, so WaitUntilHeld can't miss it even if it
      // is called later. The wait gives up the lock, which lets Open take it.
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_; });
    }
    return inner_->Query(sql, args);
  }
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return waiting_; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    // The gate stays open from here on; later slow statements pass without a stop.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<util::Db> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false, open_ = false;
};

// Holds the queues, the explain state and the scripted answers for one run of the stage. The
// output has room for 256 samples, so in these tests the stage never waits for a reader.
class SampleStage : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ParseOptions({}).ok());
    features::ResetForTest();
    initFeatures(nullptr);
    db = std::make_shared<tests::RecordedDb>();
    gate = std::make_shared<gatedDb>(db);
    db->Answer("USE `shop`", Table({}, {}));
    db->Answer("EXPLAIN format=json SELECT 1", Table({"EXPLAIN"}, {{R"({"query_block": {"select_id": 1}})"}}));
    db->Answer("SHOW WARNINGS", Table({"Level", "Code", "Message"}, {}));
    for (const char* t : {"t", "slow"}) {
      db->Answer(std::string("EXPLAIN format=json SELECT a FROM ") + t,
                 Table({"EXPLAIN"}, {{R"({"query_block": {"table": {"table_name": "t"}}})"}}));
    }
  }
  void TearDown() override {
    // Joins a stage the test left running, since its tasks use members of this fixture.
    if (stage) Stop();
    // The option is shared by the process, and one test switches it on.
    extendedExplain().Set(false);
  }

  void Start(bool deliver = true) {
    // The pool is queued before the stage is spawned, so the first sample is sure to find it.
    if (deliver) explainDB.Send(std::make_shared<Pool>());
    stage = std::make_unique<base::Task>(base::Spawn("handleSamples", [this] {
      handleSamples(st, explainDB, samples, explained, events, [this](std::shared_ptr<Pool>) {
        auto c = std::make_unique<recordedExplainConn>(gate);
        c->closedFlag = closed;
        return std::unique_ptr<explainConn>(std::move(c));
      });
    }));
  }
  void Stop() {
    // After the join every sample sent is in the output queue, so a test may count them without
    // waiting.
    samples.Close();
    stage->Join();
    stage.reset();
  }
  // Waits up to ten seconds and gives null on a timeout, so a lost sample fails the test instead
  // of hanging it.
  SamplePtr Next() {
    auto s = explained.ReceiveFor(10s);
    return s ? *s : nullptr;
  }

  explainState st{100};
  explainDBQueue explainDB{1};
  querySampleQueue samples{256}, explained{256};
  base::Chan<api_client::Event> events{40};
  std::shared_ptr<tests::RecordedDb> db;
  std::shared_ptr<gatedDb> gate;
  // Shared with the connection, so it can still be read after the worker has destroyed that.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<base::Task> stage;
};

// Only the first is a candidate. The others fail on a space in the database name, a truncated text
// and a statement that isn't explained.
TEST_F(SampleStage, ExplainsCandidatesAndForwardsTheRest) {
  Start();
  samples.Send(Sample(1, "`shop`", "SELECT a FROM t"));
  samples.Send(Sample(2, "my shop", "SELECT a FROM t"));
  samples.Send(Sample(3, "shop", "SELECT a FROM t", /*truncated=*/true));
  samples.Send(Sample(4, "shop", "SHOW TABLES"));
  // Collected by id, because the router can forward the rejected ones before the worker is done
  // with the first.
  std::map<uint64_t, SamplePtr> got;
  for (int i = 0; i < 4; ++i) {
    SamplePtr s = Next();
    ASSERT_TRUE(s);
    got[s->Query] = s;
  }
  EXPECT_EQ(got[1]->Database, "shop");
  EXPECT_THAT(got[1]->Plan.json, HasSubstr("mysql/json/1"));
  for (uint64_t id : {2, 3, 4}) EXPECT_TRUE(got[id]->Plan.json.empty()) << id;
  EXPECT_EQ(FeatureState("Explain Query Samples"), "Ok");
}

TEST_F(SampleStage, SamplesBeforeTheConnectionGoOnWithoutPlan) {
  Start(/*deliver=*/false);
  samples.Send(Sample(1, "shop", "SELECT a FROM t"));
  SamplePtr first = Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Plan.json.empty());
  EXPECT_FALSE(first->ExplainErr);
  // The worker looks for the connection again at each sample, so the one sent after this gets its
  // plan.
  explainDB.Send(std::make_shared<Pool>());
  samples.Send(Sample(1, "shop", "SELECT a FROM t"));
  SamplePtr second = Next();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Plan.json.empty());
}

TEST_F(SampleStage, ABusyWorkerTakesFiveAndTheSixthGoesStraightOn) {
  Start();
  samples.Send(Sample(100, "shop", "SELECT a FROM slow"));
  // Needed for an exact count: until the worker has taken sample 100 out, that one fills a place
  // in the work queue and the fifth would be refused instead of the sixth.
  gate->WaitUntilHeld();
  // Samples 1 to 5 fill the work queue, whose capacity is 5, and 6 goes straight to the output
  // while the worker is held.
  for (uint64_t id = 1; id <= 6; ++id) samples.Send(Sample(id, "shop", "SELECT a FROM t"));
  SamplePtr straight = Next();
  ASSERT_TRUE(straight);
  EXPECT_EQ(straight->Query, 6u);
  EXPECT_TRUE(straight->Plan.json.empty());
  gate->Open();
  // One worker reads the queue in order, so the held sample comes first and the rest follow as
  // sent.
  for (uint64_t id : {100, 1, 2, 3, 4, 5}) {
    SamplePtr s = Next();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Query, id);
    EXPECT_FALSE(s->Plan.json.empty()) << id;
  }
}

TEST_F(SampleStage, ErrorRecordsOnlyForErrorsWorthShowing) {
  tests::LogCapture logs;
  db->Fail("EXPLAIN format=json SELECT a FROM gone", ServerError(1146, "42S02", "Table 'shop.gone' doesn't exist"));
  db->Fail("EXPLAIN format=json SELECT a FROM t WHERE", ServerError(1064, "42000", "syntax near ''"));
  Start();
  samples.Send(Sample(1, "shop", "SELECT a FROM gone"));
  samples.Send(Sample(2, "shop", "SELECT a FROM t WHERE"));
  // Both pass through the single worker, so they arrive in the order they were sent.
  SamplePtr missing = Next(), bad = Next();
  ASSERT_TRUE(missing && bad);
  EXPECT_FALSE(missing->ExplainErr);
  ASSERT_TRUE(bad->ExplainErr);
  EXPECT_EQ(bad->ExplainErr->Code, 1064);
  EXPECT_THAT(logs.Text(), HasSubstr("Can't EXPLAIN query shop / 0000000000000002: Error 1064 (42000): syntax near"));
  // A missing table is one of the quiet errors: its message goes to the debug log only, while the
  // syntax error is printed and recorded.
  EXPECT_THAT(logs.Text(), testing::Not(HasSubstr("shop.gone")));
}

// Error 1044 on USE makes the worker close its connection for good. The refused sample and the 19
// after it still come out, without plans, with one event in all and no further EXPLAIN.
TEST_F(SampleStage, AccessDeniedEndsTheExplainsAndLosesNoSample) {
  db->Fail("USE `private`", ServerError(1044, "42000", "Access denied for user 'm'@'%' to database 'private'"));
  explainDB.Send(std::make_shared<Pool>());
  explainDB.Close();
  Start(/*deliver=*/false);
  samples.Send(Sample(1, "private", "SELECT a FROM t"));
  SamplePtr denied = Next();
  ASSERT_TRUE(denied);
  EXPECT_FALSE(denied->ExplainErr);
  auto e = events.ReceiveFor(10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "MySQL EXPLAIN error");
  EXPECT_EQ(e->Level, "warn");
  EXPECT_EQ(e->Message,
            "Cannot EXPLAIN Query Samples, EXPLAINS will be disabled. ERROR: 1044 - Access denied for user 'm'@'%' to "
            "database 'private'");
  EXPECT_EQ(FeatureState("Explain Query Samples"), "SetupRequired");
  EXPECT_TRUE(*closed);
  for (uint64_t id = 2; id <= 20; ++id) samples.Send(Sample(id, "shop", "SELECT a FROM t"));
  Stop();
  std::vector<uint64_t> ids;
  while (auto s = explained.TryReceive()) {
    EXPECT_TRUE((*s)->Plan.json.empty());
    ids.push_back((*s)->Query);
  }
  EXPECT_EQ(ids.size(), 19u);
  EXPECT_EQ(db->Count("EXPLAIN format=json SELECT a FROM t"), 0);
  EXPECT_FALSE(events.TryReceive());
}

TEST_F(SampleStage, NoConnectionForGoodForwardsEverything) {
  // Closed while empty, the queue tells the worker that no connection will ever come.
  explainDB.Close();
  Start(/*deliver=*/false);
  for (uint64_t id = 1; id <= 30; ++id) samples.Send(Sample(id, "shop", "SELECT a FROM t"));
  Stop();
  EXPECT_EQ(explained.size(), 30u);
}

TEST_F(SampleStage, DmlExplainStateFollowsPrivileges) {
  extendedExplain().Set(true);
  db->Fail("EXPLAIN format=json UPDATE t SET a = 1", ServerError(1142, "42000", "UPDATE command denied"));
  db->Answer("EXPLAIN format=json UPDATE u SET a = 1", Table({"EXPLAIN"}, {{R"({"query_block": {"select_id": 1}})"}}));
  Start();
  samples.Send(Sample(1, "shop", "UPDATE t SET a = 1"));
  SamplePtr denied = Next();
  ASSERT_TRUE(denied);
  EXPECT_FALSE(denied->ExplainErr);
  // Error 1142 on an UPDATE sets the DML state to false and removes the error record from the
  // sample.
  EXPECT_TRUE(st.dmlExplain().IsFalse());
  // A 2 stops DML samples from reaching EXPLAIN.
  samples.Send(Sample(2, "shop", "UPDATE u SET a = 1"));
  ASSERT_TRUE(Next());
  EXPECT_EQ(db->Count("EXPLAIN format=json UPDATE u SET a = 1"), 0);

  // Put back by hand so that DML is tried again; the success of sample 3 then turns the state
  // true.
  st.setDmlExplain(common::Trilean::kUnknown);
  samples.Send(Sample(3, "shop", "UPDATE u SET a = 1"));
  SamplePtr allowed = Next();
  ASSERT_TRUE(allowed);
  EXPECT_FALSE(allowed->Plan.json.empty());
  EXPECT_TRUE(st.dmlExplain().IsTrue());
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
