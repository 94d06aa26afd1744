/*
 * Checks the feature states through the same records the publisher would send, and the publisher
 * itself second by second. A fake clock is made the default one, so state times, publish times and
 * ticks share one source. `Second` advances it, hands over a tick and returns when the publisher
 * is parked again, which lets a test read the recorded calls without racing it. The registry is
 * process-wide, so the fixture empties it before and after each test, with the publisher stopped
 * first.
 */
#include "agents/features/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/task.h"
#include "log/log.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::features {
namespace {

using LogCapture = tests::LogCapture;

using namespace std::chrono_literals;
using api_client::AgentFeature;
using testing::ElementsAre;
using testing::HasSubstr;


// Records each publish with the time it happened; fails while `fail` is set.
class RecordingClient final : public ApiClient {
 public:
  api_client::Reply PublishFeatures(uint64_t host, std::string_view agent,
                                    const std::vector<AgentFeature>& list) override {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(host, 7u);
    EXPECT_EQ(agent, "zq_mysql_metrics");
    // `at` comes from the fake clock, so it is the exact second of the tick being handled.
    calls.push_back({core::ts::Now(), list});
    if (fail) return api_client::Reply{std::nullopt, base::Error("service down")};
    return {};
  }
  struct Call {
    core::ts::Ts at;
    std::vector<AgentFeature> list;
  };
  std::mutex mu;
  std::vector<Call> calls;
  bool fail = false;
};

class FeaturesTest : public testing::Test {
 protected:
  FeaturesTest() { ResetForTest(); }
  ~FeaturesTest() override {
    // This comes first because the publisher uses the registry, the client and the mailbox until
    // it has been joined.
    StopLoop();
    ResetForTest();
  }

  AgentFeature Get(const std::string& name) {
    for (auto& f : ListForTest())
      if (f.Name == name) return f;
    ADD_FAILURE() << "no feature " << name;
    return {};
  }

  // The publisher on its own task, fed one tick per second by Second().
  void StartLoop(ApiClient* c) {
    start_ = core::ts::Now();
    loop_ = base::Spawn("FeatureSendLoop", [this, c] { SendLoop("zq_mysql_metrics", 7, c, ticks_); });
    ASSERT_TRUE(clock.AwaitParked(1));  // it has read the clock and waits for ticks
  }
  void StopLoop() {
    if (!loop_.joinable()) return;
    ticks_.Close();
    loop_.Join();
  }
  // Advances to the next whole second and delivers its tick; returns when
  // the publisher is back at its mailbox.
  void Second() {
    // The clock moves first, so the tick and any time read while handling it are the same second.
    clock.Advance(1s);
    ticks_.Send(clock.Now());
    ASSERT_TRUE(clock.AwaitParked(1));
  }
  void Seconds(int n) {
    for (int i = 0; i < n; ++i) Second();
  }
  // Seconds since the publisher started.
  core::ts::Ts Since(core::ts::Ts t) const { return t - start_; }

  base::FakeClock clock;
  base::ScopedDefaultClock useClock{clock};
  LogCapture logs;
  RecordingClient client;

