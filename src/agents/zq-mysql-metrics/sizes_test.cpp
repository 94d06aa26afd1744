/*
 * Checks how table sizes are read from information_schema, batched, summed and sent as samples. A
 * RecordedDb maps each exact SQL text to a prepared answer, so a statement that changes by one
 * character no longer finds its rows. The first tests call the helper functions directly; the
 * fixture tests run getSizeMetrics over a channel of ticks. Progress there is measured in ticks:
 * one is used for each schema listed and one for each batch, so the ticks left over show where the
 * collector stopped. Shared settings such as maxSubbatchSize and timeAbort are globals, which is
 * why the fixture has a reset step.
 */
#include "agents/zq-mysql-metrics/sizes.h"

#include <gtest/gtest.h>

#include "agents/action/action.h"
#include "agents/zq-mysql-metrics/collector_test_util.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "agents/zq-mysql-metrics/options.h"
#include "base/task.h"
#include "core/ts/ts.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using tests::Cell;
using tests::RecordedDb;
using tests::Table;

// These texts are the lookup keys of the recorded answers, so they have to match the collector's
// statements to the letter.
const std::string kTableList = "SELECT table_name FROM information_schema.TABLES WHERE table_schema=?";
const std::string kColumns =
    "SELECT table_schema, table_name, data_length, index_length, data_free, table_rows FROM information_schema.TABLES";
const std::string kWholeSchema = kColumns + " WHERE table_schema=? AND table_type='BASE TABLE'";
// The table name is bound before the schema here, the reverse of the whole-schema form; the
// expected argument lists below depend on that.
const std::string kOneTable = kColumns + " WHERE table_name=? AND table_schema=? AND table_type='BASE TABLE'";

// Flattens bound arguments for comparison: strings stay as they are and integers get a "#", so the
// number 6 becomes "#6" and can't be mistaken for the string "6". Arguments of other types are
// left out.
std::vector<std::string> texts(const platform::mysql::Args& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (auto* s = std::get_if<std::string>(&a.value())) out.push_back(*s);
    if (auto* i = std::get_if<int64_t>(&a.value())) out.push_back("#" + std::to_string(*i));
  }
  return out;
}

// The result is in byte order, not numeric order: t0, t1, t10, t100 and so on, with t2 far behind.
// The batch bounds expected below follow from this order.
std::vector<std::string> names(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  std::sort(out.begin(), out.end());
  return out;
}

// Turns a list of values into rows of one cell each, the shape of a one-column result.
std::vector<std::vector<Cell>> column(const std::vector<std::string>& values) {
  std::vector<std::vector<Cell>> out;
  for (const auto& v : values) out.push_back({v});
  return out;
}

tests::Recorded sizes(std::vector<std::vector<Cell>> rows) {
  return Table({"table_schema", "table_name", "data_length", "index_length", "data_free", "table_rows"},
               std::move(rows));
}

