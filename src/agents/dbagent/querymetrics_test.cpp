/*
 * Drives the metrics code with made-up query events against a fake clock and checks the samples it
 * sends point by point. In most tests a Make call builds the object on the fixture's queues, Play
 * hands events to it on the test's own thread, and Flush returns the sample, so nothing there
 * depends on timing. The options are process-wide variables: SetUp gives them known values, and a
 * test that needs others sets them before it builds the object or starts the task. The last two
 * tests use real threads, one running the whole task on its queues, the other sending a flushed
 * sample over UDP to a fake aggregator.
 */
#include "agents/dbagent/querymetrics.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "base/task.h"
#include "base/text.h"
#include "core/aggregator/sender.h"
#include "tests/fakes/aggregator/fake_aggregator.h"
#include "tests/fakes/queryevent/queryevent.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::dbagent {
namespace {

using namespace std::chrono_literals;
using core::telemetry::Sample;
using core::telemetry::Specimen;
using tests::QueryEventData;

// Statement ids appear in metric names as 16 hex digits padded with zeros, so 0xabc gives the name
// in kQ. The two must be changed together.
constexpr uint64_t kId = 0xabc;
const std::string kQ = "host.queries.q.0000000000000abc";
// The latency band from 1000 to 5000 us, where the 2 ms events of the first test fall.
const std::string kBand4 = "host.totals.queries.latency.band_0001000us_0005000us.count";
const std::string kEvents = "agents.zq_mysql_metrics.queries.tput";

// Holds the queues, clock and blocked names that the object under test refers to. An object from
// Make must not outlive the fixture, since it keeps references to these members and its blacklist
// function captures `this`.
class QueryMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agentName = "zq_mysql_metrics";
    hostType = "mysql";
    hostId = 42;
    digestMetrics = true;
    disableTagging = false;
    disableDbMetrics = disableUserMetrics = disableCallerMetrics = false;
    dryRun = false;
    // The limit that the two tag-rate tests work against: 9 new pairs in a second are still
    // written, 10 are not.
    maxAvgDigestRate = 10;
  }
  void TearDown() override {
    agentName.clear();
    hostType.clear();
    disableTagging = false;
    dryRun = false;
  }

  // Passes no client, and a check-in state only when the test gives one. The blacklist function
  // records the names in blocked_ in place of the built-in deny list, so a test can see what would
  // have been blocked. Calling it again in one test gives fresh families, but the queues, clock
  // and blocked_ carry over.
  std::unique_ptr<QueryMetrics> Make(int64_t cap = kDefaultMaxQueryFamilies, checkin::State* st = nullptr) {
    auto m = std::make_unique<QueryMetrics>(
        samples_, [this](std::string_view n) { blocked_.emplace_back(n); }, &tags_, nullptr, st, cap, clock_);
    clock_.Advance(1s);  // past the start, so that the first counted event feeds the quantiles
    return m;
  }

  static void Play(QueryMetrics& m, const std::vector<QueryEventData>& events) {
    for (const auto& e : events) m.Handle(tests::FakeQueryEvent(e));
  }

  // Flushes and returns the sample sent, if any.
  std::optional<Sample> Flush(QueryMetrics& m) {
    // The fake clock stands still unless a test advances it, so the sample's timestamp can be
    // compared with clock_.Now() afterwards.
    m.Flush(clock_.Now());
    auto s = samples_.TryReceive();
    // A leftover sample would be taken for the result of the next flush, so a second one is
    // reported here.
    EXPECT_FALSE(samples_.TryReceive()) << "one sample per flush";
    return s;
  }

  // Empties the queue, so that a later call sees just the tags offered since this one. The order
  // is kept, and the tests compare it.
  std::vector<QueryTag> Tags() {
    std::vector<QueryTag> out;
    while (auto t = tags_.TryReceive()) out.push_back(std::move(*t));
    return out;
  }

  // Picks points by plain prefix, not by whole name parts. Comparing the returned map with an
  // exact one also proves that no other point of that family was written.
  static std::map<std::string, double> With(const Sample& s, std::string_view prefix) {
    std::map<std::string, double> out;
    for (const auto& [name, sp] : s.Points) {
      if (name.starts_with(prefix)) out[name] = sp.Value;
    }
    return out;
  }

  base::FakeClock clock_;
  // QueryMetrics::Flush waits for room, and the tests flush on the same thread that reads, so a
  // full queue would hang them. The helper takes the sample out right after the flush.
  SamplesQueue samples_{400};
  QueryTagsQueue tags_{4096};
  std::vector<std::string> blocked_;
};