 private:
  base::Chan<base::WallTime> ticks_{0};
  base::Task loop_;
  core::ts::Ts start_ = 0;
};

TEST_F(FeaturesTest, StatesTakeTheirDefaultSeverityAndKeepTheDetailUntilTheyChange) {
  auto f = Register("DB Connection", "DB Connection");
  EXPECT_EQ(Get("DB Connection").State, "Uninitialized");
  EXPECT_EQ(Get("DB Connection").Severity, "?");
  f->SetState(kTemporaryFailure);
  EXPECT_EQ(Get("DB Connection").Severity, "warn");
  f->SetStateExtra(kTemporaryFailure, kSeverityError, "x");
  EXPECT_EQ(Get("DB Connection").Severity, "error");
  EXPECT_EQ(Get("DB Connection").StateExtra, "x");
  ClearChangedForTest();
  // Without this step the old time and the new one would be equal, and the check of Ts below would
  // prove nothing.
  clock.Advance(5s);
  f->SetStateExtra(kTemporaryFailure, kSeverityError, "y");
  EXPECT_EQ(Get("DB Connection").StateExtra, "x");
  EXPECT_FALSE(ChangedForTest());
  EXPECT_EQ(Get("DB Connection").Ts, core::ts::Now());  // reported on, all the same
  f->SetStateExtra(kOk, kSeverityDefault, "ignored");
  EXPECT_EQ(Get("DB Connection").State, "Ok");
  EXPECT_EQ(Get("DB Connection").Severity, "info");
  EXPECT_EQ(Get("DB Connection").StateExtra, "");
  EXPECT_TRUE(ChangedForTest());
  f->SetState(kFailed);
  EXPECT_EQ(Get("DB Connection").Severity, "error");
  f->SetState(kSetupRequired);
  EXPECT_EQ(Get("DB Connection").Severity, "warn");
}

TEST_F(FeaturesTest, InvalidStatesAndKeysAreInternalFailures) {
  auto f = Register("F", "f");
  // The refused numbers lie just outside the ranges: 10 is one above kFailed, severity 4 one above
  // kSeverityError, and 0 one below kUninitialized.
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { f->SetState(kUninitialized); }, "invalid state"},
      {[&] { f->SetState(10); }, "invalid state"},
      {[&] { f->SetStateExtra(kOk, 4, ""); }, "invalid state"},
      {[&] { f->OverrideOkState(0, 0, ""); }, "invalid state"},
      {[&] { f->OverrideOkState(kOk, 4, ""); }, "invalid state"},
      {[&] { f->SetAttribute("", "v"); }, "blank attributes not allowed"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const base::InternalFailure& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(Get("F").State, "Uninitialized");
}

TEST_F(FeaturesTest, OverrideReplacesOkUntilRemoved) {
  auto f = Register("F", "f");
  f->OverrideOkState(kInitializing, kSeverityDefault, "");
  f->SetState(kOk);
  EXPECT_EQ(Get("F").State, "Initializing");
  // Severity 0 in the override resolves to the default of the replacing state, here info for
  // Initializing.
  EXPECT_EQ(Get("F").Severity, "info");
  f->OverrideOkState(kDisabled, kSeverityWarn, "off by option");
  // A new override does not touch the current state; it takes another SetState(kOk) to apply it.
  f->SetState(kOk);
  EXPECT_EQ(Get("F").State, "Disabled");
  EXPECT_EQ(Get("F").StateExtra, "off by option");
  f->OverrideOkState(kUninitialized, kSeverityDefault, "");
  f->SetState(kOk);
  EXPECT_EQ(Get("F").State, "Ok");
}

TEST_F(FeaturesTest, ConditionalChangesTestTheCurrentState) {
  auto f = Register("F", "f");
  // Uninitialized is not Ok, so the first call changes nothing and the second goes through; from
  // Initializing the third leads to Ok, which blocks the fourth.
  f->SetStateIf(kOk, kFailed, 0, "");
  EXPECT_EQ(Get("F").State, "Uninitialized");
  f->SetStateIfNot(kOk, kInitializing, 0, "");
  EXPECT_EQ(Get("F").State, "Initializing");
  f->SetStateIf(kInitializing, kOk, 0, "");
  EXPECT_EQ(Get("F").State, "Ok");
  f->SetStateIfNot(kOk, kFailed, 0, "");
  EXPECT_EQ(Get("F").State, "Ok");
}

TEST_F(FeaturesTest, AttributesChangeOnlyOnANewValue) {
  auto f = Register("F", "f");
  EXPECT_TRUE(Get("F").Attributes.empty());
  // Register raised the flag; it has to be down for the checks below to mean anything.
  ClearChangedForTest();
  f->SetAttribute("k", "v");
  EXPECT_TRUE(ChangedForTest());
  ClearChangedForTest();
  f->SetAttribute("k", "v");
  EXPECT_FALSE(ChangedForTest());
  f->SetAttribute("other", "");  // absent reads as empty: no change
  EXPECT_FALSE(ChangedForTest());
  f->SetAttribute("k", "w");
  EXPECT_TRUE(ChangedForTest());
  EXPECT_THAT(Get("F").Attributes, ElementsAre(std::pair<const std::string, std::string>("k", "w")));
}

TEST_F(FeaturesTest, MirrorFollowsTheCheckinStatus) {
  checkin::ResetForTest();
  auto f = Register("DB Processlist", "Processlist");
  auto st = checkin::Start("processlist");
  f->MirrorCheckin(*st);
  // The order matters. Warn, Unfinished and Error all map to TemporaryFailure with the same
  // severity, and the detail is replaced only when state or severity changes, so an Ok has to come
  // between them for each new detail to show.
  struct Case {
    std::function<void()> change;
    const char* state;
    const char* extra;
  } cases[] = {
      {[&] { st->Ok(); }, "Ok", ""},
      {[&] { st->Warn("slow"); }, "TemporaryFailure", ""},
      {[&] { st->Ok(); }, "Ok", ""},
      {[&] { st->Unfinished("x"); }, "TemporaryFailure", "incorrect or missing db credentials"},
      {[&] { st->Ok(); }, "Ok", ""},
      {[&] { st->Error("x"); }, "TemporaryFailure", ""},
      {[&] { st->Exit(); }, "Failed", ""},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(Get("DB Processlist").State, c.state);
    EXPECT_EQ(Get("DB Processlist").StateExtra, c.extra);
  }
  // The Exit above followed an Error and gave Failed; one that follows an Ok gives Cancelled,
  // which takes a second check-in to reach.
  auto st2 = checkin::Start("other");
  f->MirrorCheckin(*st2);
  st2->Ok();
  st2->Exit();
  EXPECT_EQ(Get("DB Processlist").State, "Cancelled");
  checkin::ResetForTest();
}

TEST_F(FeaturesTest, MirroredTimeoutSetsTemporaryFailureThenOkClearsIt) {
  checkin::ResetForTest();
  auto f = Register("Query Samples", "Query samples");
  auto st = checkin::StartWithTimeout("samples", 10s, clock);
  f->MirrorCheckin(*st);
  // The timeout timer has to be pending before the clock moves, or its 10 s would start later.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(10s);
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(Get("Query Samples").State, "TemporaryFailure");
  EXPECT_EQ(Get("Query Samples").StateExtra, "timeout");
  EXPECT_EQ(Get("Query Samples").Severity, "warn");
  st->Ok();
  EXPECT_EQ(Get("Query Samples").State, "Ok");
  EXPECT_EQ(Get("Query Samples").StateExtra, "");
  st->Exit();
  checkin::ResetForTest();
}

TEST_F(FeaturesTest, FirstPublishComesAfterTheStartDelay) {
  Register("GCP Metrics", "GCP metrics");
  StartLoop(&client);
  // The first look is due at 15 s: the ticks at 1 to 14 s come too early, and the one at exactly
  // 15 s counts.
  Seconds(14);
  EXPECT_TRUE(client.calls.empty());
  Second();
  ASSERT_EQ(client.calls.size(), 1u);
  EXPECT_EQ(Since(client.calls[0].at), 15u);
  const auto& list = client.calls[0].list;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].State, "Uninitialized");
  EXPECT_EQ(list[0].Severity, "?");
  // Ts is the second of registration, not that of the publish 15 s later.
  EXPECT_EQ(logs.Count(
                "features.SendLoop: []AgentFeature{AgentFeature{Name:\"GCP Metrics\", Description:\"GCP metrics\", "
                "State:\"Uninitialized\", Severity:\"?\", StateExtra:\"\", Attributes:map[string]string(nil), Ts:1704067200}}"),
            1u);
  // Nothing changed since: nothing more.
  Seconds(60);
  EXPECT_EQ(client.calls.size(), 1u);
}