// The metadata setting is checked before the tables are counted, because the count itself reads
// the table that the setting makes expensive. The column "counted" proves it: with the setting on,
// no count is sent, whatever skipCount says. The limit is inclusive, so 50000 passes and 50001
// fails unless the count is skipped.
TEST(SizeMetricsAvailable, StatsOnMetadataAndTheTableCount) {
  struct {
    Cell stats;
    std::string count;
    bool skipCount;
    std::string err;
    int counted;
  } cases[] = {
      {"OFF", "50000", false, "", 1},
      {"0", "50001", true, "", 0},
      {"OFF", "50001", false, "too many tables 50001 > 50000", 1},
      {"ON", "1", true, "innodb_stats_on_metadata is ON, and that makes I_S.TABLES access very expensive", 0},
      {"on", "1", false, "innodb_stats_on_metadata is ON, and that makes I_S.TABLES access very expensive", 0},
      {"1", "1", true, "innodb_stats_on_metadata is ON, and that makes I_S.TABLES access very expensive", 0},
  };
  for (const auto& c : cases) {
    RecordedDb db;
    db.Answer("SELECT @@innodb_stats_on_metadata", Table({"@@innodb_stats_on_metadata"}, {{c.stats}}));
    db.Answer("SELECT COUNT(*) FROM information_schema.TABLES", Table({"COUNT(*)"}, {{c.count}}));
    EXPECT_EQ(sizeMetricsAvailable(db, c.skipCount).text(), c.err) << *c.stats << " " << c.count;
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM information_schema.TABLES"), c.counted) << *c.stats;
  }
  RecordedDb db;
  db.Fail("SELECT @@innodb_stats_on_metadata", tests::ServerError(1045, "28000", "denied"));
  // rfind with start position 0 matches at the beginning or not at all, so this tests a prefix and
  // leaves the rest of the server's message open.
  EXPECT_EQ(sizeMetricsAvailable(db, true).text().rfind("can't access innodb_stats_on_metadata: Error 1045", 0), 0u);
  // Answering the same statement again replaces the failure above, which lets the check get as far
  // as the count.
  db.Answer("SELECT @@innodb_stats_on_metadata", Table({"v"}, {{"OFF"}}));
  db.Fail("SELECT COUNT(*) FROM information_schema.TABLES", tests::ServerError(1142, "42000", "denied"));
  EXPECT_EQ(sizeMetricsAvailable(db, false).text().rfind("can't access I_S.TABLES: Error 1142", 0), 0u);
}

