/*
 * Tests the sample path in three stages: the rules for one sample on hand-made records, the intake
 * over a real socket fed by a peer process, and the upload loop against fake HTTP services.
 * Options and switches are process-wide, so the base fixture resets them before and after each
 * test. The upload tests drive the loop by hand through a tick channel without a buffer: a second
 * tick is taken only when the pass of the first has ended, which makes the results of that pass
 * ready to check.
 */
#include "agents/metricagent/samples.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/internal.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/startup.h"
#include "base/codec.h"
#include "base/task.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/tempdir.h"
#include "tests/peers/gobpeer/peer.h"
#include "tests/fixtures/eventually.h"

namespace zq::agents::metricagent {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using Sample = api_client::QuerySample;
namespace peer = tests::peers::gobpeer;

using tests::Eventually;

// Truncated starts as true so that a test can see which rules clear it. An absent text leaves the
// field unset, which differs from an empty one.
std::shared_ptr<Sample> Make(uint64_t id, std::optional<std::string> text, std::string reason = "") {
  auto s = std::make_shared<Sample>();
  s->Query = id;
  if (text) s->Text = std::vector<uint8_t>(text->begin(), text->end());
  s->TextEmptyReason = std::move(reason);
  s->Truncated = true;
  return s;
}

// Keeps "no text" apart from "empty text", a difference that the expectations rely on.
std::optional<std::string> TextOf(const Sample& s) {
  if (!s.Text) return std::nullopt;
  return std::string(s.Text->begin(), s.Text->end());
}

// Gives the status of the named check-in, or the empty text when no such task has reported.
std::string Checkin(const std::string& name) {
  for (const auto& t : checkin::TasksForTest()) {
    if (t.Name == name) return t.Status;
  }
  return "";
}

// Resets in the constructor for a clean start and in the destructor so that later tests do not
// inherit switches, filters or the sensitive check.
class SampleRoad : public testing::Test {
 protected:
  SampleRoad() { Reset(); }
  ~SampleRoad() override { Reset(); }
  static void Reset() {
    ResetForTest();
    checkin::ResetForTest();
    disableSampling = false;
    disableSamplingText = false;
    dynSampleText = false;
    SetSensitiveTextCheck(nullptr);
    internal::F().commentSampling = false;
    internal::F().commentExpression.reset();
    internal::F().patternFilter.reset();
  }
  // Sets the parsed state directly instead of going through the option. For "*" the expression
  // stays null, which the comment rules read as the whole comment.
  static void CommentPattern(const char* pattern) {
    internal::F().commentSampling = true;
    if (std::string(pattern) != "*") internal::F().commentExpression = std::make_unique<re2::RE2>(pattern);
  }
};

// ---- Selection of one sample ------------------------------------------------

TEST_F(SampleRoad, TextRulesOfTheUpload) {
  // One row per rule: the setup flips the switches, then a single sample goes through
  // tryGetSample. For a dropped sample only the status is compared, so the remaining expectations
  // of that row have no effect.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<std::string> text;
    std::string reason;
    TakeStatus status;
    std::optional<std::string> wantText;
    std::string wantReason;
    bool wantTruncated;
  };
  const Case cases[] = {
      {"plain text stays", [] {}, "SELECT 1", "", TakeStatus::kKept, "SELECT 1", "", true},
      {"sampling off", [] { disableSampling = true; }, "SELECT 1", "", TakeStatus::kDropped, {}, "", false},
      {"sampling off but texts switched on", [] { disableSampling = true; DynSampleText().Set(true); }, "SELECT 1",
       "", TakeStatus::kKept, "SELECT 1", "", true},
      {"text off", [] { disableSamplingText = true; }, "SELECT 1", "", TakeStatus::kKept, {}, "text-disabled", false},
      {"text off, whitelisted", [] { disableSamplingText = true; TheSampleTextWhitelist().Set(1, true); }, "SELECT 1",
       "", TakeStatus::kKept, "SELECT 1", "", true},
      {"an empty comment", [] {}, "/**/", "", TakeStatus::kKept, {}, "text-empty", false},
      {"no text keeps its reason", [] {}, {}, "sensitive-data", TakeStatus::kKept, {}, "sensitive-data", false},
      {"match without delimiters", [] { CommentPattern("app=[a-z]+"); }, "SELECT 1 /* app=shop */", "",
       TakeStatus::kKept, "/* app=shop */", "", false},
      {"match beginning with the opener", [] { CommentPattern(R"(/\*\s*app=[a-z]+)"); }, "SELECT 1 /* app=shop */",
       "", TakeStatus::kKept, "/*  app=shop */", "", false},
      {"match ending with the closer", [] { CommentPattern(R"(app=[a-z]+ ?\*/)"); }, "SELECT 1 /* app=shop */", "",
       TakeStatus::kKept, "/* app=shop */", "", false},
      {"match with both", [] { CommentPattern(R"(/\*.*\*/)"); }, "SELECT 1 /* app=shop */", "", TakeStatus::kKept,
       "/*  app=shop */", "", false},
      {"the whole comment", [] { CommentPattern("*"); }, "SELECT 1 /* app=shop */", "", TakeStatus::kKept,
       "/*  app=shop */", "", false},
      {"no comment", [] { CommentPattern("*"); }, "SELECT 1", "", TakeStatus::kKept, {}, "comments-empty", false},
      {"no match", [] { CommentPattern("user=[a-z]+"); }, "SELECT 1 /* app=shop */", "", TakeStatus::kKept, {},
       "comments-mismatch", false},
  };
  for (const Case& c : cases) {
    // Clears the switches of the row before, since the setups only turn things on.
    Reset();
    c.setup();
    QuerySampleQueue q(4);
    // The ID 1 is the one that the whitelist row allows.
    q.Send(Make(1, c.text, c.reason));
    auto [status, s] = tryGetSample(q);
    EXPECT_EQ(status, c.status) << c.name;
    if (status != TakeStatus::kKept) continue;
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(TextOf(*s), c.wantText) << c.name;
    EXPECT_EQ(s->TextEmptyReason, c.wantReason) << c.name;
    EXPECT_EQ(s->Truncated, c.wantTruncated) << c.name;
  }
  // The same empty queue is first "nothing ready" and, once closed, "closed"; the upload loop ends
  // only on the second.
  Reset();
  QuerySampleQueue q(1);
  EXPECT_EQ(tryGetSample(q).first, TakeStatus::kNothingReady);
  q.Close();
  EXPECT_EQ(tryGetSample(q).first, TakeStatus::kClosed);
}

