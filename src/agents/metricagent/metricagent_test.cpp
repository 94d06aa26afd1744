/*
 * Tests the framework's start-up steps one at a time, then its features, signals, restarted tasks
 * and exchange with the service. A typical test sets option variables, calls one startup function
 * and reads the outcome through the accessors. Options and framework state are global, so the
 * Framework fixture resets them before and after each test, and some tables also reset between
 * rows. ServiceConfig adds a fake service with a client connected to it.
 */
#include "agents/metricagent/metricagent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <stdexcept>
#include <thread>

#include <re2/re2.h>

#include "agents/dbagent/dbagent.h"
#include "agents/features/features.h"
#include "agents/globals/globals.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/startup.h"
#include "api-client/client.h"
#include "config/config.h"
#include "core/digest/settings.h"
#include "tests/fakes/aggregator/fake_aggregator.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::metricagent {
namespace {

using testing::HasSubstr;
using testing::Not;

// The process registry with every framework and query-side option, made
// once for the whole test program (an option is registered only once).
config::Config& Registry() {
  // The lambda runs on the first call only. Later tests get the same registry with whatever values
  // it holds, which is why they rely on Reset.
  static config::Config* cfg = [] {
    config::Config& c = config::Global();
    c.Name = "zq-mysql-metrics";
    c.EnvPrefix = "ZQTEST";
    c.Init();
    HideOptions(c);
    RegisterOptions(c);
    dbagent::RegisterOptions(c);
    return &c;
  }();
  return *cfg;
}

class Framework : public testing::Test {
 protected:
  // The registry must be complete before Reset, which walks its options to restore the defaults.
  Framework() {
    Registry();
    Reset();
  }
  ~Framework() override { Reset(); }

  static void Reset() {
    globals::ResetForTest();  // first: stopping the ticker ends the tag syncer's loop
    ResetForTest();
    ResetOptionsForTest();
    dbagent::ResetForTest();
    features::ResetForTest();
    core::digest::ResetDigestSettings();
    // Every other option back to its default, and unset.
    Registry().VisitAll([](config::Flag& f) { (void)f.value->Set(f.DefValue); });
    // Without this, an option given by an earlier test would still count as set, and the service's
    // value would not fill it in the fetch tests.
    Registry().Flags().ClearMarks();
    Registry().Init();
  }
};

TEST_F(Framework, SampleAndDigestLengthsAreClamped) {
  struct Case {
    int64_t sample, important, digest;
    int64_t wantSample, wantImportant, wantDigest;
  } cases[] = {
      {4096, 16384, 2048, 4096, 16384, 2048},     // the defaults stay
      {0, 16384, -1, 63488, 63488, 65000},        // below 1
      {100000, 70000, 0, 63488, 63488, 65000},    // above the ceilings
      {4096, 1000, 70000, 4096, 4096, 65000},     // never below the ordinary length
      {63488, 63488, 65000, 63488, 63488, 65000},  // the ceilings themselves
  };
  for (const auto& c : cases) {
    dbagent::maxSampleLength = c.sample;
    dbagent::maxImportantSampleLength = c.important;
    maxDigestLength = c.digest;
    // The ordinary length has to be settled first because it is the floor of the important one. In
    // the second row 0 becomes 63488, and 16384, now below that, rises to 63488 too; in the fourth
    // row 1000 rises to 4096.
    startup::clampSampleLengths();
    startup::clampMaxDigestLength();
    EXPECT_EQ(dbagent::maxSampleLength, c.wantSample) << c.sample;
    EXPECT_EQ(dbagent::maxImportantSampleLength, c.wantImportant) << c.important;
    EXPECT_EQ(maxDigestLength, c.wantDigest) << c.digest;
    // The clamp must also hand the value on to the digest settings, which keep their own copy of
    // the limit.
    EXPECT_EQ(core::digest::MaxDigestLength(), c.wantDigest) << c.digest;
  }
}

TEST_F(Framework, ObjectNamesBecomeOneMetricComponent) {
  struct Case {
    std::string name;
    bool digest;
    std::string want;
  } cases[] = {
      {"  Orders 2019 ", true, "orders_?"}, {"  Orders 2019 ", false, "orders_2019"},
      {"-.;!", true, "_"},                  {"", true, "_"},
      {"Ab--cd", true, "ab_cd"},            {"--x", true, "x"},
      {"x--", true, "x_"},                  {"t1_2", true, "t?_?"},
  };
  // The rows show that a leading run of punctuation vanishes ("--x" gives "x") while an inner or
  // trailing run becomes one underscore ("x--" gives "x_"). Each run of digits becomes a single
  // "?", so "t1_2" gives "t?_?".
  for (const auto& c : cases) {
    dbagent::digestMetrics = c.digest;
    EXPECT_EQ(ObjectNameToMetricComponent(c.name), c.want) << "'" << c.name << "' " << c.digest;
  }
}

TEST_F(Framework, QueryIdsAreHexWhenSixteenLongElseDecimalElseHex) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t id;
  } cases[] = {
      {"10", true, 10},
      {"ff", true, 255},
      {"FF", true, 255},
      {"0", true, 0},
      {"0000000000000010", true, 16},
      {"ffffffffffffffff", true, UINT64_MAX},
      {"18446744073709551615", true, UINT64_MAX},
      {"0x10", false, 0},
      {"x", false, 0},
      {"", false, 0},
      {"12,13", false, 0},
  };
  // "0" is refused as a decimal result and comes back as 0 from the hexadecimal try.
  // "18446744073709551615" has twenty digits and still fits as decimal. A "0x" prefix or a comma
  // makes the whole text invalid.
  for (const auto& c : cases) {
    base::Result<uint64_t> r = parseQueryID(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.id) << c.text;
    }
  }
}