TEST(Blacklist, BuiltInNamesAndTheOptionsPiecesAsBoundParameters) {
  // Pieces are trimmed and lowercased and empty ones dropped, so this string yields foo, bar,
  // it's, a\b and mysql. The quote and the backslash come through unescaped because the names are
  // bound as parameters and never pasted into the SQL.
  auto got = parseBlacklistedSchemas(" Foo, ,BAR ,,it's,a\\b,mysql");
  EXPECT_EQ(got.size(), 15u);
  for (const char* want : {"foo", "bar", "it's", "a\\b", "kavrimot", "lost+found", "sys"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
  }
  // One question mark is needed for each name; the statement's text therefore depends on the
  // list's length, and a recorded answer has to be registered for that length.
  EXPECT_EQ(schemaListStatement(3),
            "\n\t\t\tSELECT\n\t\t\t\tschema_name\n\t\t\tFROM\n\t\t\t\tinformation_schema.SCHEMATA\n\t\t\tWHERE\n\t\t\t\t"
            "schema_name NOT IN (?,?,?)");
  RecordedDb db;
  // The NULL and the empty name are in the answer to show that both are skipped.
  db.Answer(schemaListStatement(got.size()), Table({"schema_name"}, {{"b"}, {std::nullopt}, {""}, {"a"}}));
  auto schemas = getSchemaList(db, got);
  ASSERT_TRUE(schemas.ok());
  EXPECT_EQ(*schemas, (std::vector<std::string>{"b", "a"}));  // the server's order
  ASSERT_EQ(db.SentArgs().size(), 1u);
  EXPECT_EQ(texts(db.SentArgs()[0]), got);
}

TEST(TableBatches, RangesOfSortedTables) {
  // In byte order the 50th of these names is t35 and the 100th is t80, which gives batches of 50,
  // 50 and 20.
  const auto t120 = names("t", 120);
  auto batches = getTableBatches({{"s", t120}, {"u", names("u", 50)}, {"v", {"v0"}}}, 50, false);
  ASSERT_EQ(batches.size(), 5u);
  // The first batch has no lower bound and the last has no upper bound, so together the ranges
  // cover the whole schema without a gap. A batch doesn't cross into the next schema, even when it
  // is short.
  EXPECT_EQ(batches[0].String(), "s[\"\"..\"t35\":50]");
  EXPECT_EQ(batches[1].String(), "s[\"t36\"..\"t80\":50]");
  EXPECT_EQ(batches[2].String(), "s[\"t81\"..\"\":20]");
  EXPECT_EQ(batches[3].String(), "u[\"\"..\"\":50]");
  EXPECT_EQ(batches[4].String(), "v[\"\"..\"\":1]");
  EXPECT_FALSE(batches[4].oneTable());  // a whole schema of one table

  auto ones = getTableBatches({{"s", {"a", "b"}}}, 1, true);
  ASSERT_EQ(ones.size(), 2u);
  // With a batch size of 1 the table's name stands in the upper bound and the lower one stays
  // empty.
  EXPECT_EQ(ones[1].String(), "s[\"\"..\"b\":1]");
  EXPECT_TRUE(ones[1].useTablespaces);
  // A size of 0 is treated as 1 and gives two batches, while a negative size gives none.
  EXPECT_EQ(getTableBatches({{"s", {"a", "b"}}}, 0, false).size(), 2u);
  EXPECT_TRUE(getTableBatches({{"s", {"a", "b"}}}, -1, false).empty());

  // The 51st name in byte order is t9, left alone in the last batch. Its name is in the lower
  // bound, so oneTable has to recognise a single table from either end.
  auto remainder = getTableBatches({{"s", names("t", 51)}}, 50, false);
  ASSERT_EQ(remainder.size(), 2u);
  EXPECT_TRUE(remainder[1].oneTable());
  EXPECT_EQ(remainder[1].String(), "s[\"t9\"..\"\":1]");
  EXPECT_EQ(tableCountList({"s", {"a", "b"}}).String(), "s count=2");
}

// The fields of each batch are schema, lower bound, upper bound, table count and the choice of
// tablespaces. An empty bound adds no condition. BINARY makes the server compare names bytewise,
// in the same order in which the batches were cut.
TEST(TableBatches, StatementsAndArguments) {
  struct {
    tableBatch b;
    std::string sql;
    std::vector<std::string> args;
  } cases[] = {
      {{"s", "", "", 50, false}, kWholeSchema, {"s"}},
      {{"s", "", "t35", 50, false}, kWholeSchema + " AND BINARY table_name<=?", {"s", "t35"}},
      {{"s", "t36", "t80", 50, false}, kWholeSchema + " AND BINARY table_name>=? AND BINARY table_name<=?",
       {"s", "t36", "t80"}},
      {{"s", "t9", "", 1, false}, kOneTable, {"t9", "s"}},
      {{"s", "", "b", 1, true},
       "SELECT ?, ?, SUM(ALLOCATED_SIZE), 0, 0, 0 FROM information_schema.INNODB_SYS_TABLESPACES WHERE NAME=?",
       {"s", "b", "s/b"}},
      {{"shop", "a", "k", 9, true},
       "SELECT ?, SUBSTR(NAME,?) AS tblname, SUM(ALLOCATED_SIZE), 0, 0, 0 FROM "
       "information_schema.INNODB_SYS_TABLESPACES WHERE NAME LIKE ? AND BINARY SUBSTR(NAME,?)>=? AND BINARY "
       "SUBSTR(NAME,?)<=? GROUP BY tblname ORDER BY NULL",
       {"shop", "#6", "shop/%", "#6", "a", "#6", "k"}},
  };
  for (const auto& c : cases) {
    auto [sql, args] = c.b.sql();
    EXPECT_EQ(sql, c.sql) << c.b.String();
    EXPECT_EQ(texts(args), c.args) << c.b.String();
  }
}

// The batch size is the table count divided by the target in seconds, kept between 1 and the
// maximum: 72000 over an hour gives 20, 360000 gives 100 and is cut to 50, and 600 gives less than
// one and is raised to 1. Targets under a second count as one second, so 10 tables in 500ms give
// 10 and not 20.
TEST(TableBatches, RebatchSizeFollowsTheTarget) {
  struct {
    int64_t total, max;
    base::Duration target;
    int64_t size;
  } cases[] = {
      {600, 50, 1h, 1},          {360000, 50, 1h, 50}, {72000, 50, 1h, 20}, {600, 1, 1s, 1},
      {600, 50, 500ms, 50},      {600, 50, 0s, 50},    {600, 50, -5s, 50},  {10, 50, 500ms, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rebatchSize(c.total, c.max, c.target), c.size) << c.total << " " << c.max << " " << c.target.count();
  }
}

TEST(TopSizes, LargestByEachMeasureAndOther) {
  // Adding the same name twice sums the entries, which is how tables of one name in several
  // schemas are merged.
  sizeMap m;
  aggregateSizeData(m, "big", 1000, 100, 10, 5);
  aggregateSizeData(m, "orders", 10, 1, 1, 1);
  aggregateSizeData(m, "orders", 20, 2, 2, 2);
  aggregateSizeData(m, "other", 1, 1, 1, 1);
  aggregateSizeData(m, "empty", 0, 0, 0, 0);
  EXPECT_EQ(m["orders"], (sizeData{"orders", 30, 3, 3, 3}));
  // "big" leads in each measure, so it takes the one place. The rest go into "other", together
  // with the real table of that name: 30 + 1 + 0 = 31 for the data length.
  auto top = getTop(m, 1);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0], (sizeData{"big", 1000, 100, 10, 5}));
  EXPECT_EQ(top[1], (sizeData{"other", 31, 4, 4, 4}));
  // With no places to give, everything ends up in "other".
  EXPECT_EQ(getTop(m, 0).size(), 1u);

  dbagent::hostId = 3;
  auto s = makeSample(top, {{"shop", 1, 2, 3, 4}}, 99);
  EXPECT_EQ(s.Timestamp, 99u);
  // Three entries, big, other and shop, with five metrics each. The fifth is total_length, the sum
  // of data and index length: 1000 + 100 = 1100.
  EXPECT_EQ(s.GetNumMetrics(), 15u);
  EXPECT_EQ(s.Get("host.tables.big.total_length").Value, 1100);
  EXPECT_EQ(s.Get("host.tables.other.row_count").Value, 4);
  EXPECT_EQ(s.Get("host.dbs.shop.data_free").Value, 3);
  EXPECT_EQ(s.Get("host.dbs.shop.index_length").Type, 'g');
}