TEST_F(SampleRoad, SignalsSwitchTextsOnAndOff) {
  disableSamplingText = true;
  dynSampleText = true;
  // Uses a fresh queue per call, so only the switch differs between the three results. The sample
  // is kept even when its text is removed, so the pointer is not null.
  auto take = [] {
    QuerySampleQueue q(1);
    q.Send(Make(2, "SELECT 2"));
    return TextOf(*tryGetSample(q).second);
  };
  // With the option allowing dynamic texts but no signal given yet, the text is still removed.
  EXPECT_EQ(take(), std::nullopt);
  // 51 turns the texts on and 50 turns them off again.
  startup::handleDynSampleTextSignal(51);
  EXPECT_EQ(take(), "SELECT 2");
  startup::handleDynSampleTextSignal(50);
  EXPECT_EQ(take(), std::nullopt);
}

// ---- Intake over the link, from the Go peer ---------------------------------

std::string SampleLine(uint64_t id, const std::string& text) {
  // One JSON object per line for the peer's input. The text is Base64 because Go's JSON represents
  // a byte slice that way.
  return nlohmann::json{{"Query", id}, {"Database", "shop"}, {"Text", base::Base64Encode(text)}}.dump() + "\n";
}

class Intake : public SampleRoad {
 protected:
  Intake() {
    // The socket path is built from these two values, so they must be set before Open.
    runDir = tmp.path();
    dbagent::hostId = 7;
  }
  ~Intake() override {
    // A test that never opened the link has no channels to close. Otherwise the exit is requested
    // and awaited first, because the handler uses members of this fixture.
    if (link.exitRequest) {
      link.exitRequest->close();
      link.exitCompleted->Ch.Wait();
    }
    JoinRobustTasksForTest();
    dbagent::ResetForTest();
  }
  void Open(size_t capacity) {
    queue = std::make_unique<QuerySampleQueue>(capacity);
    link = ConnectToSniffer({[this](common::Conn& conn, common::MulticloseChan&) {
      // Runs without blocking, so a full queue discards; the observer counts what arrives, queued
      // or not.
      CollectQuerySamples(conn, *queue, false, [this](const Sample&) { ++seen; });
      return common::kCommRestart;
    }});
    // ConnectToSniffer returns before the socket exists, and a peer that dials too early would
    // find nothing.
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(SnifferSocketPath()); }));
  }

  tests::TempDir tmp;
  std::unique_ptr<QuerySampleQueue> queue;
  // Atomic because the link's handler task increments it while the test polls it.
  std::atomic<int> seen{0};
  CtsChannels link;
};

