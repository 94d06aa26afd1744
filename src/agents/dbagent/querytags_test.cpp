/*
 * Drives the tag processor against a fake HTTP service and a fake clock, so that minutes pass
 * without waiting. Most tests feed Handle, step the clock with TickUntilUpload, then compare the
 * request body, read back by Parse, and the self-metrics, drained by Points. The options are
 * process-wide: SetUp gives them known values, and a test that changes one does so before it makes
 * its processor. Later tests call sendTags and buildPayload directly and run the whole ProcessTags
 * task.
 */
#include "agents/dbagent/querytags.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/dbagent/dbagent.h"
#include "base/task.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::dbagent {
namespace {

using namespace std::chrono_literals;
using core::telemetry::Sample;

// Keeps a copy of every batch. TickUntilUpload watches the number of batches to learn that an
// upload was taken; Report runs inside Tick on the test's own thread, so no lock is needed.
class Recorder : public ResultReporter {
 public:
  void Report(const std::vector<api_client::Query>& records) override { batches.push_back(records); }
  std::vector<std::vector<api_client::Query>> batches;
};

// query ID -> key -> values of one upload body.
using Uploaded = std::map<uint64_t, std::map<std::string, std::vector<std::string>>>;

// The query ID travels as a JSON string, hence stoull. buildPayload fills just the ID and the
// tags, so the other fields must arrive with their defaults.
Uploaded Parse(const std::string& body) {
  Uploaded out;
  for (const auto& q : nlohmann::json::parse(body)) {
    EXPECT_EQ(q["created"], 0);
    EXPECT_EQ(q["type"], "");
    EXPECT_EQ(q["digest"], "");
    auto& tags = out[std::stoull(q["id"].get<std::string>())];
    for (const auto& [k, v] : q["tags"].items()) tags[k] = v.get<std::vector<std::string>>();
  }
  return out;
}

class QueryTagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostId = 42;
    dryRun = false;
    // At about 40 bytes a slot this is some 4 MB per processor, against 40 MB for the million that
    // TearDown sets.
    maxTagSlots = 100000;
    queryTagAllowSet.clear();
    queryTagDenySet = {"uuid"};
    api_client::SetApiURI(svc_.url());
  }
  void TearDown() override {
    dryRun = false;
    maxTagSlots = 1000000;
    queryTagAllowSet.clear();
    queryTagDenySet.clear();
  }

  std::unique_ptr<TagProcessor> Make(api_client::Client* client) {
    auto p = TagProcessor::New(client, reporter_, "zq-mysql-metrics", &samples_, clock_);
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
  }

  // Ticks once a second until an upload was due and taken (the reporter
  // heard of it), at most `limit` seconds; the seconds that took.
  int TickUntilUpload(TagProcessor& p, int limit = 70) {
    // The default limit of 70 lies above both the first wait of 61 ticks and the longest later gap
    // of 66. Waiting for the upload before returning means that the request is complete and the
    // token is back when the test goes on.
    const size_t before = reporter_.batches.size();
    for (int s = 1; s <= limit; ++s) {
      clock_.Advance(1s);
      p.Tick(clock_.Now());
      if (reporter_.batches.size() > before) {
        p.WaitUpload();
        return s;
      }
    }
    return -1;
  }

  // The self-metrics of all samples sent so far, summed by name.
  std::map<std::string, double> Points() {
    // Draining empties the queue, so a second call reports just what was sent since the first.
    // Values of the same name from several ticks are added up.
    std::map<std::string, double> out;
    while (auto s = samples_.TryReceive()) {
      EXPECT_EQ(s->Host, 42u);
      for (const auto& [name, sp] : s->Points) {
        EXPECT_EQ(sp.Type, 'g') << name;
        out[name.substr(std::string("agents.zq_mysql_metrics.querytag.").size())] += sp.Value;
      }
    }
    return out;
  }

  tests::FakeService svc_;
  api_client::Client client_{"token"};
  base::FakeClock clock_;
  Recorder reporter_;
  // Has to hold what a test produces between two calls of Points, since nothing else reads it
  // while the processor ticks.
  base::Chan<Sample> samples_{400};
};

