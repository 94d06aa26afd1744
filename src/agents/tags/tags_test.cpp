/*
 * Runs the tag syncer against a fake HTTP service and checks which updates it sends and logs. Most
 * tests drive the loop through `HandSub`, whose ticks are handed over one by one, so no test has
 * to wait a real minute. The fixture's helpers send a payload, close a source or hand over a tick,
 * then poll the syncer's test accessors until the effect shows, which keeps the steps in order
 * across threads. Tests that read the requests afterwards mostly close the subscription and
 * destroy the syncer first.
 */
#include "agents/tags/tags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <ostream>
#include <thread>

#include "base/json.h"
#include "log/log.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/eventually.h"

namespace zq::api_client {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of `Tag`;
// in the anonymous namespace below it would not be picked up.
void PrintTo(const Tag& t, std::ostream* os) { *os << "{" << t.Key << " " << t.Value << "}"; }
}  // namespace zq::api_client

namespace zq::agents::tags {
namespace {

using namespace std::chrono_literals;
using api_client::Tag;
using api_client::TagsPayload;

constexpr uint64_t kHost = 42;

// Comparing by key is enough for a fixed order, because cleaned tags have unique keys.
std::vector<Tag> Sorted(std::vector<Tag> tags) {
  std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.Key < b.Key; });
  return tags;
}

TagsPayload Payload(std::vector<Tag> tags) { return TagsPayload{std::move(tags), std::nullopt}; }

// A subscription whose ticks the test hands over one at a time: a Tick
// returns once the loop has taken it.
class HandSub final : public core::polytick::Subscriber {
 public:
  base::Chan<base::WallTime>& C() override { return ch_; }
  const std::string& Name() const override { return name_; }
  void Nuke() override { Close(); }
  void NukeOnDroppedRate(int64_t) override {}
  bool NukedByDroppedRate() override { return false; }
  void SetPeriod(int64_t n, int64_t p) override {
    std::lock_guard<std::mutex> l(mu_);
    periods_.emplace_back(n, p);
  }
  // `Close` takes `mu_` itself and the mutex is not recursive, so it has to be called before the
  // lock is taken here.
  void Unsubscribe() override {
    Close();
    std::lock_guard<std::mutex> l(mu_);
    unsubscribed_ = true;
  }

  // Sends without `mu_`: a Send that waits for the loop while holding it would shut out `Close`
  // and `Unsubscribe`.
  void Tick() { ch_.Send(base::FakeClock::DefaultStart()); }
  // The test, `TearDown` and the loop's `Unsubscribe` may each close the channel. Checking and
  // closing under one lock lets the first call win and makes the later ones do nothing.
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (!ch_.closed()) ch_.Close();
  }
  std::vector<std::pair<int64_t, int64_t>> periods() {
    std::lock_guard<std::mutex> l(mu_);
    return periods_;
  }
  bool unsubscribed() {
    std::lock_guard<std::mutex> l(mu_);
    return unsubscribed_;
  }

 private:
  std::mutex mu_;
  base::Chan<base::WallTime> ch_{0};
  std::string name_ = "TagSyncer";
  std::vector<std::pair<int64_t, int64_t>> periods_;
  bool unsubscribed_ = false;
};

using tests::Eventually;

struct TagSyncerTest : ::testing::Test {
  void SetUp() override {
    api_client::SetApiURI(svc.url());
  }
  // Destroys the syncer while the service, client and log capture it works with still exist. A
  // test may have reset it already; a second reset does nothing.
  void TearDown() override {
    sub->Close();
    syncer.reset();
  }

  void Start(const std::string& mode) { syncer = NewSyncer(kHost, sub, api, mode); }