TEST_F(QueryMetricsTest, TwoEventsOfOneStatement) {
  auto m = Make();
  Play(*m, {{.action = "query", .duration = 2ms, .queryId = kId}, {.action = "query", .duration = 2ms, .queryId = kId}});
  auto s = Flush(*m);
  ASSERT_TRUE(s);
  // The time is the sum of both events, 2000 + 2000 = 4000 us, while the p99 stays at 2000. The
  // exact map also shows that figures which are zero, such as errors or rows, are left out.
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(s->Timestamp, static_cast<core::ts::Ts>(clock_.Now().time_since_epoch() / 1s));
  EXPECT_EQ(With(*s, kQ), (std::map<std::string, double>{{kQ + ".tput", 2}, {kQ + ".time_us", 4000},
                                                          {kQ + ".p99_latency_us", 2000}}));
  EXPECT_EQ(s->Get("host.totals.queries.tput").Value, 2);
  EXPECT_EQ(s->Get(kBand4).Value, 2);
  EXPECT_EQ(With(*s, "host.totals.queries.latency.").size(), 13u);
  EXPECT_EQ(s->Get(kEvents).Value, 2);
}

TEST_F(QueryMetricsTest, SpecimenTypes) {
  auto m = Make();
  Play(*m, {{.action = "query", .duration = 2ms, .queryId = kId, .tags = {{"app", "web"}}}});
  auto s = Flush(*m);
  ASSERT_TRUE(s);
  for (const auto& [name, sp] : s->Points) {
    uint8_t want = 'c';
    // Points are 'c' unless named here: the event and truncation counters of the task are 'd', the
    // tag-rate figures 'g'.
    if (name == kEvents || name == "host.totals.queries.digest_truncated.tput") want = 'd';
    if (name.starts_with("agents.zq_mysql_metrics.tags.")) want = 'g';
    EXPECT_EQ(sp.Type, want) << name;
  }
  EXPECT_TRUE(s->Has("agents.zq_mysql_metrics.tags.per_tag_totals"));
  EXPECT_TRUE(s->Has("host.queries.tagged.app.web.tput"));
}

// Without a duration a "query" event is not counted as an execution, but its rows are still added
// to the statement. The totals hold theirs back until a flush with a counted execution.
TEST_F(QueryMetricsTest, AnEventWithoutDurationAddsRowsOnly) {
  auto m = Make();
  Play(*m, {{.action = "query", .affectedRows = 3, .queryId = kId}});
  auto s = Flush(*m);
  ASSERT_TRUE(s);
  EXPECT_EQ(With(*s, kQ), (std::map<std::string, double>{{kQ + ".affected_rows.tput", 3}}));
  EXPECT_TRUE(With(*s, "host.totals.queries.tput").empty());
  EXPECT_TRUE(With(*s, "host.totals.queries.affected").empty());
  for (const auto& [name, v] : With(*s, "host.totals.queries.latency.")) EXPECT_EQ(v, 0) << name;

  // The totals kept their rows for the flush that writes them.
  Play(*m, {{.action = "query", .affectedRows = 1, .duration = 1ms, .queryId = kId}});
  s = Flush(*m);
  ASSERT_TRUE(s);
  // The totals now give 3 + 1 = 4 rows, the 3 from the first event included. The statement gives
  // 1, as its 3 went out with the first flush.
  EXPECT_EQ(s->Get("host.totals.queries.affected_rows.tput").Value, 4);
  EXPECT_EQ(s->Get(kQ + ".affected_rows.tput").Value, 1);
}

