/*
 * These tests feed fake query events to SampleCapture, and once to SampleStats, then look at what
 * lands in the bounded samples queue and in the captured log. The fixture sets the process-wide
 * sampling settings before each test, because several tests change them. The Capture helper builds
 * a new SampleCapture for each call and empties the shared queue afterwards, so no sample or chain
 * state passes from one table row to the next. Digest registration is checked through a real
 * digest queue whose uploads go to a recording client.
 */
#include "agents/dbagent/samplestats.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agents/dbagent/dbagent.h"
#include "agents/dbagent/querylog.h"
#include "base/text.h"
#include "base/time.h"
#include "tests/fakes/queryevent/queryevent.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/tempdir.h"

namespace zq::agents::dbagent {
namespace {

using namespace std::chrono_literals;
using tests::QueryEventData;

// Records every upload.
class RecordingApi final : public queries::ApiClient {
 public:
  // Keeps the ids in upload order and drops the rest of each record. Tests read ids without taking
  // mu, so they must destroy the digest queue first.
  api_client::Reply BulkCreate(const std::vector<api_client::Query>& q) override {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& r : q) ids.push_back(r.Id);
    return {};
  }
  std::mutex mu;
  std::vector<uint64_t> ids;
};

// A file that cannot be opened reads as an empty string, so a missing query log shows up as a
// failed comparison and not as an error here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SampleStatsTest : public testing::Test {
 protected:
  // The two length limits give the cut points in CutsTextsByImportanceAndBySource, and hostId 77
  // is the host that FillsTheSampleFromTheEvent expects.
  void SetUp() override {
    maxSampleLength = 4096;
    maxImportantSampleLength = 16384;
    sampleInterval = 360;
    sampleMinFamilyTime = 1;
    maxSampleSlots = 7500;
    sampleRateLimit = 120;
    dryRun = false;
    queryLog.clear();
    hostId = 77;
    ResetQueryLogForTest();
  }
  void TearDown() override {
    // A test may have closed the ticks itself, so this closes them only if they are still open.
    if (!ticks.closed()) ticks.Close();
    queryLog.clear();
    ResetQueryLogForTest();
  }
  std::unique_ptr<queries::DigestQueue> Digests() {
    // The sizes 2000 and 100 come back in the queue's String(), as in "queue[2000]:1
    // lru[100]:{1}".
    return queries::NewDigestQueue(2000, 100, 0, api, ticks, nullptr);
  }
  // The samples that one fresh capture makes of the events.
  std::vector<std::shared_ptr<api_client::QuerySample>> Capture(const std::vector<QueryEventData>& events,
                                                                bool sourceReportsTruncation = false,
                                                                queries::DigestQueue* digests = nullptr) {
    // The capture is new but the samples queue is the fixture's. It holds 256 entries, so one call
    // must not produce more samples than that, or the surplus would be lost before the drain
    // below.
    SampleCapture c(digests, samples, sourceReportsTruncation, clock);
    for (const auto& e : events) c.Handle(tests::FakeQueryEvent(e));
    std::vector<std::shared_ptr<api_client::QuerySample>> out;
    while (auto s = samples.TryReceive()) out.push_back(*s);
    return out;
  }
  static std::string TextOf(const api_client::QuerySample& s) {
    return s.Text ? std::string(s.Text->begin(), s.Text->end()) : "<none>";
  }

  base::FakeClock clock;
  SampleQueue samples{256};
  base::Chan<base::WallTime> ticks{0};
  std::shared_ptr<RecordingApi> api = std::make_shared<RecordingApi>();
  // Captures from debug level up, since most of the expected lines are debug ones, and strips the
  // process id so that they can be written as fixed strings.
  tests::LogCapture logs{log::kDebug, true};
};