class SizeCollectorTest : public collectorTest {
 protected:
  std::shared_ptr<RecordedDb> db = std::make_shared<RecordedDb>();
  void SetUp() override {
    host = 5;
    collectorTest::SetUp();
  }
  // Puts the globals back to known values, so that a test which lowers a limit can't affect the
  // next one. Tests that loop over cases call it again for each case.
  void reset() override {
    collectorTest::reset();
    metricagent::topTableLimit = 50;
    metricagent::topSchemaLimit = 50;
    timeAbort = 0s;
  }
  // The schema list is registered for the number of built-in names alone, so it is found just when
  // no further schemas are blacklisted.
  void schemas(std::vector<std::string> list) {
    db->Answer(schemaListStatement(parseBlacklistedSchemas("").size()), Table({"schema_name"}, column(list)));
  }
  // Runs the collector over pre-filled ticks from 1000; returns the ticks left.
  size_t runOver(int n, const std::string& mode = "true", tags::TagQueue* tagQueue = nullptr) {
    // The channel has room for all the ticks and is closed before the run, so the collector can
    // run in the calling thread without blocking, and it ends by itself if nothing stops it
    // earlier.
    TickChannel ticks(n);
    for (int i = 0; i < n; ++i) ticks.Send(core::ts::Time(1000 + i));
    ticks.Close();
    auto st = checkin::StartWithTimeout("getSizeMetrics", 0s);
    getSizeMetrics(samples, ticks, *db, *st, mode, tagQueue, events, 5);
    return ticks.size();
  }
  static std::string status() { return checkinStatus("getSizeMetrics"); }

};