TEST_F(FeaturesTest, ChangesAfterAQuietTickGoOutTogetherAfterTheDebounce) {
  auto a = Register("A", "a");
  auto b = Register("B", "b");
  StartLoop(&client);
  Seconds(15);
  ASSERT_EQ(client.calls.size(), 1u);
  Seconds(20);  // quiet ticks arm the debounce
  // In seconds from the start: the publish at 15 rules out another look before 30, and the ticks
  // from 30 to 35 are quiet. This change, made at 35, is seen at 36, which sets the next look to
  // 39; `b` changes meanwhile, and the tick at 39 sends both.
  a->SetState(kOk);
  const core::ts::Ts first = core::ts::Now();
  Second();  // sees the change: waits 3 s from this tick
  b->SetState(kFailed);
  Seconds(2);
  EXPECT_EQ(client.calls.size(), 1u);
  Second();
  ASSERT_EQ(client.calls.size(), 2u);
  EXPECT_EQ(client.calls[1].at, first + 1 + 3);
  EXPECT_EQ(client.calls[1].list.size(), 2u);
  EXPECT_EQ(client.calls[1].list[0].State, "Ok");
  EXPECT_EQ(client.calls[1].list[1].State, "Failed");
  EXPECT_EQ(logs.Count("features.SendLoop: "), 2u);  // both differ: the full list
}