TEST_F(Framework, TheMarkerCarriesTheFirstTagDelimiter) {
  EXPECT_EQ(Marker(), "/*zqopts=sampleexplain*/ ");
  startup::buildMarker();
  EXPECT_EQ(Marker(), "/*zqopts=sampleexplain*/ ");
  // Eight characters up to the delimiter, one for the delimiter and sixteen after it, the closing
  // blank included.
  EXPECT_EQ(Marker().size(), 25u);
  // Of several delimiters only the first, "#", reaches the marker.
  ASSERT_TRUE(core::digest::TagDelimiters().Set("#,").ok());
  startup::buildMarker();
  EXPECT_EQ(Marker(), "/*zqopts#sampleexplain*/ ");
}

TEST_F(Framework, TheSampleTextWhitelistKeepsTheItemsBeforeABadOne) {
  struct Case {
    std::string option;
    std::vector<uint64_t> allowed;
    std::vector<uint64_t> notAllowed;
    bool warned;
  } cases[] = {
      {"12, ff, x", {12, 255}, {0}, true},
      {"12,13", {}, {12, 13}, true},
      {"", {}, {0}, false},
      {"0000000000000010, 7", {16, 7}, {10}, false},
  };
  // In the first row "x" stops the reading with a warning, but 12 and 255 stay allowed. In the
  // second, a comma without a blank does not separate, so "12,13" is one bad item and neither
  // number is allowed. The last row shows the sixteen-digit rule: the item is 16, and 10 stays
  // refused.
  for (const auto& c : cases) {
    TheSampleTextWhitelist().ClearForTest();
    sampleTextWhitelist = c.option;
    tests::LogCapture logs(log::kInfo);
    startup::readSampleTextWhitelist();
    for (uint64_t id : c.allowed) EXPECT_TRUE(TheSampleTextWhitelist().Get(id)) << c.option << " " << id;
    for (uint64_t id : c.notAllowed) EXPECT_FALSE(TheSampleTextWhitelist().Get(id)) << c.option << " " << id;
    // The && turns the two counts into true or false, so this checks that both texts were logged,
    // not how often.
    EXPECT_EQ(logs.Count("[WARN] pid[") && logs.Count("Ignoring sample-text-whitelist due to error: "),
              c.warned ? 1u : 0u)
        << c.option;
  }
}

TEST_F(Framework, TheCredentialsPathNamesHostAndHostType) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/etc/creds-%h-%t.json", "/etc/creds-42-mysql.json"},
      {"/etc/%h/%h.json", "/etc/42/42.json"},
      {"/etc/creds.json", "/etc/creds.json"},
      {"", ""},
  };
  dbagent::hostId = 42;
  dbagent::hostType = "mysql";
  // The step rewrites the option in place, so each row has to set it afresh. Every "%h" is
  // replaced, not just the first, and an empty path stays empty.
  for (const auto& c : cases) {
    credentialsFile = c.path;
    startup::expandCredentialsFile();
    EXPECT_EQ(credentialsFile, c.want) << c.path;
  }
}

