// The statement sampler on a MariaDB server with performance_schema and the
// statement history on: statements of an "application" connection become
// query samples through a real filter chain, with the user and origin the
// test put in the thread cache. Ticks are given by hand.
#include <gtest/gtest.h>
#include <mysql.h>

#include <map>

#include "agents/checkin/checkin.h"
#include "agents/queryagent/filter/drop_kavrimot_queries/drop_kavrimot_queries.h"
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/query_error/query_error.h"
#include "agents/zq-mysql-metrics/perfschema/digest_mux.h"
#include "agents/zq-mysql-metrics/perfschema/query_metrics.h"
#include "agents/zq-mysql-metrics/perfschema/samples.h"
#include "agents/zq-mysql-metrics/util/threadcache.h"
#include "base/text.h"
#include "core/ts/ts.h"
#include "platform/mysql/pool.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/mariadb/mariadb.h"

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

namespace mysql = platform::mysql;
namespace filter = queryagent::filter;
using core::telemetry::Sample;

// The application's connection: root over the socket, schema "shop".
class appConn {
 public:
  explicit appConn(const tests::MariaDb& server) {
    conn_ = mysql_init(nullptr);
    if (!mysql_real_connect(conn_, nullptr, "root", nullptr, "shop", 0, server.socket().c_str(), 0)) {
      throw std::runtime_error(mysql_error(conn_));
    }
  }
  ~appConn() { mysql_close(conn_); }
  // Runs a statement; a failure is the point of some of them. Its history
  // row is written by the time the next statement answers.
  void run(const std::string& sql) {
    // The error is dropped: a failed statement has no result to read and still leaves a history
    // row, which is what the test wants from it.
    if (mysql_query(conn_, sql.c_str()) == 0) {
      if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
    }
  }
  std::string value(const std::string& sql) {
    if (mysql_query(conn_, sql.c_str())) throw std::runtime_error(sql + ": " + mysql_error(conn_));
    MYSQL_RES* r = mysql_store_result(conn_);
    MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr;
    std::string v = row && row[0] ? row[0] : "";
    if (r) mysql_free_result(r);
    return v;
  }

 private:
  MYSQL* conn_ = nullptr;
};