TEST_F(Intake, ListensWhereTheCaptureAgentDials) {
  // The host ID 7 comes from the fixture.
  EXPECT_EQ(SnifferSocketPath(), tmp.path() + "/" + config::Global().Name + "_7/ipc");
}

TEST_F(Intake, AFullQueueDiscardsAndCountsOneRun) {
  tests::LogCapture logs;
  // Must be set before the peer connects: the intake reads the limit once, at the start of a
  // connection.
  dbagent::maxImportantSampleLength = 12;
  // With room for one sample and no reader, the first stays queued and the ten that follow are
  // discarded.
  Open(1);
  peer::Process capture({"capture", SnifferSocketPath()});
  std::string lines = SampleLine(1, "SELECT a FROM t WHERE id = 1");
  for (uint64_t id = 2; id <= 11; ++id) lines += SampleLine(id, "SELECT 1");
  ASSERT_TRUE(capture.WriteStdin(lines));
  // The observer runs before the queueing, so it counts all eleven samples although only one fits.
  ASSERT_TRUE(Eventually([&] { return seen.load() == 11; })) << capture.err();
  // Ten discards in a row make one warning, not ten.
  EXPECT_EQ(logs.Count("collectQuerySamples: cannot queue sample"), 1u);
  EXPECT_EQ(Checkin("collectQuerySamples"), "Error");

  auto first = queue->TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Query, 1u);
  // The first 12 bytes of the statement: "SELECT " is 7, "a " makes 9 and "FRO" 12.
  EXPECT_EQ(TextOf(**first), "SELECT a FRO");
  EXPECT_TRUE((*first)->Truncated);

  // The sample taken above made room, so this one is queued; it ends the run and brings the count
  // of 10 into the log.
  ASSERT_TRUE(capture.WriteStdin(SampleLine(12, "SELECT 12")));
  ASSERT_TRUE(Eventually([&] { return logs.Count("after discarding 10") == 1; }));
  EXPECT_THAT(logs.Text(), HasSubstr("collectQuerySamples: queued sample successfully after discarding 10"));
  EXPECT_EQ(Checkin("collectQuerySamples"), "OK");

  capture.CloseStdin();
  // Closing the input ends the stream, which the intake reports as a read error.
  ASSERT_TRUE(Eventually([&] { return logs.Count("error reading sample:") == 1; }));
}

TEST_F(Intake, SamplingOffDropsAtTheIntakeAndStillChecksInOK) {
  disableSampling = true;
  Open(4);
  peer::Process capture({"capture", SnifferSocketPath()});
  ASSERT_TRUE(capture.WriteStdin(SampleLine(1, "SELECT 1") + SampleLine(2, "SELECT 2")));
  ASSERT_TRUE(Eventually([&] { return Checkin("collectQuerySamples") == "OK"; }));
  // The switch is checked before the observer is called, so neither the observer nor the queue
  // sees the samples.
  EXPECT_EQ(seen.load(), 0);
  EXPECT_EQ(queue->size(), 0u);
}

// ---- Upload -------------------------------------------------------------------