TEST_F(QueryTagsTest, FirstUploadAfterAMinuteThenFiftyFourToSixtySixSecondsApart) {
  auto p = Make(&client_);
  p->Handle({5, "db", "app"});
  EXPECT_EQ(TickUntilUpload(*p), 61);  // the first tick after 60 s
  ASSERT_TRUE(svc_.WaitForRequests(1));
  EXPECT_EQ(svc_.Requests()[0].method + " " + svc_.Requests()[0].path, "PUT /v2/queries");
  EXPECT_EQ(Parse(svc_.Requests()[0].body), (Uploaded{{5, {{"db", {"app"}}}}}));
  for (int i = 0; i < 8; ++i) {
    // Each round needs a new query ID: a repeat would be dropped as seen, leaving nothing accepted
    // and no upload due.
    p->Handle({static_cast<uint64_t>(6 + i), "db", "app"});
    int took = TickUntilUpload(*p);
    EXPECT_GE(took, 55);  // the first whole second after at least 54 s
    EXPECT_LE(took, 66);
  }
  EXPECT_EQ(svc_.RequestCount(), 9u);
}

TEST_F(QueryTagsTest, WithoutTagsNothingIsUploaded) {
  auto p = Make(&client_);
  EXPECT_EQ(TickUntilUpload(*p, 200), -1);
  EXPECT_EQ(svc_.RequestCount(), 0u);
}

// The cases are a deny set alone, an allow set that overrides a deny set naming the same key, and
// a deny set that stops every tag, where no request may be made.
TEST_F(QueryTagsTest, NameFilters) {
  struct Case {
    std::set<std::string> allow;
    std::set<std::string> deny;
    Uploaded want;
  } cases[] = {
      {{}, {"uuid"}, {{5, {{"db", {"app"}}, {"user", {"web"}}}}}},
      {{"db"}, {"db", "user"}, {{5, {{"db", {"app"}}}}}},
      {{}, {"db", "user", "uuid"}, {}},
  };
  for (const auto& c : cases) {
    svc_.Clear();
    queryTagAllowSet = c.allow;
    queryTagDenySet = c.deny;
    // A new processor brings an empty seen-set; with a shared one the tags of the first case would
    // be repeats in the second.
    auto p = Make(&client_);
    for (const char* k : {"db", "user", "uuid"}) p->Handle({5, k, k == std::string("db") ? "app" : "web"});
    TickUntilUpload(*p);
    if (c.want.empty()) {
      EXPECT_EQ(svc_.RequestCount(), 0u);
      continue;
    }
    ASSERT_TRUE(svc_.WaitForRequests(1));
    EXPECT_EQ(Parse(svc_.Requests()[0].body), c.want);
  }
}

TEST_F(QueryTagsTest, ARepeatIsUploadedOnce) {
  auto p = Make(&client_);
  p->Handle({5, "db", "app"});
  p->Handle({5, "db", "app"});
  p->Handle({5, "db", "shop"});
  p->Handle({6, "app", "web"});
  clock_.Advance(1s);
  p->Tick(clock_.Now());
  // Four tags went in and one was a repeat: a new value for the same query and key, such as
  // "shop", counts as new.
  EXPECT_EQ(Points(), (std::map<std::string, double>{{"sketch.never_seen.tput", 3},
                                                     {"sketch.definitely_seen.tput", 1}}));
  // One second has already gone by, so 60 more ticks reach second 61.
  EXPECT_EQ(TickUntilUpload(*p), 60);
  ASSERT_TRUE(svc_.WaitForRequests(1));
  EXPECT_EQ(Parse(svc_.Requests()[0].body), (Uploaded{{5, {{"db", {"app", "shop"}}}}, {6, {{"app", {"web"}}}}}));
  // The sketch counters went out with the earlier tick and were zeroed, so the upload adds just
  // the number of accepted tags.
  EXPECT_EQ(Points(), (std::map<std::string, double>{{"new.tput", 3}}));

  // Still remembered in the next period.
  p->Handle({5, "db", "app"});
  // The seen-set outlives the batch, so the repeat is not accepted and no upload falls due.
  EXPECT_EQ(TickUntilUpload(*p), -1);
  EXPECT_EQ(Points()["sketch.definitely_seen.tput"], 1);
}