  // Sends the payload and waits until the source task has applied it.
  void Deliver(TagQueue& q, const std::string& source, std::vector<Tag> tags) {
    q.Send(Payload(tags));
    // The expected set goes through the same cleaning as the source task applies, so tests can
    // pass raw tags and compare with what is stored.
    auto want = Sorted(cleanupTagNameValue(tags));
    ASSERT_TRUE(Eventually([&] {
      auto all = TagsForTest(*syncer);
      auto it = all.find(source);
      return it != all.end() && Sorted(it->second) == want;
    }));
  }
  void CloseSource(TagQueue& q, const std::string& source) {
    q.Close();
    ASSERT_TRUE(Eventually([&] {
      auto s = SourcesForTest(*syncer);
      auto it = s.find(source);
      // Either end counts as closed: the name is gone (no tags left) or is marked false (retired
      // with tags).
      return it == s.end() || !it->second;
    }));
  }
  // Hands over a tick and waits for the loop to finish with it.
  void Sync() {
    // The count is read before the tick goes out, so exactly one more pass is awaited. `Tick`
    // returns when the loop takes the tick, which is before any request is made; the counter rises
    // after the pass, even one that sends nothing.
    uint64_t before = SyncsForTest(*syncer);
    sub->Tick();
    ASSERT_TRUE(Eventually([&] { return SyncsForTest(*syncer) == before + 1; }));
  }

  struct Update {
    std::vector<Tag> additions;
    std::optional<std::vector<std::string>> removals;
  };
  // Sorts the additions of each recorded request, so tests compare sets and not the order on the
  // wire. The 42 in the path is `kHost`.
  std::vector<Update> Updates() {
    std::vector<Update> out;
    for (const auto& r : svc.Requests()) {
      EXPECT_EQ(r.method, "PUT");
      EXPECT_EQ(r.path, "/v2/hosts/42/tags");
      TagsPayload p;
      EXPECT_TRUE(p.ReadJson(nlohmann::json::parse(r.body)).ok()) << r.body;
      out.push_back({Sorted(p.Additions.value_or(std::vector<Tag>{})), p.Removals});
    }
    return out;
  }
  std::vector<std::string> Lines() { return logs.Lines(); }

  tests::FakeService svc;
  api_client::Client api{"token"};
  std::shared_ptr<HandSub> sub = std::make_shared<HandSub>();
  std::unique_ptr<Syncer> syncer;
  tests::LogCapture logs{log::kInfo, true};
};

TEST_F(TagSyncerTest, SyncsOnceAMinuteFromTheSixtiethTick) {
  Start("merge");
  EXPECT_EQ(sub->periods(), (std::vector<std::pair<int64_t, int64_t>>{{60, 0}}));
}

// Five ticks give two updates: the first finds no tags, the second sends, the next two see an
// unchanged set, and the fifth sends the smaller set.
TEST_F(TagSyncerTest, MergeModeSendsTheCleanedUnionOnceUntilItChanges) {
  Start("merge");
  Sync();  // no source yet: nothing to send
  auto host = syncer->AddSource("HostTags");
  auto cloud = syncer->AddSource("CloudTags");
  Deliver(*host, "HostTags", {{"env", "prod"}, {"primary", ""}});
  CloseSource(*host, "HostTags");
  Deliver(*cloud, "CloudTags",
          {{"env", "dev"}, {"Env!", "a"}, {"", "dropped"}, {"owner", "a b\xc3\xa9"}, {"bad", "\xff\xfe"}});
  Sync();
  Sync();  // unchanged
  Deliver(*cloud, "CloudTags", {{"owner", "a b\xc3\xa9"}, {"bad", "\xff\xfe"}, {"env", "dev"}, {"Env!", "a"}});
  Sync();  // same set in another order: still unchanged
  // This payload replaces all earlier CloudTags, so Env_, bad and owner drop out of the merged
  // set. HostTags still supplies env=prod and primary, which leaves two tags for the second
  // update.
  Deliver(*cloud, "CloudTags", {{"env", "dev"}});
  Sync();
  sub->Close();
  syncer.reset();

  auto updates = Updates();
  ASSERT_EQ(updates.size(), 2u);
  // The retired HostTags source's tags stay; "prod" beats "dev" for "env".
  EXPECT_EQ(updates[0].additions, (std::vector<Tag>{{"Env_", "a"},
                                                    {"bad", "__"},
                                                    {"env", "prod"},
                                                    {"owner", "a_b_"},
                                                    {"primary", ""}}));
  EXPECT_EQ(updates[0].removals, std::nullopt);
  EXPECT_EQ(updates[1].additions, (std::vector<Tag>{{"env", "prod"}, {"primary", ""}}));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The space before the brace comes from the empty value of primary.
  EXPECT_NE(lines[1].find("updated tags to [{env prod} {primary }]"), std::string::npos) << lines[1];
}