TEST_F(QueryMetricsTest, ActionLetters) {
  struct Case {
    std::string action;
    std::optional<std::string> family;  // none: no trace at all
  } cases[] = {
      {"close", "host.queries.c.0000000000000abc.tput"},  // counts without a duration
      {"query", std::nullopt},                            // no duration, no rows: writes nothing
      {"x-anything", std::nullopt},
      {"", std::nullopt},
  };
  // A new object for each case, so that no family from an earlier action can cause a sample.
  for (const auto& c : cases) {
    auto m = Make();
    Play(*m, {{.action = c.action, .queryId = kId}});
    auto s = Flush(*m);
    // Unknown and empty actions make no statement family, so the flush sends nothing. A valid
    // event then forces a sample, and its event count of 1 rather than 2 proves that the ignored
    // event was not counted either.
    if (c.action.starts_with("x") || c.action.empty()) {
      EXPECT_FALSE(s) << c.action;
      Play(*m, {{.action = "query", .duration = 1ms, .queryId = 1}});
      s = Flush(*m);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->Get(kEvents).Value, 1) << c.action;
      continue;
    }
    ASSERT_TRUE(s) << c.action;
    if (c.family) {
      EXPECT_EQ(s->Get(*c.family).Value, 1) << c.action;
      EXPECT_EQ(s->Get("host.totals.queries.tput").Value, 1);
    } else {
      // The bare "query" did make a family, which is why a sample was sent at all, but that family
      // has nothing to write.
      EXPECT_TRUE(With(*s, "host.queries.").empty()) << c.action;
    }
  }
}

// Family names and query tags are cleaned differently. "Shop 12" becomes the family shop_? with
// its number folded, but the tag keeps shop_12. Origins lose their port and brackets, and the two
// colons of fe80::1 become one underscore. " Web App " is trimmed to web_app, while the verb
// "SELECT " keeps its trailing space as select_. Missing or unusable databases fall under
// unknown_database and offer no tag, and a comment tag without a name is skipped.
TEST_F(QueryMetricsTest, DatabaseUserCallerAndVerbFamiliesWithTheirTags) {
  struct Case {
    QueryEventData event;
    std::vector<std::string> families;
    std::vector<QueryTag> tags;
  } cases[] = {
      {{.action = "query", .database = "Shop 12", .duration = 1ms, .queryId = 5},
       {"host.dbs.shop_?.tput"},
       {{5, "db", "shop_12"}}},
      {{.action = "query", .duration = 1ms, .queryId = 5}, {"host.dbs.unknown_database.tput"}, {}},
      {{.action = "query", .database = " !! ", .duration = 1ms, .queryId = 5}, {"host.dbs.unknown_database.tput"}, {}},
      {{.action = "query", .duration = 1ms, .origin = "10.0.0.5:33060", .queryId = 5},
       {"host.dbs.unknown_database.tput", "host.callers.10_0_0_5.tput"},
       {{5, "origin", "10_0_0_5"}}},
      {{.action = "query", .duration = 1ms, .origin = "[fe80::1]:3306", .queryId = 5},
       {"host.dbs.unknown_database.tput", "host.callers.fe80_1.tput"},
       {{5, "origin", "fe80_1"}}},
      {{.action = "query", .database = "app", .duration = 1ms, .queryId = 5, .user = " Web App ", .verb = "SELECT "},
       {"host.dbs.app.tput", "host.users.web_app.tput", "host.verbs.select_.tput"},
       {{5, "db", "app"}, {5, "user", "web_app"}}},
      {{.action = "query", .duration = 1ms, .queryId = 5, .user = "unknown_user"},
       {"host.dbs.unknown_database.tput", "host.users.unknown_user.tput"},
       {}},
      {{.action = "query", .duration = 1ms, .queryId = 5, .tags = {{"App", "Web 1"}, {"", "x"}}},
       {"host.dbs.unknown_database.tput", "host.queries.tagged.app.web_1.tput", "host.totals.queries.tagged.tput"},
       {{5, "app", "web_1"}}},
  };
  for (const auto& c : cases) {
    auto m = Make();
    Play(*m, {c.event});
    auto s = Flush(*m);
    ASSERT_TRUE(s);
    std::vector<std::string> got;
    for (const auto& [name, sp] : s->Points) {
      // Keeps the execution counters of the families under test. The prefix ending in "queries.t"
      // removes the totals' own tput but also tagged.tput, which the next check puts back because
      // one case expects it.
      if (name.ends_with(".tput") && !name.starts_with("host.queries.q.") && !name.starts_with("host.totals.queries.t") &&
          !name.starts_with("agents.") && name != "host.totals.queries.digest_truncated.tput") {
        got.push_back(name);
      }
      if (name == "host.totals.queries.tagged.tput") got.push_back(name);
    }
    // The names are sorted on both sides, so the order of the points does not matter. The tags
    // below are compared unsorted: the database comes before the user.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.families;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.event.database << "/" << c.event.origin << "/" << c.event.user;
    EXPECT_EQ(Tags(), c.tags) << c.event.database << "/" << c.event.origin << "/" << c.event.user;
  }
}