TEST_F(QueryTagsTest, TheBudgetCapsTheBatchAndGrows) {
  auto p = Make(&client_);
  // The 301st tag finds 300 accepted against a budget of 300. It is discarded before it reaches
  // the seen-set, which is why never_seen stays at 300.
  for (int i = 0; i < 301; ++i) p->Handle({static_cast<uint64_t>(i + 1), "db", "d"});
  TickUntilUpload(*p);
  ASSERT_TRUE(svc_.WaitForRequests(1));
  EXPECT_EQ(Parse(svc_.Requests()[0].body).size(), 300u);
  auto points = Points();
  EXPECT_EQ(points["discarded.tput"], 1);
  EXPECT_EQ(points["sketch.never_seen.tput"], 300);
  EXPECT_EQ(points["new.tput"], 300);
  EXPECT_EQ(p->Budget(), 345);

  // IDs from 1000 up do not clash with 1 to 301 above. Of the 400 offered, 345 fit the budget that
  // the first upload raised.
  for (int i = 0; i < 400; ++i) p->Handle({static_cast<uint64_t>(1000 + i), "db", "d"});
  TickUntilUpload(*p);
  ASSERT_TRUE(svc_.WaitForRequests(2));
  EXPECT_EQ(Parse(svc_.Requests()[1].body).size(), 345u);
  EXPECT_EQ(p->Budget(), 390);
}

TEST_F(QueryTagsTest, QueryIdZeroCountsButIsNotUploaded) {
  auto p = Make(&client_);
  p->Handle({0, "db", "a"});
  p->Handle({7, "db", "a"});
  TickUntilUpload(*p);
  ASSERT_TRUE(svc_.WaitForRequests(1));
  EXPECT_EQ(Parse(svc_.Requests()[0].body), (Uploaded{{7, {{"db", {"a"}}}}}));
  // Both tags were accepted and counted, though one record was built.
  EXPECT_EQ(Points()["new.tput"], 2);
  ASSERT_EQ(reporter_.batches.size(), 1u);
  EXPECT_EQ(reporter_.batches[0].size(), 1u);
}

TEST_F(QueryTagsTest, DryRunAndNoClientBuildAndReportButSendNothing) {
  for (bool withClient : {true, false}) {
    // The first pass has a client but is a dry run; the second is no dry run but has no client.
    // Each reaches the branch of upload() that sends nothing. A token not given back there would
    // make the second round return -1.
    dryRun = withClient;
    reporter_.batches.clear();
    auto p = Make(withClient ? &client_ : nullptr);
    for (int round = 0; round < 3; ++round) {
      p->Handle({static_cast<uint64_t>(round + 1), "db", "a"});
      EXPECT_GT(TickUntilUpload(*p), 0) << round;  // the permission came back at once
    }
    EXPECT_EQ(reporter_.batches.size(), 3u);
    EXPECT_EQ(Points().count("send_wait.tput"), 0u);
  }
  EXPECT_EQ(svc_.RequestCount(), 0u);
}