TEST_F(SampleStatsTest, TheChainLeavesOutSwitchedOffFilters) {
  struct Case {
    double minFamilyTime;
    double interval;
    int64_t slots;
    int64_t rateLimit;
    size_t want;
  };
  const Case cases[] = {
      {1, 360, 7500, 120, 7},
      {0, 360, 7500, 120, 6},
      {1, 0.5, 7500, 120, 6},
      {1, 360, 0, 120, 6},
      {1, 360, 7500, 0, 6},
      {0, 0, 0, 0, 4},
      {1, 360, 5000000, 120, 7},  // capped at the sketch's largest size, with a warning
  };
  for (const auto& c : cases) {
    sampleMinFamilyTime = c.minFamilyTime;
    sampleInterval = c.interval;
    maxSampleSlots = c.slots;
    sampleRateLimit = c.rateLimit;
    EXPECT_EQ(NewSampleChain().size(), c.want) << c.minFamilyTime << " " << c.interval << " " << c.slots;
  }
  // The log spans the whole loop, so the count of 1 also shows that the rows with ordinary slot
  // counts do not warn. The capped row still has 7 filters: the cap shrinks the sketch and does
  // not switch it off.
  EXPECT_EQ(logs.Count("[WARN] max-sample-slots 5000000 is above the largest sketch, using 1048588"), 1u);
}

// A plain text is cut at 4096 bytes, one with an error or warnings at 16384. The event's own
// truncation flag is believed only when the source is said to report it: the same flag and text
// give Truncated true for query 0x12 and false for 0x13.
TEST_F(SampleStatsTest, CutsTextsByImportanceAndBySource) {
  struct Case {
    const char* name;
    QueryEventData event;
    bool sourceReportsTruncation;
    size_t wantLen;
    bool wantTruncated;
    // May be just a part of the line, as for query 0x13. The query id appears in it as 16 hex
    // digits, so 0x10 reads 0000000000000010.
    std::string wantLine;
  };
  // Exactly at the limit is still whole; adding one byte makes 4097, which is cut back to 4096 and
  // marked.
  const std::string at4096(4096, 'a');
  const Case cases[] = {
      {"exactly the limit", {.database = "d", .queryId = 0x10, .text = at4096}, false, 4096, false,
       "[DEBUG] capturing sample for 0000000000000010/query db=\"d\" len=4096 warn=false error=false tags=0"},
      {"one byte more", {.queryId = 0x11, .text = at4096 + "b"}, false, 4096, true,
       "[DEBUG] Sample text for query 0000000000000011/query is too long, truncating sample."},
      {"cut by the history source", {.digestIsTruncated = true, .queryId = 0x12, .text = "select 1"}, true, 8, true,
       "[DEBUG] Sample text for query 0000000000000012/query was truncated."},
      {"the slow log does not tell", {.digestIsTruncated = true, .queryId = 0x13, .text = "select 1"}, false, 8,
       false, "[DEBUG] capturing sample for 0000000000000013/query db=\"\" len=8"},
      {"important, 10,000 bytes", {.error = "1205", .queryId = 0x14, .text = std::string(10000, 'c')}, false, 10000,
       false, "[DEBUG] capturing sample for 0000000000000014/query db=\"\" len=10000 warn=false error=true tags=0"},
      {"important, above its limit", {.queryId = 0x15, .text = std::string(16385, 'c'), .warnings = 1}, false, 16384,
       true, "[DEBUG] Sample text for important query 0000000000000015/query is too long, truncating sample."},
      {"important, cut by the source",
       {.action = "execute", .digestIsTruncated = true, .error = "1", .queryId = 0x16, .text = "x"}, true, 1, true,
       "[DEBUG] Sample text for important query 0000000000000016/execute was truncated."},
  };
  for (const auto& c : cases) {
    // Without this, lines of earlier rows would stay in the dump that a failure prints.
    logs.Clear();
    auto got = Capture({c.event}, c.sourceReportsTruncation);
    // An assertion that stops the test, because the next lines index got[0].
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0]->Text->size(), c.wantLen) << c.name;
    EXPECT_EQ(got[0]->Truncated, c.wantTruncated) << c.name;
    EXPECT_EQ(logs.Count(c.wantLine), 1u) << c.name << "\n" << base::Sprint(logs.Lines());
  }
}