TEST_F(QueryMetricsTest, SwitchedOffFamiliesAndTagging) {
  const QueryEventData e{.action = "query", .database = "app", .duration = 1ms, .origin = "10.0.0.5:1",
                         .queryId = 5, .tags = {{"app", "web"}}, .user = "u"};
  disableDbMetrics = disableUserMetrics = disableCallerMetrics = true;
  auto m = Make();
  Play(*m, {e});
  auto s = Flush(*m);
  ASSERT_TRUE(s);
  EXPECT_TRUE(With(*s, "host.dbs.").empty());
  EXPECT_TRUE(With(*s, "host.users.").empty());
  EXPECT_TRUE(With(*s, "host.callers.").empty());
  // Switching a family off also stops its query tag: db, user and origin are gone, and just the
  // comment tag is left.
  EXPECT_EQ(Tags(), (std::vector<QueryTag>{{5, "app", "web"}}));
  disableDbMetrics = disableUserMetrics = disableCallerMetrics = false;

  // Must be set before Make, because the constructor decides whether to build the detector.
  disableTagging = true;
  auto off = Make();
  EXPECT_FALSE(off->HasDetector());
  Play(*off, {e});
  s = Flush(*off);
  ASSERT_TRUE(s);
  // Turning tagging off silences the db, user and origin tags along with the comment tags, though
  // the database family itself is still written.
  EXPECT_TRUE(Tags().empty());
  EXPECT_TRUE(With(*s, "host.queries.tagged.").empty());
  EXPECT_TRUE(With(*s, "agents.zq_mysql_metrics.tags.").empty());
  EXPECT_EQ(s->Get("host.dbs.app.tput").Value, 1);
}

// The tag zqopts with the value sampleexplain marks the statement as the agent's own. It still
// counts executions, time and rows, but its error, warnings, slowness and index flags are left
// out, and so is its other tag, app=web.
TEST_F(QueryMetricsTest, TheAgentsOwnStatement) {
  auto m = Make();
  Play(*m, {{.action = "query", .affectedRows = 2, .badIndexFlag = true, .database = "app", .duration = 2s,
             .error = "1062", .noIndexFlag = true, .queryId = kId,
             .tags = {{"zqopts", "sampleexplain"}, {"app", "web"}}, .warnings = 3}});
  auto s = Flush(*m);
  ASSERT_TRUE(s);
  EXPECT_EQ(With(*s, kQ), (std::map<std::string, double>{{kQ + ".tput", 1},
                                                          {kQ + ".time_us", 2000000},
                                                          {kQ + ".p99_latency_us", 2000000},
                                                          {kQ + ".affected_rows.tput", 2}}));
  EXPECT_TRUE(Tags().empty());
  EXPECT_EQ(m->TaggedFamilies(), 0u);
  EXPECT_TRUE(With(*s, "host.queries.tagged.").empty());
}

// Errors and index flags count events, whereas warnings add up the number each event carries, here
// 3 from one event. The 2 s event is slow and the 1 ms event is not, so slow is 1.
TEST_F(QueryMetricsTest, ErrorsWarningsAndFlags) {
  auto m = Make();
  Play(*m, {{.action = "query", .badIndexFlag = true, .duration = 2s, .error = "1062", .queryId = kId, .warnings = 3},
            {.action = "query", .duration = 1ms, .error = "1062", .noIndexFlag = true, .queryId = kId}});
  auto s = Flush(*m);
  ASSERT_TRUE(s);
  for (const auto& [suffix, want] : std::map<std::string, double>{{".errors.tput", 2},
                                                                   {".errors.mysql.tput", 2},
                                                                   {".errors.1062.tput", 2},
                                                                   {".errors.mysql.1062.tput", 2},
                                                                   {".warnings.tput", 3},
                                                                   {".slow.tput", 1},
                                                                   {".no_good_index.tput", 1},
                                                                   {".no_index.tput", 1}}) {
    EXPECT_EQ(s->Get(kQ + suffix).Value, want) << suffix;
    EXPECT_EQ(s->Get("host.totals.queries" + suffix).Value, want) << suffix;
  }
  // Database families count errors as a whole, without the split by engine that statements and
  // totals have.
  EXPECT_FALSE(s->Has("host.dbs.unknown_database.errors.mysql.tput"));
  EXPECT_EQ(s->Get("host.dbs.unknown_database.errors.tput").Value, 2);
}

