/*
 * Checks the provider through its factory against a scripted database, a fake clock and a captured
 * log. A test scripts the answer to each statement, makes the provider, whose warm-up runs on the
 * calling thread, and compares what ID returns with a digest of the same text computed here. The
 * number of lookup statements the database has seen tells a cached answer from a fetched one. Age
 * and ticks are separate: uptime gives an entry's age, the fake clock fires the expiry ticker, and
 * the expiries channel reports that a pass has ended.
 */
#include "agents/zq-mysql-metrics/perfschema/query_id.h"

#include <gtest/gtest.h>

#include <atomic>

#include "agents/metricagent/metricagent.h"
#include "agents/proto/mysql/mysql.h"
#include "agents/queries/digestqueue.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/text.h"
#include "core/ident/ident.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

using namespace std::chrono_literals;

std::string hexDigest(int n) { return base::Sprintf("%032x", n); }

// The query ID and verb the agent gives a statement text.
IDAnswer idOf(std::string text, bool sensitive = false) {
  core::digest::DigestResult d = proto::mysql::Digest(text);
  return {core::ident::IDFromString(d.digest), d.verb, sensitive};
}

// The answers of one lookup by DIGEST_TEXT.
tests::Recorded textRow(tests::Cell text) { return tests::Table({"DIGEST_TEXT"}, {{std::move(text)}}); }

// The provider's callbacks point into this fixture, so a test's provider has to end before the
// fixture does, as a local of the test body will.
class Provider : public ::testing::Test {
 protected:
  Provider() : logs(log::kInfo, true) { db->Answer(kWarmupStatement, tests::Table({"DIGEST", "MAX(DIGEST_TEXT)"}, {})); }

  std::shared_ptr<QueryIDProvider> make() {
    ProviderEnv env;
    env.clock = &clock;
    env.uptime = [this] { return uptime.load(); };
    env.afterExpiry = [this] { expiries.Send(1); };
    return NewQueryIDProvider(db, nullptr, env);
  }
  // Moves to the next expiry pass at uptime `now` and waits until it ran.
  void expireAt(uint32_t now) {
    // Set before the clock moves, since the pass may read the uptime on its own task as soon as
    // the ticker fires.
    uptime = now;
    clock.Advance(900s);
    // Waits on the real clock, because the fake one stands still here. A failed ASSERT leaves only
    // this helper, and the test goes on.
    ASSERT_TRUE(expiries.ReceiveFor(10s, base::RealClock()));
  }
  int lookups() const { return db->Count(kDigestTextStatement); }

  tests::LogCapture logs;
  base::FakeClock clock;
  std::atomic<uint32_t> uptime{10};
  base::Chan<int> expiries{16};
  std::shared_ptr<tests::RecordedDb> db = std::make_shared<tests::RecordedDb>();
};

TEST_F(Provider, WarmUpFillsTheCacheWithoutLookups) {
  db->Answer(kWarmupStatement, tests::Table({"DIGEST", "MAX(DIGEST_TEXT)"},
                                            {
                                                {hexDigest(1), "SELECT * FROM t WHERE id = 5"},
                                                {hexDigest(2), "SET PASSWORD = 'secret'"},
                                                {std::string(64, 'a'), "CREATE USER 'u'@'%' IDENTIFIED BY 'p'"},
                                                {"abc", "SELECT 2"},            // not a DIGEST
                                                {hexDigest(3), std::nullopt},   // no text
                                                {hexDigest(4), ""},             // empty text
                                                {std::nullopt, "SELECT 3"},     // no DIGEST
                                                {hexDigest(1), "SELECT 1"},     // met already
                                            }));
  // Four rows have a DIGEST of 32 or 64 characters and a text; the second row for digest 1 counts
  // as valid but adds no node, hence 4 valid and 3 nodes. With no digest queue the sleep budget
  // stays at 100.
  auto p = make();
  EXPECT_EQ(logs.Count("[INFO] IdProvider warmup: 8 rows fetched, 4 valid, 3 nodes, 100 unused sleeps, "
                       "0 unsent digests"),
            1u)
      << logs.Text();
  // The first text met for a DIGEST stands: the later "SELECT 1" does not replace it.
  EXPECT_EQ(p->ID(hexDigest(1)), idOf("SELECT * FROM t WHERE id = 5"));
  EXPECT_EQ(p->ID(hexDigest(2)), idOf("SET PASSWORD = 'secret'", true));
  EXPECT_EQ(p->ID(std::string(64, 'a')), idOf("CREATE USER 'u'@'%' IDENTIFIED BY 'p'", true));
  EXPECT_EQ(lookups(), 0);
  ASSERT_EQ(db->Sent().size(), 1u);
  EXPECT_EQ(db->Sent()[0], metricagent::Marker() + kWarmupStatement);
}

// Takes nothing: the digest queue's tick never comes.
class noUpload final : public queries::ApiClient {
 public:
  api_client::Reply BulkCreate(const std::vector<api_client::Query>&) override { return {}; }
};