TEST_F(Framework, HostTagsAreWholeEntriesWithEmptyValues) {
  ASSERT_TRUE(hostTags.Set("env:prod,team").ok());
  // The colon does not split an entry: "env:prod" is the whole key.
  std::vector<api_client::Tag> want = {{"env:prod", ""}, {"team", ""}};
  EXPECT_EQ(startup::hostTagList(), want);
}

TEST_F(Framework, TheAggregatorAddressesTakeTheRunDirectory) {
  // The directory already ends in a slash, and the expected path must not have a second one.
  runDir = "/tmp/run/";
  startup::fillAggregatorAddresses();
  std::vector<std::string> want = {"/tmp/run/zq-aggregator/ipc.gob", "127.0.0.1:8034"};
  EXPECT_EQ(aggrUri.items(), want);
}

TEST_F(Framework, CommentSamplingWithAndWithoutAnExpression) {
  struct Case {
    std::string pattern;
    bool sampling, expression;
  } cases[] = {{"", false, false}, {"*", true, false}, {"app=(\\w+)", true, true}};
  // The lone "*" turns sampling on without compiling anything, since it would not be a valid
  // expression by itself.
  for (const auto& c : cases) {
    queryCommentPattern = c.pattern;
    startup::setCommentSampling();
    EXPECT_EQ(CommentSampling(), c.sampling) << c.pattern;
    EXPECT_EQ(CommentExpression() != nullptr, c.expression) << c.pattern;
  }
  // Uses the expression the last row left in place, so the row with "app=" has to stay last.
  EXPECT_TRUE(re2::RE2::PartialMatch("/* app=shop */", *CommentExpression()));
}

TEST_F(Framework, BadExpressionsAreFatal) {
  // This style runs the test again in a fresh process up to the statement that exits, so the child
  // does not inherit a fork of a process with other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string option, value;
    void (*step)();
    std::string message;
  } cases[] = {
      {"query-comment-pattern", "(", startup::setCommentSampling, "Invalid query-comment-pattern regexp \"\\(\" : "},
      {"strip-columns-regexp", "(", startup::setColumnStripping, "Invalid strip-columns-regexp regexp \"\\(\" : "},
      {"strip-columns-regexp-select", "[", startup::setColumnStripping,
       "Invalid strip-columns-regexp-select regexp \"\\[\" : "},
      {"digest-protect-regexp", "(", startup::setDigestProtection, "Invalid digest-protect-regexp regexp \"\\(\" : "},
      {"tags-sync-mode", "Merge", startup::checkTagsSyncMode, "Illegal value for --tags-sync-mode: \"Merge\"\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Registry().Set(c.option, c.value).ok());
    std::string pattern = "\\[FATAL\\] pid\\[[0-9]+\\] ";
    pattern.append(c.message);
    EXPECT_EXIT(c.step(), testing::ExitedWithCode(1), pattern);
    // Needed between rows: a leftover "(" in strip-columns-regexp could make setColumnStripping
    // fail on that option in the next row, which expects the message about
    // strip-columns-regexp-select.
    Reset();
  }
}

TEST_F(Framework, DenyListedTagsTurnOffTheirMetrics) {
  ASSERT_TRUE(dbagent::tagDenylist.Set("uuid,db,origin").ok());
  ASSERT_TRUE(dbagent::tagAllowlist.Set("app").ok());
  tests::LogCapture logs(log::kInfo);
  startup::handWordListsToDigester();
  EXPECT_EQ(dbagent::queryTagDenySet, (std::set<std::string>{"uuid", "db", "origin"}));
  EXPECT_EQ(dbagent::queryTagAllowSet, (std::set<std::string>{"app"}));
  EXPECT_TRUE(dbagent::disableDbMetrics);
  EXPECT_FALSE(dbagent::disableUserMetrics);
  EXPECT_TRUE(dbagent::disableCallerMetrics);
  // Counts every log line, so "uuid", which has no metrics of its own to turn off, must pass
  // silently.
  EXPECT_EQ(logs.Count("] pid["), 2u);
  EXPECT_EQ(logs.Count("Disabling 'db' query tag metrics"), 1u);
  EXPECT_EQ(logs.Count("Disabling 'origin' query tags metrics"), 1u);
}