TEST_F(FeaturesTest, OnlyRealDifferencesArePublishedAndTheLogNamesThem) {
  auto a = Register("A", "a");
  auto b = Register("B", "b");
  StartLoop(&client);
  Seconds(15);
  ASSERT_EQ(client.calls.size(), 1u);
  // A report of the same state sets nothing; a time alone is never sent.
  a->SetState(kUnsupported);
  a->SetState(kUnsupported);
  // After the publish at 15 s the next look is at 30 s. No quiet tick was seen in between, so the
  // change goes out then without the 3 s wait.
  Seconds(30);
  ASSERT_EQ(client.calls.size(), 2u);
  EXPECT_EQ(client.calls[1].list.size(), 2u);  // always the whole list
  EXPECT_EQ(logs.Count("features.SendLoop changed: []AgentFeature{AgentFeature{Name:\"A\""), 1u);
  a->SetState(kUnsupported);  // the same state again
  Seconds(60);
  EXPECT_EQ(client.calls.size(), 2u);
  b->SetAttribute("k", "v");
  // The quiet minute has armed the debounce: the change is seen at 106 s and sent at 109 s.
  Seconds(20);
  ASSERT_EQ(client.calls.size(), 3u);
  EXPECT_EQ(logs.Count("Name:\"B\", Description:\"b\", State:\"Uninitialized\", Severity:\"?\", StateExtra:\"\", "
                       "Attributes:map[string]string{\"k\":\"v\"}"),
            1u);
}

TEST_F(FeaturesTest, FailedPublishIsRetriedAfter37Seconds) {
  Register("A", "a");
  client.fail = true;
  StartLoop(&client);
  Seconds(15);
  ASSERT_EQ(client.calls.size(), 1u);
  EXPECT_EQ(logs.Count("SendLoop error: service down"), 1u);
  // The failure at 15 s moves the next look to 52 s. These ticks end at 51 s, and the single one
  // below is the retry. No setter is called in between: the publisher raised the flag itself.
  Seconds(36);
  EXPECT_EQ(client.calls.size(), 1u);
  client.fail = false;
  Second();
  ASSERT_EQ(client.calls.size(), 2u);
  EXPECT_EQ(client.calls[1].at - client.calls[0].at, 37u);
  Seconds(60);
  EXPECT_EQ(client.calls.size(), 2u);
}

TEST_F(FeaturesTest, WithoutAClientTheListIsOnlyLogged) {
  Register("A", "a");
  StartLoop(nullptr);
  Seconds(15);
  // The line is written before the client is looked at, so a null client still leaves the list in
  // the log.
  EXPECT_EQ(logs.Count("features.SendLoop: "), 1u);
}

TEST_F(FeaturesTest, ServiceClientPostsTheWholeList) {
  tests::FakeService svc;
  api_client::SetApiURI(svc.url());
  api_client::Client c("tok");
  auto f = Register("DB Connection", "DB Connection");
  f->SetAttribute("k", "v");
  auto pub = ServiceClient(c);
  auto r = pub->PublishFeatures(7, "zq_mysql_metrics", ListForTest());
  // The address is process-wide; it is put back before the assertions, since a failing ASSERT
  // leaves the test at once.
  api_client::SetApiURI(std::string(api_client::kDefaultApiURI));
  ASSERT_TRUE(r.ok()) << r.error.text();
  ASSERT_EQ(svc.RequestCount(), 1u);
  EXPECT_EQ(svc.Requests()[0].path, "/v2/hosts/7/agents/zq_mysql_metrics/features");
  auto body = nlohmann::json::parse(svc.Requests()[0].body);
  // The body is a bare JSON array of records, while host and agent go into the path.
  EXPECT_EQ(body[0]["name"], "DB Connection");
  EXPECT_EQ(body[0]["attributes"]["k"], "v");
}

}  // namespace
}  // namespace zq::agents::features