// The quantiles take at most one latency per interval of 333333 ns, while the counters take them
// all. Make leaves the clock 1 s on, so the 9 ms event is inserted; the two 1 ms events come
// 333332 ns later, one nanosecond too early, and only raise tput to 3.
TEST_F(QueryMetricsTest, OneLatencyPerInsertionInterval) {
  auto m = Make();
  Play(*m, {{.action = "query", .duration = 9ms, .queryId = kId}});
  clock_.Advance(333332ns);
  Play(*m, {{.action = "query", .duration = 1ms, .queryId = kId}, {.action = "query", .duration = 1ms, .queryId = kId}});
  auto s = Flush(*m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get(kQ + ".p99_latency_us").Value, 9000);  // {9, 1, 1} would give 1000
  EXPECT_EQ(s->Get(kQ + ".tput").Value, 3);

  clock_.Advance(333333ns);
  Play(*m, {{.action = "query", .duration = 4ms, .queryId = kId}});
  // Exactly one interval after the 4 ms event, which is enough: were this event skipped, the p99
  // would be 4000.
  clock_.Advance(333333ns);
  Play(*m, {{.action = "query", .duration = 3ms, .queryId = kId}});
  s = Flush(*m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get(kQ + ".p99_latency_us").Value, 3000);  // both inserted: the lower of two
}

TEST_F(QueryMetricsTest, MinuteTickPrunesFamiliesIdleSinceTheLastFlush) {
  auto m = Make();
  Play(*m, {{.action = "query", .database = "a", .duration = 1ms, .queryId = 1},
            {.action = "query", .database = "b", .duration = 1ms, .queryId = 2}});
  // Two statements and two databases. The totals are not counted as families.
  EXPECT_EQ(m->Families(), 4u);
  ASSERT_TRUE(Flush(*m));
  Play(*m, {{.action = "query", .database = "b", .duration = 1ms, .queryId = 2}});
  // Statement 1 and database a have had nothing since the flush and go. Statement 2 and database b
  // have an unflushed execution and must stay, or the next flush would lose it.
  m->Minute(clock_.Now());
  EXPECT_EQ(m->Families(), 2u);
  auto s = Flush(*m);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Has("host.queries.q.0000000000000002.tput"));
  EXPECT_TRUE(s->Has("host.dbs.b.tput"));
  m->Minute(clock_.Now());
  EXPECT_EQ(m->Families(), 0u);
}

TEST_F(QueryMetricsTest, AFlushWithoutStatementsSendsNothingAndChecksInNothing) {
  // The check-in states are shared by the process, so they are reset before and after to keep
  // other tests out of it.
  checkin::ResetForTest();
  std::shared_ptr<checkin::State> st = checkin::Start("SampleMetrics");
  auto m = Make(kDefaultMaxQueryFamilies, st.get());
  EXPECT_FALSE(Flush(*m));
  // A flush that sends nothing leaves the state alone, so an idle source does not report OK. The
  // first sample sent changes it.
  EXPECT_EQ(st->Get(), "Started");
  Play(*m, {{.action = "query", .duration = 1ms, .queryId = 1}});
  EXPECT_TRUE(Flush(*m));
  EXPECT_EQ(st->Get(), "OK");
  checkin::ResetForTest();
}

TEST_F(QueryMetricsTest, TagMetricsAreWrittenBelowTheRateUntilPrimed) {
  struct Case {
    int events;
    bool written;
  } cases[] = {{9, true}, {10, false}};
  for (const auto& c : cases) {
    auto m = Make();
    for (int i = 0; i < c.events; ++i) {
      // A different value each time makes each event a new tag pair, so the number of events is
      // also the number of new pairs in that second.
      Play(*m, {{.action = "query", .duration = 1ms, .queryId = 1, .tags = {{"req", std::to_string(i)}}}});
    }
    auto s = Flush(*m);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Get("agents.zq_mysql_metrics.tags.per_tag_totals").Value, c.events);
    EXPECT_TRUE(s->Has("agents.zq_mysql_metrics.tags.avg_tput"));
    // The high_rate point is absent until the detector has seen enough to judge. Until then the
    // plain limit of 10 decides whether tagged families are written.
    EXPECT_FALSE(s->Has("agents.zq_mysql_metrics.tags.high_rate"));
    EXPECT_EQ(s->Has("host.totals.queries.tagged.tput"), c.written) << c.events;
    size_t tagged = 0;
    for (const auto& [name, v] : With(*s, "host.queries.tagged.req.")) tagged += name.ends_with(".tput");
    EXPECT_EQ(tagged, c.written ? static_cast<size_t>(c.events) : 0u);
    // At the limit the flush drops the tagged families instead of keeping them for later, which
    // also frees their room under the family cap.
    EXPECT_EQ(m->TaggedFamilies(), c.written ? static_cast<size_t>(c.events) : 0u) << "not written: dropped";
  }
}