// The "Query Samples" feature as the service would see it.
api_client::AgentFeature QuerySamples() {
  for (const auto& f : features::ListForTest()) {
    if (f.Name == "Query Samples") return f;
  }
  ADD_FAILURE() << "no Query Samples feature";
  // An empty feature lets the caller go on, but a later Attributes.at then throws and ends the
  // test.
  return {};
}

TEST_F(Framework, FeaturesStartInTheStateTheOptionsGive) {
  struct Case {
    bool disableSampling, dyn, disableText;
    std::string comments;
    std::string state, initial, dynAttr;
  } cases[] = {
      {false, false, false, "", "Initializing", "enabled", "forbidden"},
      {true, false, false, "", "Disabled", "disabled", "forbidden"},
      {true, true, false, "", "Initializing", "disabled", "allowed"},
      {false, false, true, "app", "Initializing", "metadata", "forbidden"},
      {false, false, false, "*", "Initializing", "comments", "forbidden"},
  };
  // Row three stays Initializing although sampling is disabled, because the dynamic switch may
  // still turn it on. Row four has both text disabled and a comment pattern, and "metadata" wins
  // over "comments".
  for (const auto& c : cases) {
    Reset();
    disableSampling = c.disableSampling;
    dynSampleText = c.dyn;
    disableSamplingText = c.disableText;
    queryCommentPattern = c.comments;
    // Must come before InitFeatures, which reads the derived comment-sampling flag and not the
    // option itself.
    startup::setCommentSampling();
    InitFeatures(nullptr);
    ASSERT_TRUE(DBConnectionFeature());
    ASSERT_TRUE(QuerySamplesFeature());
    const api_client::AgentFeature qs = QuerySamples();
    EXPECT_EQ(qs.Description, "Query samples");
    EXPECT_EQ(qs.State, c.state) << c.initial;
    EXPECT_EQ(qs.Attributes.at("default"), c.initial);
    EXPECT_EQ(qs.Attributes.at("dyn"), c.dynAttr) << c.initial;
    EXPECT_EQ(qs.Attributes.at("sdv"), "off");
  }
  for (const auto& f : features::ListForTest()) {
    if (f.Name == "DB Connection") {
      EXPECT_EQ(f.State, "Initializing");
    }
  }
}

TEST_F(Framework, TheFeaturesHandlesAreNullBeforeInitFeatures) {
  EXPECT_FALSE(DBConnectionFeature());
  EXPECT_FALSE(QuerySamplesFeature());
}

TEST_F(Framework, WithAGatewayQuerySamplesSaySo) {
  // Nothing has to answer at this address: the test looks only at whether the gateway client
  // exists and how the feature reports it.
  securityGateway = "https://127.0.0.1:1";
  startup::announceSampling();
  ASSERT_NE(SecurityGatewayQueries(), nullptr);
  InitFeatures(nullptr);
  EXPECT_EQ(QuerySamples().Attributes.at("sdv"), "on");
}

TEST_F(Framework, DynamicSampleTextSignalsSwitchTextAndFeature) {
  // Off: signals change nothing.
  startup::handleDynSampleTextSignal(51);
  EXPECT_FALSE(DynSampleText().Get());

  // On, before the feature exists: the switch alone.
  dynSampleText = true;
  startup::handleDynSampleTextSignal(51);
  EXPECT_TRUE(DynSampleText().Get());
  startup::handleDynSampleTextSignal(50);
  EXPECT_FALSE(DynSampleText().Get());

  // With sampling disabled and the dynamic switch allowed, the feature starts under the override
  // that the next checks look through.
  disableSampling = true;
  InitFeatures(nullptr);
  std::shared_ptr<features::Feature> qs = QuerySamplesFeature();
  qs->SetState(features::kOk);
  EXPECT_EQ(QuerySamples().State, "Initializing");  // the override holds until signal 51

  // Created only now, so the signals sent above are not in the counts of one at the end.
  tests::LogCapture logs(log::kInfo);
  startup::handleDynSampleTextSignal(51);
  EXPECT_TRUE(DynSampleText().Get());
  EXPECT_EQ(QuerySamples().Attributes.at("dyn"), "enabled");
  qs->SetState(features::kOk);
  EXPECT_EQ(QuerySamples().State, "Ok");

  startup::handleDynSampleTextSignal(50);
  EXPECT_FALSE(DynSampleText().Get());
  EXPECT_EQ(QuerySamples().Attributes.at("dyn"), "allowed");
  // Reporting Ok again shows that signal 50 has put the override back.
  qs->SetState(features::kOk);
  EXPECT_EQ(QuerySamples().State, "Initializing");
  EXPECT_EQ(logs.Count("Enabling dyn sample text"), 1u);
  EXPECT_EQ(logs.Count("Resetting dyn sample text"), 1u);
}