TEST_F(SizeCollectorTest, APassSumsTablesAcrossSchemasAndIsResentEveryTick) {
  schemas({"shop", "blog", "empty"});
  // Answers are handed out in the order of the calls, which follows the schema list: shop, blog,
  // empty. The last has no tables and so adds no batch.
  db->AnswerInTurn(kTableList, {Table({"table_name"}, column({"orders", "big", "x"})),
                                Table({"table_name"}, column({"orders", "other"})), Table({"table_name"}, {})});
  // The row of x has a NULL size and is left out entirely. The row of huge stays, but its sizes,
  // one too large and one negative, count as zero while its data_free and row count are kept.
  db->AnswerInTurn(kWholeSchema,
                   {sizes({{"shop", "big", "1000", "100", "10", "5"},
                           {"shop", "orders", "10", "1", "1", "1"},
                           {"shop", "x", std::nullopt, "1", "1", "1"},
                           {"shop", "huge", "1e19", "-5", "1", "1"}}),
                    sizes({{"blog", "orders", "20", "2", "2", "2"}, {"blog", "other", "1", "1", "1", "1"}})});
  metricagent::topTableLimit = 2;
  tags::TagQueue tagQueue(1);
  TickChannel ticks(1);
  auto st = checkin::StartWithTimeout("getSizeMetrics", 0s);
  // The tick channel holds a single tick, so the collector needs its own task; sending all five
  // from one thread would block.
  base::Task collector = base::Spawn("sizes", [&] { getSizeMetrics(samples, ticks, *db, *st, "auto", &tagQueue, events, 5); });
  for (Ts t = 1; t <= 5; ++t) ticks.Send(core::ts::Time(t));  // three list ticks, two batches
  auto pass = samples.Receive();
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(pass->Timestamp, 5u);
  EXPECT_EQ(pass->Host, 5u);
  EXPECT_EQ(pass->Get("host.tables.big.data_length").Value, 1000);
  EXPECT_EQ(pass->Get("host.tables.orders.data_length").Value, 30);  // one name in two schemas
  EXPECT_EQ(pass->Get("host.tables.orders.row_count").Value, 3);
  EXPECT_EQ(pass->Get("host.tables.other.data_length").Value, 1);  // the table "other" and huge's zeroed sizes
  // One from the table "other" and one from huge; the skipped x would have made it 3.
  EXPECT_EQ(pass->Get("host.tables.other.data_free").Value, 2);
  EXPECT_FALSE(pass->Has("host.tables.huge.data_length"));
  EXPECT_EQ(pass->Get("host.dbs.shop.data_length").Value, 1010);
  // 100 + 1 + 0: the index length of x is missing here too, as its whole row was skipped.
  EXPECT_EQ(pass->Get("host.dbs.shop.index_length").Value, 101);
  EXPECT_EQ(pass->Get("host.dbs.blog.total_length").Value, 24);
  auto sent = tagQueue.TryReceive();
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(sent->Additions.has_value());
  // The schema without tables gets no tag, and blog comes first although the server listed shop
  // first.
  EXPECT_EQ(sent->Additions->size(), 2u);
  EXPECT_EQ((*sent->Additions)[0].Key, "blog");
  // Once a pass is complete, each tick sends its result again under the new time, while the next
  // pass is still being collected.
  for (Ts t = 6; t <= 8; ++t) {
    ticks.Send(core::ts::Time(t));
    auto again = samples.Receive();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Timestamp, t);
    EXPECT_EQ(again->Points.size(), pass->Points.size());
  }
  // Closing the ticks ends the collector; Join would wait forever without it.
  ticks.Close();
  collector.Join();
}

TEST_F(SizeCollectorTest, FiveFailuresInARowEndTheCollectorOnTheSixthTick) {
  schemas({"shop"});
  db->Answer(kTableList, Table({"table_name"}, column({"a", "b"})));
  // The last recorded answer repeats, so this single failure serves all five queries.
  db->AnswerInTurn(kWholeSchema, {tests::Failure(tests::ServerError(1205, "HY000", "Lock wait timeout"))});
  tests::LogCapture logs(log::kWarn, true);
  EXPECT_EQ(runOver(10), 3u);  // one list tick, five failures, the end
  EXPECT_EQ(logs.Count("[WARN] getSizeMetrics batchQuery shop[\"\"..\"\":2] failed: Error 1205"), 5u) << logs.Text();
  auto e = events.TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Type, "Size Metrics Aborted");
  EXPECT_EQ(e->Message, "Too many errors. Disabling database size metrics");
  // The ticks start at 1000 and seven are used, so the event carries the time of the seventh,
  // 1006.
  EXPECT_EQ(e->Start, 1006u);
  EXPECT_EQ(status(), "Error");  // mode "true"
}