TEST_F(Provider, AFullDigestQueueIsRetriedWithinOneSleepBudgetDuringTheWarmUp) {
  db->Answer(kWarmupStatement, tests::Table({"DIGEST", "MAX(DIGEST_TEXT)"}, {{hexDigest(1), "SELECT a FROM t"},
                                                                             {hexDigest(2), "SELECT b FROM t"},
                                                                             {hexDigest(3), "SELECT c FROM t"}}));
  db->Answer(kDigestTextStatement, textRow("SELECT d FROM t"));
  base::Chan<base::WallTime> noTicks(1);
  auto dq = queries::NewDigestQueue(1, 100, 0, std::make_shared<noUpload>(), noTicks, {});
  ProviderEnv env;
  env.clock = &clock;
  std::shared_ptr<QueryIDProvider> p;
  // The warm-up sleeps on the fake clock, so it needs a task of its own while this one moves the
  // time.
  base::Task warm = base::Spawn("warm-up", [&] { p = NewQueryIDProvider(db, dq.get(), env); });
  // The first digest fills the queue; the second sleeps the whole budget
  // (the expiry timer is the other pending alarm).
  for (int sleep = 0; sleep < 100; ++sleep) {
    // Time moves only once the sleep is registered; an earlier Advance would pass it by and leave
    // the warm-up asleep.
    ASSERT_TRUE(clock.AwaitPending(2)) << sleep;
    clock.Advance(100ms);
  }
  warm.Join();
  // The 100 sleeps of 100 ms are shared by the whole warm-up: the second digest uses them all up,
  // the third gets none, and both stay unsent though all three are cached.
  EXPECT_EQ(logs.Count("[INFO] IdProvider warmup: 3 rows fetched, 3 valid, 3 nodes, 0 unused sleeps, 2 unsent digests"),
            1u)
      << logs.Text();
  // After the warm-up one attempt is made, without sleeping.
  EXPECT_NE(p->ID(hexDigest(4)).id, 0u);
  // The provider holds a plain pointer to the queue, so it goes first.
  p.reset();
  noTicks.Close();
}

TEST_F(Provider, AFailedWarmUpIsLoggedAndLookupsGoOnDemand) {
  db->Fail(kWarmupStatement, tests::ServerError(1142, "42000", "SELECT command denied"));
  db->Answer(kDigestTextStatement, textRow("SELECT a FROM b"));
  auto p = make();
  EXPECT_EQ(logs.Count("[WARN] IdProvider warmup: 0 rows fetched, 0 valid, 0 nodes. Error: Error 1142 (42000): "
                       "SELECT command denied"),
            1u)
      << logs.Text();
  EXPECT_EQ(p->ID(hexDigest(7)), idOf("SELECT a FROM b"));
  ASSERT_EQ(lookups(), 1);
  // The DIGEST travels as a bound parameter.
  ASSERT_EQ(db->SentArgs().back().size(), 1u);
  EXPECT_EQ(std::get<std::string>(db->SentArgs().back()[0].value()), hexDigest(7));
  EXPECT_EQ(p->ID(hexDigest(7)), idOf("SELECT a FROM b"));
  EXPECT_EQ(lookups(), 1);
}

// Answers without a family are cached like the others, so a DIGEST with no usable text costs one
// statement and not one per call.
TEST_F(Provider, LookupOutcomesAreCached) {
  struct Case {
    const char* name;
    tests::Recorded answer;
    IDAnswer want;
  };
  const Case cases[] = {
      {"a statement", textRow("UPDATE t SET a = 1"), idOf("UPDATE t SET a = 1")},
      {"a password", textRow("GRANT ALL ON *.* TO 'u'@'%' IDENTIFIED BY 'x'"),
       idOf("GRANT ALL ON *.* TO 'u'@'%' IDENTIFIED BY 'x'", true)},
      {"a statement error", tests::Failure(tests::ServerError(1146, "42S02", "no table")), {}},
      {"no row", tests::Table({"DIGEST_TEXT"}, {}), {}},
      {"NULL", textRow(std::nullopt), {}},
      {"an empty text", textRow(""), {}},
      {"nothing to digest", textRow("/* only a comment */"), {}},
  };
  auto p = make();
  int n = 0;
  for (const auto& c : cases) {
    db->Answer(kDigestTextStatement, c.answer);
    // A fresh DIGEST for each case keeps the cached answers apart, and n, raised here, is also the
    // total of lookups expected so far: 1 after the first case, 7 after the last.
    std::string digest = hexDigest(100 + n++);
    EXPECT_EQ(p->ID(digest), c.want) << c.name;
    EXPECT_EQ(p->ID(digest), c.want) << c.name << ", again";
    EXPECT_EQ(lookups(), n) << c.name << ": the second call is answered from the cache";
  }
}