TEST_F(Framework, ASignalBeforeTheFeaturesIsWhatTheyStartWith) {
  dynSampleText = true;
  startup::handleDynSampleTextSignal(51);
  InitFeatures(nullptr);
  EXPECT_EQ(QuerySamples().Attributes.at("dyn"), "enabled");
  // The feature was registered with the switch already on, so no override was placed and Ok shows
  // at once.
  QuerySamplesFeature()->SetState(features::kOk);
  EXPECT_EQ(QuerySamples().State, "Ok");
}

TEST_F(Framework, GoRobustRunsAgainAfterEachCrashAndWarnsWithTheStack) {
  tests::LogCapture logs(log::kInfo);
  std::atomic<int> runs{0};
  GoRobust("crashy", [&] {
    // Runs one and two throw and run three returns, which makes three runs and two warnings.
    if (++runs < 3) throw std::runtime_error("boom");
  });
  // The task refers to the local counter, so it must have ended before the test returns; joining
  // also makes the counts final.
  JoinRobustTasksForTest();
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(logs.Count("[WARN]"), 2u);
  EXPECT_EQ(logs.Count("boom"), 2u);
}

TEST_F(Framework, TheFeatureSenderEndsWithItsTicker) {
  std::unique_ptr<core::polytick::ManualTicker> ticker = core::polytick::NewManual();
  InitFeatures(ticker.get());
  EXPECT_TRUE(ticker->IsSubscribed("FeatureSendLoop"));
  // Stopping the ticker ends the send loop, and the task then unsubscribes by itself. The join is
  // what makes the check below certain.
  ticker->Stop();
  JoinRobustTasksForTest();
  EXPECT_FALSE(ticker->IsSubscribed("FeatureSendLoop"));
}

TEST_F(Framework, SendToAggregatorRunsTheSenderOverTheOptions) {
  tests::fakes::aggregator::FakeAggregator agg;
  // Port 0 lets the system choose a free one, and UdpAddr tells which, so parallel runs do not
  // collide.
  ASSERT_TRUE(agg.ListenUdp("127.0.0.1:0").ok());
  ASSERT_TRUE(aggrUri.Set(agg.UdpAddr()).ok());
  aggrBinProto = false;
  base::Chan<core::telemetry::Sample> samples(400);
  base::Chan<int> exited(1);
  SendToAggregator("zq_mysql_metrics", samples, &exited);
  core::telemetry::Sample s{42, core::ts::Now(), {}};
  s.Add({"mysql.status.questions", 7, 'd'});
  samples.Send(std::move(s));
  ASSERT_TRUE(agg.WaitForMetrics(1, std::chrono::seconds(10)));
  // Closed only after the metric has arrived. Closing ends the sender, which leaves its token in
  // exited; the join then makes sure that no task still uses these local queues.
  samples.Close();
  EXPECT_EQ(exited.ReceiveFor(std::chrono::seconds(10)), std::optional<int>(1));
  JoinRobustTasksForTest();
  bool found = false;
  for (const auto& m : agg.Metrics()) {
    if (m.Name != "mysql.status.questions") continue;
    found = true;
    EXPECT_FALSE(m.Binary);
    EXPECT_EQ(m.Value, 7);
  }
  EXPECT_TRUE(found);
}

// The service's side of the configuration: what it fetches and what the
// report holds.
class ServiceConfig : public Framework {
 protected:
  // The base constructor has already reset the globals and svc is already built when this body
  // runs, so its address can be used.
  ServiceConfig() { Connect(); }
  void Connect() {
    api_client::SetApiURI(svc.url());
    dbagent::hostId = 7;
    globals::SetClient(std::make_unique<api_client::Client>("tok"), 7);
  }
  // The address is process-wide; left alone, later tests would call a fake service that no longer
  // exists.
  ~ServiceConfig() override { api_client::SetApiURI(std::string(api_client::kDefaultApiURI)); }