TEST_F(SizeCollectorTest, AGoodBatchResetsTheFailures) {
  schemas({"shop"});
  db->Answer(kTableList, Table({"table_name"}, column({"a", "b"})));
  // One table to a batch makes the collector use the one-table statement, the one the answers
  // below are registered for.
  maxSubbatchSize = 1;
  const auto fail = tests::Failure(tests::ServerError(1205, "HY000", "Lock wait timeout"));
  const auto good = sizes({{"shop", "a", "1", "1", "1", "1"}});
  auto broken = good;
  // This answer delivers its rows and then fails. It has to count as a failure like a refused
  // query.
  broken.afterRows = base::Error("connection lost");
  db->AnswerInTurn(kOneTable, {fail, fail, fail, broken, good, fail});
  tests::LogCapture logs(log::kWarn, true);
  // the list, four failures, a good batch, five failures, the end
  EXPECT_EQ(runOver(20), 20u - 12u);
  // Five queries up to the good batch and five more after it. If the good batch didn't clear the
  // count, the collector would end after the sixth.
  EXPECT_EQ(db->Count(kOneTable), 10);
  EXPECT_EQ(logs.Count("[WARN] getSizeMetrics short fetch: connection lost"), 1u) << logs.Text();
  ASSERT_TRUE(events.TryReceive().has_value());
}

TEST_F(SizeCollectorTest, NullSizesGiveAnEmptySampleAndTheOneTableFormKeepsItsOwnName) {
  schemas({"shop"});
  db->Answer(kTableList, Table({"table_name"}, column({"T"})));
  maxSubbatchSize = 0;  // counts as one
  // The server's comparison ignores case, so a lookup of T can return t as well. The row of t has
  // valid sizes and would show up in the sample if the collector didn't compare the exact name.
  db->Answer(kOneTable, sizes({{"shop", "t", "5", "5", "5", "5"}, {"shop", "T", std::nullopt, "1", "1", "1"}}));
  tests::LogCapture logs(log::kDebug, true);
  runOver(3);
  auto s = samples.TryReceive();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Timestamp, 1001u);
  EXPECT_EQ(s->GetNumMetrics(), 0u);
  EXPECT_EQ(logs.Count("getSizeMetrics no size available for tables shop[\"\"..\"T\":1]: \"shop\"/\"T\""), 1u)
      << logs.Text();
}

TEST_F(SizeCollectorTest, OneBatchSlowerThanTheLimitStopsTheCollector) {
  schemas({"shop"});
  db->Answer(kTableList, Table({"table_name"}, column({"a"})));
  db->Answer(kWholeSchema, sizes({{"shop", "a", "1", "1", "1", "1"}}));
  timeAbort = 3s;
  base::FakeClock clock;
  // The fake clock is the default one while this object lives, so the collector measures the 3.5
  // seconds without the test waiting for them.
  base::ScopedDefaultClock scoped(clock);
  slowDb slow(*db, clock, 3500ms);
  tests::LogCapture logs(log::kWarn, true);
  TickChannel ticks(5);
  for (Ts t = 1; t <= 5; ++t) ticks.Send(core::ts::Time(t));
  ticks.Close();
  auto st = checkin::StartWithTimeout("getSizeMetrics", 0s);
  getSizeMetrics(samples, ticks, slow, *st, "auto", nullptr, events, 0);
  EXPECT_EQ(ticks.size(), 3u);  // the list, the first batch
  EXPECT_EQ(logs.Count("Size Metrics Aborted: Poll time exceeded, lasting 3.5s. Disabling table size metrics"), 1u)
      << logs.Text();
  // The batch that took too long completes no pass, so its sizes aren't sent.
  EXPECT_FALSE(samples.TryReceive().has_value());
  EXPECT_EQ(status(), "OK");  // mode "auto"
}