TEST_F(TagSyncerTest, MirrorModeWaitsForEverySourceAndRemovesTheRest) {
  Start("mirror");
  auto a = syncer->AddSource("CloudTags");
  auto b = syncer->AddSource("getSizeMetrics");
  Deliver(*a, "CloudTags", {{"env", "prod"}});
  Sync();  // getSizeMetrics has not delivered: no update
  Deliver(*b, "getSizeMetrics", {{"schema", "shop"}});
  Sync();
  // An empty payload still counts as delivered: the source keeps an entry without tags, both maps
  // stay at two names, and the mirror update goes out without schema.
  Deliver(*b, "getSizeMetrics", {});  // the schema went away
  Sync();
  sub->Close();
  syncer.reset();

  auto updates = Updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].additions, (std::vector<Tag>{{"env", "prod"}, {"schema", "shop"}}));
  EXPECT_EQ(updates[0].removals, std::vector<std::string>{"*"});
  EXPECT_EQ(updates[1].additions, (std::vector<Tag>{{"env", "prod"}}));
  EXPECT_EQ(updates[1].removals, std::vector<std::string>{"*"});
}

TEST_F(TagSyncerTest, MergeModeDoesNotWaitForSilentSources) {
  Start("merge");
  auto a = syncer->AddSource("CloudTags");
  auto silent = syncer->AddSource("getSizeMetrics");
  Deliver(*a, "CloudTags", {{"env", "prod"}});
  Sync();
  // The request is made inside the pass that `Sync` waits for, so the count is final here.
  ASSERT_EQ(svc.RequestCount(), 1u);
}

TEST_F(TagSyncerTest, FailedUpdateIsLoggedAndNotRetriedUntilTheSetChanges) {
  struct Case {
    int status;
    const char* warning;
  };
  const Case cases[] = {
      {500, "[WARN] can't update tags: HTTP Status Code: 500 Internal Server Error"},
      {204, "[WARN] can't update tags: HTTP 204"},
  };
  for (const Case& c : cases) {
    svc.Clear();
    svc.Answer("PUT", "/v2/hosts/42/tags", {c.status, ""});
    // Each case needs a new subscription because the one before was closed. The new syncer also
    // starts with no last set, so a=1 is sent again.
    sub = std::make_shared<HandSub>();
    logs.Clear();
    Start("merge");
    auto q = syncer->AddSource("HostTags");
    Deliver(*q, "HostTags", {{"a", "1"}});
    Sync();
    Sync();  // the same set: counted as sent
    Deliver(*q, "HostTags", {{"a", "2"}});
    Sync();
    sub->Close();
    syncer.reset();
    // Three ticks, two requests: a=1, nothing for the repeat, then a=2. Both fail, which gives the
    // two log lines below.
    EXPECT_EQ(svc.RequestCount(), 2u) << c.status;
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u) << c.status;
    EXPECT_EQ(lines[0].rfind(c.warning, 0), 0u) << lines[0];
  }
}

TEST_F(TagSyncerTest, SourceClosedWithoutTagsIsRemovedAndMayRegisterAgain) {
  Start("mirror");
  auto a = syncer->AddSource("CloudTags");
  // The only key is empty and gets dropped, so the source has delivered but holds no tags when it
  // closes.
  Deliver(*a, "CloudTags", {{"", "nothing after cleaning"}});
  a->Close();
  ASSERT_TRUE(Eventually([&] { return SourcesForTest(*syncer).empty(); }));
  EXPECT_TRUE(TagsForTest(*syncer).empty());
  auto never = syncer->AddSource("HostTags");
  CloseSource(*never, "HostTags");
  // `CloseSource` would also accept a name marked false, so this checks that a source that never
  // sent is really removed.
  EXPECT_TRUE(SourcesForTest(*syncer).empty());
  // Re-registered: a mirror update no longer waits for anything gone.
  auto again = syncer->AddSource("CloudTags");
  Deliver(*again, "CloudTags", {{"env", "prod"}});
  Sync();
  EXPECT_EQ(svc.RequestCount(), 1u);
}