  tests::FakeService svc;
};

TEST_F(ServiceConfig, TheServiceFillsOnlyUnsetOptionsAndNeverDynSampleText) {
  struct Case {
    std::vector<std::string> args;
    bool wantDyn;
  } cases[] = {{{}, false}, {{"-dyn-sample-text=true"}, true}, {{"-dyn-sample-text=false"}, false}};
  for (const auto& c : cases) {
    Reset();
    // Reset puts the globals back to their start, so the client and host ID are set up again for
    // each row.
    Connect();
    // The service answers the opposite of the wanted value each time, so a row cannot pass by
    // taking the service's dyn-sample-text.
    svc.Answer("GET", "/v2/hosts/7/agents/zq-mysql-metrics/config",
               {200, c.wantDyn ? R"({"dyn-sample-text":"false","log-dir":"/api","max-query-slots":"5"})"
                               : R"({"dyn-sample-text":"true","log-dir":"/api","max-query-slots":"5"})"});
    std::vector<std::string> args = c.args;
    args.push_back("-log-dir=/cmdline");
    ASSERT_TRUE(Registry().Parse(args).ok());
    startup::fetchConfigFromApi();
    EXPECT_EQ(dynSampleText, c.wantDyn);
    EXPECT_EQ(logDir, "/cmdline");
    EXPECT_EQ(maxQuerySlots, 5);
    config::CurrentOptions now = Registry().CurrentConfig();
    EXPECT_EQ(now["max-query-slots"].Source, "api");
    // An empty source shows that the service's value was dropped, not applied and later undone.
    EXPECT_EQ(now["dyn-sample-text"].Source, c.args.empty() ? "" : "args");
  }
}

TEST_F(ServiceConfig, TheReportMasksTheToken) {
  ASSERT_TRUE(Registry().Parse({"-api-token=very-secret-token"}).ok());
  startup::reportConfig();
  // Fatal on failure, because the first request is read right after.
  ASSERT_EQ(svc.RequestCount(), 1u);
  const tests::RecordedRequest r = svc.Requests()[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/v2/hosts/7/agents/zq-mysql-metrics/config/current");
  EXPECT_THAT(r.body, Not(HasSubstr("very-secret-token")));
  EXPECT_THAT(r.body, HasSubstr("\"api-token\":{\"value\":\"secret\""));
  EXPECT_THAT(Registry().UsageText(true), Not(HasSubstr("very-secret-token")));
}

TEST_F(ServiceConfig, HostTagsGoToTheSyncerAsOneClosedSource) {
  ASSERT_TRUE(hostTags.Set("env:prod,team").ok());
  // Creates the syncer and its subscription, which tagHost needs.
  startup::startGlobalTicker();
  ASSERT_NE(HostTagSyncer(), nullptr);
  EXPECT_TRUE(globals::GlobalTicker().IsSubscribed("TagSyncer"));
  tests::LogCapture logs(log::kInfo, true);
  startup::tagHost();
  EXPECT_EQ(logs.Count("[INFO] Host tagged as: [{env:prod } {team }]"), 1u) << logs.Text();
  std::vector<api_client::Tag> want = {{"env:prod", ""}, {"team", ""}};
  // The syncer takes the tags in on a task of its own, so this polls, with up to a thousand waits
  // of one millisecond. Running out of tries is no failure here; the comparison at the end reports
  // it.
  for (int i = 0; i < 1000 && tags::TagsForTest(*HostTagSyncer())["HostTags"].size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<api_client::Tag> got = tags::TagsForTest(*HostTagSyncer())["HostTags"];
  // Sorted by key so that the comparison does not depend on the syncer's order.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
  EXPECT_EQ(got, want);
}

TEST_F(ServiceConfig, AFailedFetchEndsWithStatusSeven) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs the test from its start, so it has its own fake service with this same
  // 503 answer.
  svc.Answer("GET", "/v2/hosts/7/agents/zq-mysql-metrics/config", {503, "{}"});
  EXPECT_EXIT(startup::fetchConfigFromApi(), testing::ExitedWithCode(7),
              "\\[FATAL\\] pid\\[[0-9]+\\] failed to get config from the API: ");
}

}  // namespace
}  // namespace zq::agents::metricagent