class Upload : public SampleRoad {
 protected:
  // Points the API client at the local fake before a test starts the loop.
  Upload() { api_client::SetApiURI(svc.url()); }
  ~Upload() override {
    // The loop uses members of this fixture, so it must end before they are destroyed and before
    // the service addresses go back to their defaults.
    Finish();
    api_client::SetApiURI(std::string(api_client::kDefaultApiURI));
    security_gateway::client::SetApiURI(std::string(security_gateway::client::kDefaultApiURI));
    internal::F().gateway.reset();
  }
  void Start() {
    task = std::make_unique<base::Task>(base::Spawn("sendQuerySamplesToAPI", [this] {
      SendQuerySamplesToAPI(queue, &ticks, *state, client);
    }));
  }
  void Tick() { ticks.Send(base::WallTime()); }
  // Closing the ticks gives the loop its last pass, and Join waits for it. Without a running task
  // the call does nothing, so a test may finish early and the destructor may call it again.
  void Finish() {
    if (!task) return;
    ticks.Close();
    task->Join();
    task.reset();
  }
  std::vector<nlohmann::json> Posted() {
    std::vector<nlohmann::json> out;
    // Filters by method and path, so other requests to the fake do not disturb the counts.
    for (const auto& r : svc.Requests()) {
      if (r.method == "POST" && r.path == "/v2/queries/samples") out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }
  // The limit caps the number of IDs that the fake gateway answers with; the default leaves the
  // answer complete.
  void UseGateway(size_t limit = SIZE_MAX) {
    gateway.SetHandler(tests::GatewaySaveSamples(limit));
    security_gateway::client::SetApiURI(gateway.url());
    internal::F().gateway = std::make_unique<security_gateway::client::Client>("");
  }

  tests::FakeService svc, gateway;
  api_client::Client client{"tok"};
  QuerySampleQueue queue{256};
  // Capacity zero makes Send wait for the loop to take the tick, which the paired Tick calls in
  // the tests depend on.
  base::Chan<base::WallTime> ticks{0};
  std::shared_ptr<checkin::State> state = checkin::Start("sendQuerySamplesToAPI");
  std::unique_ptr<base::Task> task;
};

TEST_F(Upload, OnePostPerTickAndNothingForAnEmptyTick) {
  tests::LogCapture logs;
  Start();
  Tick();
  Tick();
  EXPECT_EQ(svc.RequestCount(), 0u);
  // An empty pass touches neither Ok nor Error, so the state is still the one from the start.
  EXPECT_EQ(state->Get(), "Started");
  queue.Send(Make(1, "SELECT 1"));
  queue.Send(Make(2, "SELECT 2"));
  Tick();
  // Taken only after the pass that posted the two samples is over, so the checks below cannot run
  // too early.
  Tick();
  ASSERT_EQ(Posted().size(), 1u);
  EXPECT_EQ(Posted()[0].size(), 2u);
  EXPECT_EQ(Posted()[0][0]["text"], base::Base64Encode("SELECT 1"));
  EXPECT_EQ(state->Get(), "OK");
  // Far fewer than 60 passes have run; the summary appears because the last pass logs it whatever
  // the count.
  Finish();
  EXPECT_THAT(logs.Text(), HasSubstr("sent 2 query samples (1 bundles) to API"));
}

TEST_F(Upload, AFailedPostLosesTheBatchAndSaysSo) {
  tests::LogCapture logs;
  svc.Answer("POST", "/v2/queries/samples", {500, "{}"});
  Start();
  queue.Send(Make(1, "SELECT 1"));
  Tick();
  Tick();
  EXPECT_EQ(state->Get(), "Error");
  EXPECT_THAT(logs.Text(), HasSubstr("error sending 1 samples to API:"));
  Tick();
  // Later ticks find an empty queue: the failed batch was not put back, so the one request stays
  // the only one.
  EXPECT_EQ(Posted().size(), 1u);
}

TEST_F(Upload, TheLastPassAfterCloseSendsWhatRemains) {
  tests::LogCapture logs;
  Start();
  for (uint64_t id = 1; id <= 3; ++id) queue.Send(Make(id, "SELECT 1"));
  // The tick channel stays open here; the closed sample queue is what ends the loop.
  queue.Close();
  Tick();
  // Joined and reset by hand, so that Finish in the destructor has nothing left to do.
  task->Join();
  task.reset();
  ASSERT_EQ(Posted().size(), 1u);
  EXPECT_EQ(Posted()[0].size(), 3u);
  EXPECT_EQ(logs.Count("Samples channel closed, exiting SendQuerySamplesToAPI"), 1u);
  EXPECT_EQ(logs.Count("sent 3 query samples (1 bundles) to API"), 1u);
}

TEST_F(Upload, PasswordsNeverLeave) {
  SetSensitiveTextCheck([](std::string_view text) { return text.find("IDENTIFIED BY") != std::string_view::npos; });
  UseGateway();
  Start();
  queue.Send(Make(1, "CREATE USER m IDENTIFIED BY 'pw'"));
  Tick();
  Tick();
  ASSERT_EQ(Posted().size(), 1u);
  EXPECT_TRUE(Posted()[0][0]["text"].is_null());
  EXPECT_EQ(Posted()[0][0]["textEmptyReason"], "sensitive-data");
  // The check removes the text before the gateway step. The sample has neither a plan nor an
  // error, so no record is built and the gateway is not called.
  EXPECT_EQ(gateway.RequestCount(), 0u);
}

TEST_F(Upload, TheGatewayKeepsTextsAndPlans) {
  UseGateway();
  auto planOnly = Make(1, std::nullopt);
  planOnly->SetPlanText(R"({"query_block":{}})");
  auto text = Make(2, "SELECT 2");
  auto error = Make(3, "SELECT 3");
  error->ExplainErr = api_client::ExplainError{1064, "1064", "near 'x'"};
  // The second sample has nothing to hand over. It gets no record and uses up no ID, so the IDs h1
  // to h3 go to the first, third and fourth.
  std::vector<std::shared_ptr<Sample>> batch = {planOnly, Make(4, std::nullopt), text, error};
  preProcessSecGwSamples(batch, SecurityGatewayQueries());

  EXPECT_EQ(TextOf(*planOnly), "ZQSG:h1");
  EXPECT_TRUE(planOnly->Plan.json.empty());
  EXPECT_EQ(TextOf(*batch[1]), std::nullopt);
  EXPECT_EQ(TextOf(*text), "ZQSG:h2");
  EXPECT_EQ(TextOf(*error), "ZQSG:h3");
  // Only the message of the error moves to the gateway; its code goes away with the error object.
  EXPECT_FALSE(error->ExplainErr);
  ASSERT_EQ(gateway.RequestCount(), 1u);
  nlohmann::json sent = nlohmann::json::parse(gateway.Requests()[0].body);
  ASSERT_EQ(sent.size(), 3u);
  // The plan arrives as a document, not as a quoted string, because the string wrapping is removed
  // first.
  EXPECT_EQ(sent[0]["plan"], nlohmann::json::parse(R"({"query_block":{}})"));
  EXPECT_EQ(sent[1]["text"], "SELECT 2");
  EXPECT_EQ(sent[2]["planErrMsg"], "near 'x'");
}

TEST_F(Upload, AShortGatewayAnswerLeavesTheSamplesBare) {
  tests::LogCapture logs;
  // The gateway answers with one ID for two records.
  UseGateway(1);
  auto a = Make(1, "SELECT 1");
  auto b = Make(2, "SELECT 2");
  b->SetPlanText(R"({"query_block":{}})");
  std::vector<std::shared_ptr<Sample>> batch = {a, b};
  preProcessSecGwSamples(batch, SecurityGatewayQueries());
  // 2 records went out and 1 ID came back. The error prints as <nil> because the request itself
  // succeeded; the count alone makes it a failure.
  EXPECT_EQ(logs.Count("SG SaveSamples failed [2/1]: <nil>"), 1u);
  // Even the first sample gets no reference, and its text does not come back, so nothing of it
  // would reach the service.
  EXPECT_EQ(TextOf(*a), std::nullopt);
  EXPECT_EQ(TextOf(*b), std::nullopt);
  EXPECT_TRUE(b->Plan.json.empty());
}

}  // namespace
}  // namespace zq::agents::metricagent