TEST_F(QueryTagsTest, ASlowServiceHoldsThePermission) {
  tests::CannedAnswer slow(200, "{}");
  // This delay is real time while the clock is fake, so the second Tick below runs long before the
  // answer comes.
  slow.delay = 1500ms;
  svc_.Answer("PUT", "/v2/queries", slow);
  auto p = Make(&client_);
  p->Handle({1, "db", "a"});
  clock_.Advance(61s);
  p->Tick(clock_.Now());  // starts the upload
  p->Handle({2, "db", "a"});
  // 70 seconds is more than the longest gap of 66, so the next upload is due whatever random gap
  // was drawn.
  clock_.Advance(70s);
  p->Tick(clock_.Now());  // due again, still in flight
  EXPECT_EQ(Points()["send_wait.tput"], 1);
  p->WaitUpload();
  clock_.Advance(1s);
  p->Tick(clock_.Now());
  p->WaitUpload();
  ASSERT_TRUE(svc_.WaitForRequests(2));
  // The tag for query 2 stayed in the batch through the refused tick and went out with the next
  // one.
  EXPECT_EQ(Parse(svc_.Requests()[1].body), (Uploaded{{2, {{"db", {"a"}}}}}));
}

TEST_F(QueryTagsTest, FailedUploadsAreLogged) {
  struct Case {
    int status;
    // sendTags has one warning for a failed request and another for an unexpected status. The text
    // wanted for 500 is their common start, so either satisfies it.
    std::string want;
  } cases[] = {{201, "can't update tags: HTTP 201"}, {500, "can't update tags: "}, {200, ""}};
  for (const auto& c : cases) {
    svc_.Answer("PUT", "/v2/queries", {c.status, "{}"});
    tests::LogCapture logs(log::kWarn);
    api_client::Query q;
    q.Id = 1;
    sendTags({q}, client_);
    if (c.want.empty()) {
      EXPECT_TRUE(logs.Lines().empty()) << logs.Text();
    } else {
      EXPECT_EQ(logs.Count(c.want), 1u) << logs.Text();
    }
  }
}

TEST_F(QueryTagsTest, TheTaskEndsWithEitherQueueAndJoinsItsUpload) {
  for (bool closeTags : {true, false}) {
    base::Chan<QueryTag> tags(4096);
    base::Chan<base::WallTime> ticks(1);
    ResultLogger logger;
    base::Task task = base::Spawn("ProcessTags", [&] {
      ProcessTags(tags, ticks, &client_, logger, "zq-mysql-metrics", &samples_, clock_);
    });
    // Once this tag is taken, the processor exists and has set its first upload time from the
    // clock as it stood. Advancing the clock or sending the tick sooner could leave the upload not
    // yet due, or let the tick be handled while nothing was accepted.
    tags.Send({1, "db", "a"});
    while (tags.size() > 0) std::this_thread::sleep_for(1ms);
    clock_.Advance(61s);
    ticks.Send(clock_.Now());
    while (ticks.size() > 0) std::this_thread::sleep_for(1ms);  // taken: the upload starts before the next wait
    if (closeTags) {
      tags.Close();
    } else {
      ticks.Close();
    }
    task.Join();
    if (closeTags) {
      ticks.Close();
    } else {
      tags.Close();
    }
  }
  EXPECT_EQ(svc_.RequestCount(), 2u);  // each upload in flight finished before the task returned
}

TEST(BuildPayload, OneRecordPerQueryWithValuesInOrder) {
  TagBatch batch;
  batch[0] = {{0, "db", "x"}};
  // "b" comes before "a" to show that values keep their order of arrival and are not sorted.
  batch[9] = {{9, "db", "b"}, {9, "user", "u"}, {9, "db", "a"}};
  auto records = buildPayload(batch);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Id, 9u);
  EXPECT_EQ(records[0].Tags, (std::map<std::string, std::vector<std::string>>{{"db", {"b", "a"}}, {"user", {"u"}}}));
  EXPECT_TRUE(records[0].Type.empty());
  EXPECT_TRUE(records[0].Digest.empty());
}

}  // namespace
}  // namespace zq::agents::dbagent