TEST_F(SizeCollectorTest, NoSchemasOrNoTablesStopAtOnce) {
  for (const char* mode : {"auto", "true"}) {
    reset();
    db->Reset();
    schemas({});
    tests::LogCapture logs(log::kWarn, true);
    // Without schemas the collector stops before it takes a tick; with a schema that has no tables
    // it uses one tick for the list and stops then.
    EXPECT_EQ(runOver(2, mode), 2u);
    EXPECT_EQ(logs.Count("getSizeMetrics table list failed: no schemas found, cannot generate table size metrics"),
              1u);
    EXPECT_EQ(status(), std::string(mode) == "auto" ? "OK" : "Error");
    db->Reset();
    schemas({"shop"});
    db->Answer(kTableList, Table({"table_name"}, {}));
    EXPECT_EQ(runOver(2, mode), 1u);
    EXPECT_EQ(logs.Count("getSizeMetrics table batches failed"), 1u);
  }
}

// Records the sources it hands out.
class recordingSyncer final : public tags::Syncer {
 public:
  // Keeps the queue it returns, so that the test can look at it after the collector has ended.
  std::shared_ptr<tags::TagQueue> AddSource(const std::string& name) override {
    names.push_back(name);
    queue = std::make_shared<tags::TagQueue>(1);
    return queue;
  }
  std::vector<std::string> names;
  std::shared_ptr<tags::TagQueue> queue;
};

TEST_F(SizeCollectorTest, StartUpChecksFirstAndRegistersTheTagSource) {
  // The field "logged" has three meanings: null for a collector that stays off silently, an empty
  // string for one that starts, and a text for one that is refused with that message. The refusal
  // is INFO for "auto" and WARN for a mode that was asked for by name.
  struct {
    const char* mode;
    const char* stats;
    int64_t tags;
    const char* logged;  // empty: the collector starts
  } cases[] = {
      {"false", "OFF", 0, nullptr},
      {"auto", "ON", 0, "[INFO] size metrics disabled: innodb_stats_on_metadata is ON"},
      {"innodb_sys_tablespaces", "1", 0, "[WARN] size metrics disabled: innodb_stats_on_metadata is ON"},
      {"true", "OFF", 3, ""},
      {"true", "OFF", 0, ""},
  };
  for (const auto& c : cases) {
    reset();
    db->Reset();
    // Set returns an error value, which is false when the mode was accepted.
    ASSERT_FALSE(enableTableSizes.Set(c.mode));
    maxSchemaTags = c.tags;
    db->Answer("SELECT @@innodb_stats_on_metadata", Table({"v"}, {{c.stats}}));
    schemas({});  // a collector that starts ends at once
    recordingSyncer syncer;
    auto global = core::polytick::NewManual();
    tests::LogCapture logs(log::kInfo, true);
    launchSizeMetrics(*global, db, &syncer);
    if (c.logged && *c.logged) {
      EXPECT_EQ(logs.Count(c.logged), 1u) << c.mode << "\n" << logs.Text();
    }
    // A started collector runs in a task of its own, so its log lines and its closed queue can be
    // relied on after this join.
    metricagent::JoinRobustTasksForTest();
    const bool started = c.logged && !*c.logged;
    EXPECT_EQ(logs.Count("getSizeMetrics table list failed"), started ? 1u : 0u) << c.mode;
    // The tag source is registered when the collector starts and the tag limit is above zero; a
    // refused start leaves no source behind.
    EXPECT_EQ(syncer.names, started && c.tags > 0 ? std::vector<std::string>{"getSizeMetrics"}
                                                  : std::vector<std::string>{})
        << c.mode;
    if (syncer.queue) {
      EXPECT_TRUE(syncer.queue->closed());
    }
    EXPECT_EQ(db->Count("SELECT @@innodb_stats_on_metadata"), std::string(c.mode) == "false" ? 0 : 1);
    global->Stop();
  }
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