TEST_F(QueryMetricsTest, AHighTagRateBlocksTheFloodingName) {
  tests::LogCapture logs(log::kInfo);
  auto m = Make();
  // 90-second buckets of 200 new pairs per second under one name, until the
  // detector has seen three high buckets; the flushes write nothing of it.
  std::optional<Sample> s;
  int n = 0;
  // Three buckets of 90 seconds take 270 simulated seconds, so 400 leaves room and still ends the
  // loop if nothing is ever blocked. The counter n runs on across seconds, so no pair repeats.
  for (int sec = 0; sec < 400 && blocked_.empty(); ++sec) {
    for (int i = 0; i < 200; ++i) {
      Play(*m, {{.action = "query", .duration = 1ms, .queryId = 1, .tags = {{"req", std::to_string(n++)}}}});
    }
    clock_.Advance(1s);
    // The loop stops once a name is blocked, so s is left holding the sample of the flush that
    // blocked it, which is the one checked below.
    s = Flush(*m);
    ASSERT_TRUE(s);
  }
  ASSERT_EQ(blocked_, (std::vector<std::string>{"req"})) << logs.Text();
  EXPECT_EQ(s->Get("agents.zq_mysql_metrics.tags.high_rate").Value, 1);
  EXPECT_TRUE(With(*s, "host.queries.tagged.").empty());
  EXPECT_EQ(m->TaggedFamilies(), 0u);
  EXPECT_TRUE(m->HasDetector());  // renewed
}

// With a cap of 3, the first event makes statement 1 and database a, and the second makes
// statement 2, which fills it. The third finds no room for statement 3 or database b and counts in
// the totals only. The fourth is refused its statement but still counts in database a, giving a =
// 3 and totals = 4.
TEST_F(QueryMetricsTest, FamiliesAreCapped) {
  struct Case {
    int64_t cap;
    std::vector<QueryEventData> events;
    size_t families;
    int totals;
    std::vector<std::string> absent;
    bool refusedLogged;
  } cases[] = {
      {kDefaultMaxQueryFamilies,
       {{.action = "query", .database = "a", .duration = 1ms, .queryId = 1},
        {.action = "query", .database = "b", .duration = 1ms, .queryId = 2}},
       4, 2, {}, false},
      {3,
       {{.action = "query", .database = "a", .duration = 1ms, .queryId = 1},
        {.action = "query", .database = "a", .duration = 1ms, .queryId = 2},
        {.action = "query", .database = "b", .duration = 1ms, .queryId = 3},
        {.action = "query", .database = "a", .duration = 1ms, .queryId = 3}},
       3, 4, {"host.queries.q.0000000000000003.tput", "host.dbs.b.tput"}, true},
      {0, {{.action = "query", .database = "a", .duration = 1ms, .queryId = 1, .tags = {{"app", "x"}}}}, 0, 1,
       {"host.queries.q.0000000000000001.tput", "host.dbs.a.tput", "host.queries.tagged.app.x.tput"}, true},
  };
  for (const auto& c : cases) {
    tests::LogCapture logs(log::kWarn);
    auto m = Make(c.cap);
    Play(*m, c.events);
    EXPECT_EQ(m->Families(), c.families) << c.cap;
    auto s = Flush(*m);
    // With a cap of 0 no statement family can exist, so the flush sends nothing and the figures in
    // that row for names and totals are not reached.
    ASSERT_TRUE(s || c.cap == 0);
    if (s) {
      EXPECT_EQ(s->Get("host.totals.queries.tput").Value, c.totals) << c.cap;
      if (c.cap == 3) {
        EXPECT_EQ(s->Get("host.dbs.a.tput").Value, 3);
      }
      for (const auto& name : c.absent) EXPECT_FALSE(s->Has(name)) << c.cap << " " << name;
    }
    m->Minute(clock_.Now());
    EXPECT_EQ(logs.Count("found no room for a new family"), c.refusedLogged ? 1u : 0u) << c.cap << logs.Text();
    // A second tick without new refusals must log nothing: the count starts again at each minute
    // tick.
    m->Minute(clock_.Now());
    EXPECT_EQ(logs.Count("found no room for a new family"), c.refusedLogged ? 1u : 0u) << "once per minute";
    EXPECT_EQ(m->Families(), 0u);
  }
}