// Holds every lookup until released.
class heldDb final : public util::Db {
 public:
  explicit heldDb(std::shared_ptr<tests::RecordedDb> db) : db_(std::move(db)) {}
  using util::Db::Query;
  base::Result<std::unique_ptr<util::ResultSet>> Query(std::string_view sql,
                                                        const platform::mysql::Args& args) override {
    // Only lookups are held. The warm-up statement has no such clause and passes, or making the
    // provider would hang.
    if (sql.find("WHERE DIGEST = ?") != std::string_view::npos) {
      entered.Fire();
      release.Wait();
    }
    return db_->Query(sql, args);
  }
  base::Signal entered, release;

 private:
  std::shared_ptr<tests::RecordedDb> db_;
};

TEST_F(Provider, TwoCallersShareOneLookup) {
  db->Answer(kDigestTextStatement, textRow("DELETE FROM t WHERE a = 1"));
  auto held = std::make_shared<heldDb>(db);
  ProviderEnv env;
  env.clock = &clock;
  auto p = NewQueryIDProvider(held, nullptr, env);
  IDAnswer a, b;
  base::Task first = base::Spawn("first", [&] { a = p->ID(hexDigest(9)); });
  held->entered.Wait();
  base::Task second = base::Spawn("second", [&] { b = p->ID(hexDigest(9)); });
  // The second caller finds the lookup pending; give it time to get there.
  base::RealClock().SleepFor(50ms);
  held->release.Fire();
  first.Join();
  second.Join();
  EXPECT_EQ(a, idOf("DELETE FROM t WHERE a = 1"));
  EXPECT_EQ(b, a);
  // A second caller that came only after the release would take the cached answer, so a slow
  // machine does not change this count.
  EXPECT_EQ(lookups(), 1);
}

TEST_F(Provider, FourFailuresAreForGoodAndEachExpiryIsLogged) {
  db->Answer(kDigestTextStatement, tests::Failure(tests::ServerError(2013, "HY000", "Lost connection")));
  auto p = make();
  // The failure is stamped with this uptime: at 1500 it is 500 s old and kept, at 1700 it is 700 s
  // old and dropped, which lets the next call ask the server again.
  uptime = 1000;
  EXPECT_EQ(p->ID(hexDigest(5)).id, 0u);
  EXPECT_EQ(lookups(), 1);
  expireAt(1500);  // failures are kept for 600 s
  EXPECT_EQ(logs.Count("IDProvider discarded"), 0u);
  EXPECT_EQ(p->ID(hexDigest(5)).id, 0u);
  EXPECT_EQ(lookups(), 1);

  expireAt(1700);
  EXPECT_EQ(logs.Count("[INFO] IDProvider discarded 0+1=1 items [0+1=1 -> 0+0=0]; 0 perma-errors [0 new]"), 1u)
      << logs.Text();
  // Lookups two to four run at uptimes 1700, 2400 and 3100, and the pass 700 s after each clears
  // its failure. After the fourth the DIGEST is a perma-error, and neither another call nor a
  // further 5000 s brings a fifth lookup.
  for (int failure = 2; failure <= 4; ++failure) {
    EXPECT_EQ(p->ID(hexDigest(5)).id, 0u);
    EXPECT_EQ(lookups(), failure);
    expireAt(uptime + 700);
  }
  EXPECT_EQ(logs.Count("[INFO] IDProvider discarded 0+1=1 items [0+1=1 -> 0+0=0]; 1 perma-errors [1 new]"), 1u)
      << logs.Text();
  EXPECT_EQ(p->ID(hexDigest(5)).id, 0u);
  expireAt(uptime + 5000);
  EXPECT_EQ(p->ID(hexDigest(5)).id, 0u);
  EXPECT_EQ(lookups(), 4);
}

TEST_F(Provider, ValidEntriesExpireOnlyInALargeCache) {
  // The two sizes lie on either side of the limit: 19999 valid entries are all kept despite their
  // age, 20000 are not.
  for (int size : {19999, 20000}) {
    std::vector<std::vector<tests::Cell>> rows;
    for (int i = 0; i < size; ++i) rows.push_back({hexDigest(i), base::Sprintf("SELECT c%d FROM t", i)});
    db->Answer(kWarmupStatement, tests::Table({"DIGEST", "MAX(DIGEST_TEXT)"}, rows));
    logs.Clear();
    // Warmed at 10 and expired at 5000, the entries are 4990 s old, except digest 0, whose use at
    // 5000 renews it; so 19999 of the 20000 go.
    uptime = 10;
    auto p = make();
    uptime = 5000;
    EXPECT_NE(p->ID(hexDigest(0)).id, 0u);  // in use: kept
    expireAt(5000);
    if (size == 19999) {
      EXPECT_EQ(logs.Count("IDProvider discarded"), 0u) << logs.Text();
      EXPECT_NE(p->ID(hexDigest(1)).id, 0u);
    } else {
      EXPECT_EQ(logs.Count("[INFO] IDProvider discarded 19999+0=19999 items [20000+0=20000 -> 1+0=1]"), 1u)
          << logs.Text();
      EXPECT_NE(p->ID(hexDigest(0)).id, 0u);
    }
    EXPECT_EQ(lookups(), 0);
  }
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::perfschema