// Two of the rows carry an error, which would make a statement important, yet importance does not
// override a zero query id or the blacklist. The agent's own statement is known by the comment at
// its start.
TEST_F(SampleStatsTest, SomeChosenStatementsYieldNoSample) {
  struct Case {
    const char* name;
    QueryEventData event;
  };
  const Case cases[] = {
      {"query id 0", {.error = "1064", .queryId = 0, .text = "selec 1"}},
      {"the agent's own statement", {.queryId = 0x20, .text = "/*zqopts=sampleexplain*/ SELECT 1"}},
      {"blacklisted", {.error = "1", .isBlacklisted = true, .queryId = 0x21, .text = "select 1"}},
      {"not a query", {.action = "prepare", .queryId = 0x22, .text = "select 1"}},
  };
  for (const auto& c : cases) EXPECT_TRUE(Capture({c.event}).empty()) << c.name;
}

TEST_F(SampleStatsTest, ASensitiveStatementIsSampledWithoutItsText) {
  // The first text is padded beyond 4096 bytes on purpose: its sample must still say it is not
  // truncated, because the text is withheld and not cut.
  auto got = Capture({{.digest = "set password for ? = ?",
                       .queryId = 0x30,
                       .text = "SET PASSWORD FOR bob = 'hunter2'" + std::string(5000, ' '),
                       .verb = "set"},
                      {.digest = "grant all on * . * to ? identified by ?",
                       .queryId = 0x31,
                       .text = "GRANT ALL ON *.* TO bob IDENTIFIED BY 'hunter2'",
                       .verb = "grant"}});
  ASSERT_EQ(got.size(), 2u);
  for (const auto& s : got) {
    EXPECT_EQ(TextOf(*s), "");
    EXPECT_EQ(s->TextEmptyReason, "sensitive-data");
    EXPECT_FALSE(s->Truncated);
  }
  // The capture includes debug lines, so this also covers the line written for each captured
  // sample.
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// Each field gets a distinct value, so two fields swapped in the copy would fail. The units change
// on the way: 2500ms becomes a latency of 2.5 seconds, and a timestamp 700ms past the second is
// cut to the whole second, not rounded up.
TEST_F(SampleStatsTest, FillsTheSampleFromTheEvent) {
  const int64_t unix = 1700000000;
  QueryEventData e{.applicationName = "app",
                   .connectionId = "42",
                   .database = "shop",
                   .digest = "select * from t where a = ?",
                   .duration = 2500ms,
                   .error = "1205",
                   .origin = "[::1]:3306",
                   .queryId = 0xabc,
                   .text = "select * from t where a = 1",
                   .textEmptyReason = "",
                   .timestamp = base::WallTime(std::chrono::seconds(unix)) + 700ms,
                   .user = "bob",
                   .verb = "select",
                   .warnings = 3,
                   .internal = {{"k", {1, 2}}}};
  auto got = Capture({e});
  ASSERT_EQ(got.size(), 1u);
  const auto& s = *got[0];
  EXPECT_EQ(s.Query, 0xabcu);
  EXPECT_EQ(s.Database, "shop");
  EXPECT_EQ(s.User, "bob");
  EXPECT_EQ(s.Origin, "[::1]:3306");
  EXPECT_EQ(s.ApplicationName, "app");
  EXPECT_EQ(s.Host, 77u);
  EXPECT_EQ(s.Ts, uint32_t(unix));
  EXPECT_DOUBLE_EQ(s.Latency, 2.5);
  EXPECT_EQ(s.SampleError, "1205");
  EXPECT_EQ(s.SampleWarnings, 3u);
  EXPECT_EQ(TextOf(s), "select * from t where a = 1");
  EXPECT_EQ(s.ConnectionId, "42");
  EXPECT_EQ(s.Internal.at("k"), (std::vector<uint8_t>{1, 2}));
  // The plain fake event offers no plan, so the sample's plan stays empty.
  EXPECT_TRUE(s.Plan.json.empty());
}

// An event that brings its own plan by also implementing QueryEventWithPlan.
struct PlannedEvent final : tests::FakeQueryEvent, QueryEventWithPlan {
  using FakeQueryEvent::FakeQueryEvent;
  std::string Plan() const override { return R"({"query_block":{}})"; }
};

TEST_F(SampleStatsTest, CopiesAReadyPlan) {
  SampleCapture c(nullptr, samples, false, clock);
  c.Handle(PlannedEvent({.queryId = 5, .text = "select 1"}));
  auto s = samples.TryReceive();
  ASSERT_TRUE(s);
  // The plan is stored as a JSON string, with outer quotes and the inner ones escaped, not as a
  // nested object.
  EXPECT_EQ((*s)->Plan.json, R"("{\"query_block\":{}}")");
}

TEST_F(SampleStatsTest, RegistersDigestsUnlessDryRun) {
  auto dq = Digests();
  auto got = Capture({{.digest = "select ?", .queryId = 1, .text = "select 1"},
                      {.digest = "select ?", .queryId = 1, .text = "select 2"},
                      {.queryId = 2, .text = "select 3"}},  // no digest: still sampled
                     false, dq.get());
  // Three events give two samples: the second event of query 1 adds none, and query 2 is sampled
  // without a digest.
  EXPECT_EQ(got.size(), 2u);
  // Query 1 is queued once despite its two events, and query 2 is absent because it has no digest
  // to register.
  EXPECT_EQ(dq->String(), "queue[2000]:1 lru[100]:{1}");
  dryRun = true;
  // A new capture and a new query id, so only dryRun can keep query 3 out of the queue.
  Capture({{.digest = "select ? , ?", .queryId = 3, .text = "select 1, 2"}}, false, dq.get());
  EXPECT_EQ(dq->String(), "queue[2000]:1 lru[100]:{1}");
  dq.reset();  // closing sends what is queued
  EXPECT_EQ(api->ids, (std::vector<uint64_t>{1}));
}

TEST_F(SampleStatsTest, LogsNewlyQueuedDigests) {
  tests::TempDir dir;
  queryLog = dir.Join("queries.csv");
  auto dq = Digests();
  // One fixed time for all three events makes the expected log lines computable.
  const auto t = base::WallTime(std::chrono::seconds(1700000000));
  Capture({{.digest = "select ?", .queryId = 9, .text = "select 1", .timestamp = t},
           {.digest = "select ?", .queryId = 9, .text = "select 1", .timestamp = t},
           {.digest = "alter user ? identified by ?", .queryId = 10, .text = "ALTER USER x IDENTIFIED BY 'pw'",
            .timestamp = t, .verb = "alter"}},
          false, dq.get());
  const std::string when = base::FormatTime(t);
  const std::string logged = ReadFile(queryLog);
  // Each line holds time, query id, digest and text. The id is decimal here, 10 and not a, unlike
  // in the debug log. The repeated event of query 9 adds no second line, and the sensitive
  // statement ends after its last comma with no text.
  EXPECT_EQ(logged, when + ",9,select ?,select 1\n" + when + ",10,alter user ? identified by ?,\n");

  // Dry run: nothing queued, nothing logged, the sample still made.
  dryRun = true;
  EXPECT_EQ(Capture({{.digest = "select ? + ?", .queryId = 11, .text = "select 1+1"}}, false, dq.get()).size(), 1u);
  EXPECT_EQ(ReadFile(queryLog), logged);
}

// With room for one sample, the second is dropped with a debug line and Handle still returns. Were
// it to wait for room, this test would hang, as nothing drains the queue.
TEST_F(SampleStatsTest, AFullSamplesQueueLosesTheSample) {
  SampleQueue one(1);
  SampleCapture c(nullptr, one, false, clock);
  c.Handle(tests::FakeQueryEvent({.queryId = 1, .text = "a"}));
  c.Handle(tests::FakeQueryEvent({.queryId = 2, .text = "b"}));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(logs.Count("[DEBUG] unable to send sample for 0000000000000002/query"), 1u);
}

TEST_F(SampleStatsTest, RunsUntilItsEventsAreClosed) {
  base::Chan<queryagent::query::EventRef> events(16);
  // The events must end up closed, or SampleStats, which runs on this thread, would not return.
  // The 16 slots have room for all three.
  tests::Play({{.queryId = 1, .text = "a"}, {.queryId = 2, .text = "b"}, {.queryId = 0, .text = "c"}}, events, true);
  SampleStats(events, nullptr, samples, false);
  // The event with query id 0 passes through without leaving a sample.
  EXPECT_EQ(samples.size(), 2u);
}

}  // namespace
}  // namespace zq::agents::dbagent