TEST(SamplesLive, StatementsOfTrackedFamiliesBecomeSamplesThroughTheChain) {
  tests::MariaDb server({.options = {"performance-schema=ON", "performance-schema-consumer-statements-digest=ON",
                                     "performance-schema-consumer-events-statements-current=ON",
                                     "performance-schema-consumer-events-statements-history-long=ON"}});
  server.Exec("CREATE USER mon@'%' IDENTIFIED BY 'monpw'");
  server.Exec("GRANT SELECT, PROCESS ON *.* TO mon@'%'");
  server.Exec("CREATE DATABASE shop");
  server.Exec("CREATE TABLE shop.items (a INT)");
  server.Exec("INSERT INTO shop.items VALUES (1), (2)");
  appConn app(server);
  // History rows carry the performance_schema THREAD_ID, which is not the connection ID. The
  // application has to ask for itself, because CONNECTION_ID() names the connection that runs the
  // query.
  const std::string appThread =
      app.value("SELECT THREAD_ID FROM performance_schema.threads WHERE PROCESSLIST_ID = CONNECTION_ID()");
  ASSERT_FALSE(appThread.empty());

  checkin::ResetForTest();
  zqIdToVerbType().reset();
  QueryTagQueue tags(4096);
  SetQueryTagQueue(&tags);
  util::ThreadCache threadCache(3600, {});
  // The cache is process-wide: the earlier one is kept and put back at the end, before this local
  // one goes.
  util::ThreadCache* previousCache = util::SetThreadCacheForTest(&threadCache);

  auto pool = mysql::Pool::Open(server.TcpRecord("mon", "monpw"));
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  // The wrapper keeps the statements sent through it and their arguments; the end of the test
  // searches them to show which texts were fetched.
  auto db = std::make_shared<tests::RecordingDb>(util::PoolDb(*pool));
  auto provider = NewQueryIDProvider(db, nullptr);

  SamplesQueue samples(400);
  QuerySamplesQueue querySamples(256);
  auto st = checkin::Start("GetSamplesPS");
  auto chain = filter::NewFilterChain({
      std::make_shared<filter::eligible::EligibleFilter>(),
      std::make_shared<filter::long_running::LongRunningFilter>(1e-9),
      std::make_shared<filter::query_error::ErrorFilter>(),
      filter::limit::New(1000),
      std::make_shared<filter::drop_unsampled::DropUnsampledFilter>(),
      std::make_shared<filter::drop_kavrimot_queries::DropKavrimotQueriesFilter>(),
      std::make_shared<AgentQueryFilter>(),
  });
  StatementSampler sampler(db, kHistoryLongTable, samples, querySamples, chain, 4096, 16384, provider, st,
                           SamplerEnv{.host = 9, .samplingOff = [] { return false; }});

  // The first pass finds the watermark only.
  app.run("DO 1");
  // This Tick has to precede the statements under test: the rows it finds are read but not
  // sampled, hence a row_count above 0 with samples_sent at 0. The second Tick takes up what came
  // after.
  ASSERT_TRUE(sampler.Tick(core::ts::Now()));
  auto first = samples.TryReceive();
  ASSERT_TRUE(first);
  EXPECT_GT(first->Get("agents.zq_mysql_metrics.samples.row_count").Value, 0);
  EXPECT_EQ(first->Get("agents.zq_mysql_metrics.samples_sent.tput").Value, 0);
  ASSERT_EQ(st->Get(), "OK");

  const std::string longText = "SELECT '" + std::string(2000, 'x') + "' AS long_one";
  app.run("SELECT a FROM items WHERE a = 1 /* app=web */");
  app.run("SELECT nosuchcolumn FROM items");
  // Division by zero yields NULL with a warning under MariaDB's default sql_mode, so the statement
  // succeeds and SampleWarnings is at least 1.
  app.run("SELECT 1/0 AS divided");
  app.run("/*zqopts=sampleexplain*/ SELECT COUNT(*) FROM items");
  app.run(longText);
  app.run("CREATE USER u2@'%' IDENTIFIED BY 'secretpw'");
  // One more statement on the same connection, so that the history row of CREATE USER is written
  // before it is looked up over another connection. Without it the lookup could come back empty.
  app.run("DO 2");
  // EVENT_ID is unique within a thread only, so the row is named by thread and event together,
  // here and in the check of the text lookups.
  const std::string createUserEvent = server.QueryValue(
      "SELECT EVENT_ID FROM performance_schema.events_statements_history_long WHERE THREAD_ID = " + appThread +
      " AND SQL_TEXT LIKE 'CREATE USER%'");
  ASSERT_FALSE(createUserEvent.empty());

  // The digest-summary poller tracks the families.
  SamplesQueue pollerSamples(10);
  EventsQueue events(40);
  // Samples are taken for tracked families, so this poller has to run between the statements and
  // the second Tick. It has its own samples queue, which keeps its figures apart from the gauges
  // read below.
  QueryMetricsPoller poller(pollerSamples, provider, events, db, nullptr, PollerOptions{},
                            checkin::Start("getQueryMetricsPS"), PollerEnv{.host = 9});
  base::Chan<base::WallTime> ticks(1);
  ASSERT_TRUE(poller.Probe(ticks));
  poller.Poll(core::ts::Now());

  // The entry is keyed by the performance_schema thread ID as a number. It must be there before
  // the Tick that builds the samples, as history rows do not name the user or the client address.
  util::SetThreadUserOrigin(std::stoull(appThread), "appuser", "10.1.2.3:4567");
  ASSERT_TRUE(sampler.Tick(core::ts::Now()));
  auto gauges = samples.TryReceive();
  ASSERT_TRUE(gauges);
  EXPECT_EQ(st->Get(), "OK");

  // Equal texts overwrite one another in the map, so received counts the samples on its own for
  // the comparison with samples_sent.
  std::map<std::string, std::shared_ptr<api_client::QuerySample>> byText;
  std::string seen;
  size_t received = 0;
  while (auto q = querySamples.TryReceive()) {
    ++received;
    std::string text((*q)->Text->begin(), (*q)->Text->end());
    seen += text.substr(0, 80) + "\n";
    byText[text] = *q;
  }
  auto find = [&](const std::string& text) -> const api_client::QuerySample* {
    auto it = byText.find(text);
    return it == byText.end() ? nullptr : it->second.get();
  };

  const api_client::QuerySample* tagged = find("SELECT a FROM items WHERE a = 1 /* app=web */");
  ASSERT_NE(tagged, nullptr) << seen;
  EXPECT_EQ(tagged->Database, "shop");
  EXPECT_EQ(tagged->User, "appuser");
  EXPECT_EQ(tagged->Origin, "10.1.2.3:4567");
  EXPECT_EQ(tagged->Host, 9u);
  EXPECT_GT(tagged->Latency, 0);
  EXPECT_LE(tagged->Ts, core::ts::Now());
  EXPECT_GE(tagged->Ts + 120, core::ts::Now());
  EXPECT_FALSE(tagged->Truncated);

  const api_client::QuerySample* failed = find("SELECT nosuchcolumn FROM items");
  ASSERT_NE(failed, nullptr) << seen;
  EXPECT_EQ(failed->SampleError, "1054");

  const api_client::QuerySample* warned = find("SELECT 1/0 AS divided");
  ASSERT_NE(warned, nullptr) << seen;
  EXPECT_GE(warned->SampleWarnings, 1u);

  // The server keeps 1024 bytes of a text: kept whole, marked truncated.
  const api_client::QuerySample* longOne = nullptr;
  // Searched by its beginning, because the cut text no longer equals longText.
  for (const auto& [text, q] : byText) {
    if (text.starts_with("SELECT 'xxx")) longOne = q.get();
  }
  ASSERT_NE(longOne, nullptr) << seen;
  EXPECT_EQ(longOne->Text->size(), 1024u) << std::string(longOne->Text->end() - 20, longOne->Text->end());
  EXPECT_TRUE(longOne->Truncated);

  for (const auto& [text, q] : byText) {
    EXPECT_EQ(text.find("sampleexplain"), std::string::npos) << text;
    EXPECT_EQ(text.find("secretpw"), std::string::npos) << text;
  }
  EXPECT_GE(gauges->Get("agents.zq_mysql_metrics.samples_failedtext.tput").Value, 1);
  EXPECT_GE(gauges->Get("agents.zq_mysql_metrics.samples_dropped.tput").Value, 1);
  // The gauge holds a plain count here despite its name: it must equal the number of samples just
  // taken from the queue.
  EXPECT_EQ(gauges->Get("agents.zq_mysql_metrics.samples_sent.tput").Value, static_cast<double>(received));

  // No text statement for the sensitive one.
  auto sent = db->Sent();
  auto args = db->SentArgs();
  int texts = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    // A text lookup is recognised by the end of its SQL; its arguments are the thread and the
    // event, both as strings. sent[i] and args[i] belong to the same call.
    if (!sent[i].ends_with("WHERE THREAD_ID=? AND EVENT_ID=?")) continue;
    ++texts;
    EXPECT_FALSE(std::get<std::string>(args[i].at(0).value()) == appThread &&
                 std::get<std::string>(args[i].at(1).value()) == createUserEvent)
        << "the CREATE USER text was asked for";
  }
  // Without this the loop would pass even if no statement had matched the SQL ending.
  EXPECT_GT(texts, 0);

  // Comment tags and the thread's user, database and origin as query tags.
  std::vector<dbagent::QueryTag> got;
  while (auto t = tags.TryReceive()) {
    if (t->Query == tagged->Query) got.push_back(*t);
  }
  for (const dbagent::QueryTag& want :
       {dbagent::QueryTag{tagged->Query, "user", "appuser"}, dbagent::QueryTag{tagged->Query, "db", "shop"},
        dbagent::QueryTag{tagged->Query, "origin", "10_1_2_3"}, dbagent::QueryTag{tagged->Query, "app", "web"}}) {
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want.Key << "=" << want.Value;
  }

  // The tag queue and the thread cache are locals reached through globals, so the globals let go
  // of them first. The provider closes before the pool it queries through.
  SetQueryTagQueue(nullptr);
  util::SetThreadCacheForTest(previousCache);
  provider->Close();
  pool->Close();
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::perfschema