TEST_F(TagSyncerTest, EndOfTheTickStreamEndsTheLoopAndUnsubscribes) {
  Start("merge");
  sub->Close();
  // The syncer is still alive here, so it is the loop's own exit that unsubscribes, not the
  // destructor.
  ASSERT_TRUE(Eventually([&] { return sub->unsubscribed(); }));
}

TEST_F(TagSyncerTest, FirstUpdateComesOnTheSixtiethTickOfTheTicker) {
  auto ticker = core::polytick::NewManual();
  syncer = NewSyncer(kHost, ticker->Subscribe("TagSyncer"), api, "merge");
  auto q = syncer->AddSource("HostTags");
  Deliver(*q, "HostTags", {{"db", ""}});
  CloseSource(*q, "HostTags");
  base::WallTime t = base::FakeClock::DefaultStart();
  // The tags are in place before the first tick, so only the period can hold the update back: 59
  // ticks send nothing, the next one does.
  for (int i = 0; i < 59; ++i) ticker->Deliver(t += 1s);
  EXPECT_FALSE(svc.WaitForRequests(1, 200ms));
  ticker->Deliver(t += 1s);
  EXPECT_TRUE(svc.WaitForRequests(1));
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(10s, base::RealClock()));  // the loop unsubscribed
}

using TagSyncerDeathTest = TagSyncerTest;

// The alias gives the suite a name ending in DeathTest, which GoogleTest runs ahead of other
// suites.
TEST_F(TagSyncerDeathTest, SourceRegisteredTwiceEndsTheProcess) {
  // The syncer has threads running. This style starts the test binary afresh for the dying
  // statement instead of only forking a process with several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches its pattern against the child's stderr, so the log has to go there.
  log::UseDestination(log::StderrDestination(), 0);
  Start("merge");
  auto open = syncer->AddSource("HostTags");
  EXPECT_EXIT(syncer->AddSource("HostTags"), ::testing::ExitedWithCode(1),
              "tag source HostTags already registered: true");
  Deliver(*open, "HostTags", {{"a", ""}});
  CloseSource(*open, "HostTags");
  EXPECT_EXIT(syncer->AddSource("HostTags"), ::testing::ExitedWithCode(1),
              "tag source HostTags already registered: false");
}

TEST(CleanupTagNameValue, CleansKeysAndValuesAndKeepsTheGreatestValue) {
  struct Case {
    std::vector<Tag> in;
    std::vector<Tag> want;
  };
  // In the fourth case "a b" and "a_b" both become a_b, where 2 beats 1. The env pairs come in
  // both orders to show that the winner does not depend on position.
  const Case cases[] = {
      {{{"env", "b"}, {"Env!", "a"}}, {{"Env_", "a"}, {"env", "b"}}},
      {{{"env", "prod"}, {"env", "dev"}}, {{"env", "prod"}}},
      {{{"env", "dev"}, {"env", "prod"}}, {{"env", "prod"}}},
      {{{"a b", "1"}, {"a_b", "2"}, {"a\xc3\xa9", "x"}}, {{"a_", "x"}, {"a_b", "2"}}},  // keys equal only once cleaned
      {{{"", "x"}, {"k", ""}}, {{"k", ""}}},
      {{{"k", "a b\xc3\xa9"}}, {{"k", "a_b_"}}},
      {{{"k", "\xe2\x82\xac\xf0\x9f\x98\x80"}}, {{"k", "__"}}},  // one '_' per code point
      {{{"k", "\xc3"}}, {{"k", "_"}}},                          // cut sequence: one per byte
      {{{"k", "\xed\xa0\x80"}}, {{"k", "___"}}},                // a surrogate is not UTF-8
      {{{"k", "\xc0\xaf"}}, {{"k", "__"}}},                     // nor an overlong form
      {{{"k.v", "1,2:3_4#5-6"}}, {{"k.v", "1,2:3_4#5-6"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sorted(cleanupTagNameValue(c.in)), c.want) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace zq::agents::tags