// Covers the ways the task can end: the events closing with dry-run off, or the flush ticks
// closing in either mode. The null blacklist function selects the built-in one.
TEST_F(QueryMetricsTest, TheTaskEndsWithItsQueues) {
  struct Case {
    bool dryRun;
    bool closeEvents;  // else the flush ticks
  } cases[] = {{false, true}, {false, false}, {true, false}};
  for (const auto& c : cases) {
    // Set before the task starts, since the task reads it from another thread.
    dryRun = c.dryRun;
    base::Chan<queryagent::query::EventRef> events(16);
    base::Chan<base::WallTime> flush(1), minute(1);
    base::Task task = base::Spawn("SampleMetrics", [&] {
      SampleMetrics(events, samples_, flush, minute, nullptr, &tags_, nullptr, nullptr, kDefaultMaxQueryFamilies,
                    clock_);
    });
    tests::Play({{.action = "query", .duration = 1ms, .queryId = 1}}, events, c.closeEvents);
    if (c.closeEvents) {
      task.Join();  // dry-run off: the end of the events ends the task, unflushed
      EXPECT_FALSE(samples_.TryReceive());
      flush.Close();
      minute.Close();
      continue;
    }
    while (events.size() > 0) std::this_thread::sleep_for(1ms);  // taken: handled before the next wait
    flush.Send(clock_.Now());
    auto s = samples_.ReceiveFor(10s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Get("host.queries.q.0000000000000001.tput").Value, 1);
    if (c.dryRun) {
      // After the events end, every tick still sends a sample.
      events.Close();
      // The checks hold whichever tick is handled first: if the statement family is not yet
      // pruned, it has had nothing since the last flush and writes no point.
      minute.Send(clock_.Now());
      flush.Send(clock_.Now());
      s = samples_.ReceiveFor(10s);
      ASSERT_TRUE(s);
      EXPECT_TRUE(s->Has(kEvents));
      EXPECT_TRUE(With(*s, "host.queries.").empty());
    }
    flush.Close();
    // Joined while events is still open in the case without dry-run, so it is the closed flush
    // ticks that end the task and not the end of the events.
    task.Join();
    if (!c.dryRun) events.Close();
    minute.Close();
  }
  Tags();
}

TEST_F(QueryMetricsTest, AFlushReachesTheAggregator) {
  tests::fakes::aggregator::FakeAggregator agg;
  // Port 0 lets the system pick a free one, and the sender is given the address actually bound.
  ASSERT_TRUE(agg.ListenUdp("127.0.0.1:0").ok());
  SamplesQueue toAggregator(400);
  base::Chan<int> done(1);
  base::Task sender = base::Spawn("aggregator", [&] {
    core::aggregator::SendGobsToAggregator(toAggregator, &done, agg.UdpAddr(), "zq_mysql_metrics", nullptr);
  });
  auto m = Make();
  Play(*m, {{.action = "query", .database = "app", .duration = 2ms, .queryId = kId}});
  auto s = Flush(*m);
  ASSERT_TRUE(s);
  // Taken before the sample is moved into the queue, as its points cannot be relied on afterwards.
  // The wait needs the full number, so one lost point fails the test.
  const size_t n = s->Points.size();
  toAggregator.Send(std::move(*s));
  ASSERT_TRUE(agg.WaitForMetrics(n, 10s));
  std::map<std::string, tests::fakes::aggregator::Metric> got;
  for (const auto& metric : agg.Metrics()) got[metric.Name] = metric;
  EXPECT_EQ(got[kQ + ".tput"].Value, 1);
  EXPECT_EQ(got[kQ + ".tput"].Host, 42u);
  EXPECT_EQ(got["host.dbs.app.time_us"].Value, 2000);
  EXPECT_EQ(got[kEvents].Type, 'd');
  // Closing the queue lets the sender finish, and waiting for its signal keeps the fake aggregator
  // and the queues alive until it has.
  toAggregator.Close();
  done.Receive();
}

}  // namespace
}  // namespace zq::agents::dbagent
