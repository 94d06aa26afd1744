// Monitor against the fake Google, driven minute by minute by the fake clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/gcp/internal.h"
#include "base/random.h"
#include "base/task.h"
#include "core/ts/ts.h"
#include "tests/fakes/gcp/fake_gcp.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/tempdir.h"

namespace zq::agents::gcp {
namespace {

using namespace std::chrono_literals;
using tests::fakes::gcp::Descriptor;
using tests::fakes::gcp::FakeGoogle;
using tests::fakes::gcp::FakePoint;

constexpr char kCPU[] = "cloudsql.googleapis.com/database/cpu/utilization";
constexpr char kCPUName[] = "gcp.apis.cloudsql.database.cpu.utilization.percent";
// A fixed seed makes the poller's random second of the minute predictable, so a test can move the
// clock straight to it.
constexpr uint64_t kSeed = 20240101;

// The clock's default start is midnight UTC on 2024-01-01, so At(10, 4, 0) is the instant written
// "2024-01-01T10:04:00Z" in the scripted points and the expected requests.
base::WallTime At(int h, int m, int s, int ms = 0) {
  return base::FakeClock::DefaultStart() + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(s) + std::chrono::milliseconds(ms);
}

// Generating an RSA key is slow, so one key serves every test of the process.
const tests::fakes::gcp::RSAKey& Key() {
  static const auto* k = new tests::fakes::gcp::RSAKey(tests::fakes::gcp::GenerateRSAKey());
  return *k;
}

// Runs monitorWith in a task of its own against a fake Google and a fake clock. A test scripts
// descriptors and series first, then calls Start, steps through time with MoveTo and ends with
// Stop. Nothing moves on the fake clock unless the test moves it.
class Monitoring : public ::testing::Test {
 protected:
  Monitoring()
      : use_(clock_),
        logs_(log::kDebug, true),
        g_([this] { return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count(); }) {
    // Buckets and metric states belong to the package, not to a run, so what an earlier test left
    // would otherwise show up here.
    resetForTest();
    g_.AcceptServiceAccount("agent@p.iam.gserviceaccount.com", Key().public_pem, "kid-1");
    // These stand in for the process environment through Options, which keeps the machine's own
    // Google settings out of the tests.
    vars_ = {{pgcp::kMonitoringEndpointVar, g_.MonitoringUrl()},
             {"GCE_METADATA_HOST", "127.0.0.1:1"},
             {"HOME", dir_.Join("home")}};
    // The poller's second of the minute, from the seeded generator.
    base::SeedRandom(kSeed);
    // Repeats the poller's own draw: 8 plus 0 to 46 gives a second from 8 to 54. Seeding again
    // afterwards hands the poller the same number, provided its draw is the first one after the
    // seeding.
    offset_ = 8 + static_cast<int>(base::RandomInt63n(47));
    base::SeedRandom(kSeed);
  }
  ~Monitoring() override {
    // The run must be joined before the state is reset and the members are destroyed, because its
    // task uses both.
    Stop();
    resetForTest();
  }

  // Writes a service-account key file that the fake accepts. With an empty project the file has no
  // project_id, which sends monitorWith to the default-credentials lookup when no project is given
  // either.
  std::string CredentialsFile(const std::string& project) {
    nlohmann::json j = {{"type", "service_account"},     {"client_email", "agent@p.iam.gserviceaccount.com"},
                        {"private_key", Key().private_pem}, {"private_key_id", "kid-1"},
                        {"token_uri", g_.TokenUrl()}};
    if (!project.empty()) j["project_id"] = project;
    return dir_.Write("sa-" + project + ".json", j.dump());
  }

  pgcp::ClientOptions Options(std::string file) {
    pgcp::ClientOptions o;
    o.credentials_file = std::move(file);
    // Captures a copy of vars_, so a test must change vars_ before it calls Options; later changes
    // do not reach a run already started. A missing key reads as an unset variable.
    o.getenv = [vars = vars_](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    o.transport = tests::fakes::gcp::LoopbackTransport();
    o.clock = &clock_;
    return o;
  }

  // Runs in the calling thread with a context that nobody cancels, so it suits runs that end by
  // themselves: a failed set-up or no accepted metric. With a live poller it would block.
  base::Error Run(const pgcp::ClientOptions& o, std::string project, MonitoredResourceType type,
                  std::string resource) {
    return monitorWith(base::Context(), o, 7, std::move(project), type, std::move(resource), samples_, state_);
  }

  // Needs at least one descriptor that is accepted: it waits, for up to 10000 rounds of 1 ms, for
  // a poller's offset line as well as the metric count.
  void Start(std::string project = "proj", std::string resource = "inst") {
    ctx_ = base::Context().WithCancel();
    // The strings are captured by value since the task outlives this call; result_ is written
    // before done_ fires, so a waiter on done_ may read it.
    task_ = base::Spawn("monitor", [this, project, resource] {
      result_ = monitorWith(*ctx_, Options(CredentialsFile("proj")), 7, project, kCloudSQLDatabase, resource,
                            samples_, state_);
      done_.Fire();
    });
    // The poller logs its offset and the monitor its count, in either order.
    for (int i = 0; i < 10000 && (logs_.Count("with offset=") == 0 || logs_.Count("StackDriver: found") == 0); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(logs_.Count("StackDriver: found"), 1u) << logs_.Text() << result_.text();
    // Takes the baseline of waiting tasks that MoveTo compares against.
    Settle();
  }

  // Waits for the steady state: every task at its wait on the clock, the
  // counts unchanged for a while.
  void Settle() {
    size_t same = 0;
    // Steady means 50 equal readings in a row, 2 ms apart, so about 100 ms without change. The
    // last counts are kept in parked_ and pending_.
    while (same < 50) {
      size_t parked = clock_.Parked(), pending = clock_.Pending();
      std::this_thread::sleep_for(2ms);
      same = parked == clock_.Parked() && pending == clock_.Pending() ? same + 1 : 0;
      parked_ = parked;
      pending_ = pending;
    }
  }

  // Moves the clock to the instant and waits until every task is back at
  // its wait.
  void MoveTo(base::WallTime t) {
    clock_.Set(t);
    for (int i = 0; i < 10000; ++i) {
      if (clock_.Parked() == parked_ && clock_.Pending() == pending_) {
        // Right after the clock is set the counts may still match because no task has woken yet.
        // The second look 5 ms later gives them time to start.
        std::this_thread::sleep_for(5ms);
        if (clock_.Parked() == parked_ && clock_.Pending() == pending_) return;
      }
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the tasks did not come back to their waits";
  }

  // Called by some tests and again by the destructor, also when Start never ran; ctx_ is empty in
  // that case.
  void Stop() {
    if (ctx_) ctx_->Cancel();
    task_.Join();
  }

  // Declared first because use_ and g_ are built on it, and members are constructed in the order
  // of their declaration. 10:04:00 lies before the poller's second, so the first poll falls in
  // this same minute.
  base::FakeClock clock_{At(10, 4, 0)};
  base::ScopedDefaultClock use_;
  tests::LogCapture logs_;
  tests::TempDir dir_;
  FakeGoogle g_;
  std::map<std::string, std::string> vars_;
  int offset_ = 0;
  // Roomy enough for the 60 samples of a minute to be sent while nobody receives.
  base::Chan<core::telemetry::Sample> samples_{400};
  std::shared_ptr<checkin::State> state_ = checkin::Start("StackDriver");
  std::optional<base::Context> ctx_;
  base::Task task_;
  base::Signal done_;
  base::Error result_;
  size_t parked_ = 0, pending_ = 0;
};

// Each row stops the set-up at a later step: opening the credentials, finding a project, checking
// the resource type, listing the metrics. No poller has started by then, so Run returns by itself.
TEST_F(Monitoring, SetUpFailuresAreReturnedAsTheirTexts) {
  std::string noProject = CredentialsFile("");
  // The project id is two spaces: present in the file, yet blank after trimming. This reaches the
  // "oauth2 blank" error instead of the failed lookup of the row before it.
  std::string blank = dir_.Write("blank.json", nlohmann::json{{"type", "authorized_user"},
                                                              {"client_id", "c"},
                                                              {"client_secret", "s"},
                                                              {"refresh_token", "r"},
                                                              {"token_uri", g_.TokenUrl()},
                                                              {"project_id", "  "}}
                                                   .dump());
  struct Case {
    std::string file;
    std::map<std::string, std::string> vars;
    std::string project;
    MonitoredResourceType type;
    std::optional<std::pair<int, std::string>> fail;
    std::string want;  // a prefix of the error
  } cases[] = {
      {dir_.Join("missing.json"), {}, "proj", kCloudSQLDatabase, {}, "StackDriver NewMetricClient failed: credentials file \""},
      {noProject, {}, "", kCloudSQLDatabase, {}, "google: could not find default credentials"},
      {noProject, {{"GOOGLE_APPLICATION_CREDENTIALS", blank}}, "", kCloudSQLDatabase, {},
       "StackDriver unknown ProjectID (oauth2 blank)"},
      {noProject, {}, "proj", 3, {}, "getMetricList failed: unsupported resourceType 3"},
      {noProject, {}, "proj", kCloudSQLDatabase, std::make_pair(403, std::string("PERMISSION_DENIED")),
       "getMetricList failed: ListMetricDescriptors Next() err=\"rpc error: code = PermissionDenied desc = scripted\" "
       "for \"name:\\\"projects/proj\\\" filter:\\\"metric.type=starts_with(\\\\\\\"cloudsql.googleapis.com/"
       "\\\\\\\")\\\"\""},
  };
  for (const auto& c : cases) {
    // Restored after the run, so the GOOGLE_APPLICATION_CREDENTIALS of one row cannot supply a
    // project to the next.
    auto saved = vars_;
    for (const auto& [k, v] : c.vars) vars_[k] = v;
    if (c.fail) g_.FailNext(c.fail->first, c.fail->second, "scripted");
    base::Error err = Run(Options(c.file), c.project, c.type, "inst");
    vars_ = saved;
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.text().substr(0, c.want.size()), c.want) << err.text();
  }
  EXPECT_EQ(samples_.size(), 0u);
}

// Every cloudsql descriptor here fails a different check or is skipped for its type. No poller
// starts, the watcher cancels the context at once and Run returns without the clock moving.
TEST_F(Monitoring, NoAcceptedMetricEndsTheRunAtOnce) {
  const std::string sql = "cloudsql.googleapis.com/database/";
  // "min" is not a unit the agent knows, so the name conversion already yields an empty name and
  // the unit check is never reached.
  g_.AddDescriptor({sql + "replica_lag", "min", "DOUBLE", "GAUGE"});
  g_.AddDescriptor({sql + "state", "1", "STRING", "GAUGE"});
  g_.AddDescriptor({sql + "latencies", "ms", "DISTRIBUTION", "DELTA"});
  // Name and unit are fine here; the unknown value type is what gets it refused, with a warning,
  // unlike STRING and DISTRIBUTION.
  g_.AddDescriptor({sql + "cost", "1", "MONEY", "GAUGE"});
  // Passes every check up to registerMetric, which refuses the kind; the warning therefore shows
  // the converted name as well.
  g_.AddDescriptor({sql + "odd", "1", "INT64", "METRIC_KIND_UNSPECIFIED"});
  // The prefix filter keeps this one out of the listing, which is why the log counts 5 metrics and
  // not 6.
  g_.AddDescriptor({"compute.googleapis.com/instance/up", "1", "INT64", "GAUGE"});  // another family
  base::Error err = Run(Options(CredentialsFile("from-file")), "", kCloudSQLDatabase, "inst");
  EXPECT_FALSE(err) << err.text();
  std::string t = logs_.Text();
  for (const std::string& want : std::vector<std::string>{
           "[INFO] Stackdriver configured to monitor ProjectID=\"\" ResourceType=2 ResourceID=\"inst\"",
           "[INFO] StackDriver ProjectID defaults to \"from-file\"",
           "[WARN] StackDriver name conversion error for \"" + sql +
               "replica_lag\"  VALUETYPE:\"DOUBLE\"  UNIT:\"min\"  KIND:\"GAUGE\"",
           "[WARN] StackDriver unsupported value type for \"" + sql +
               "cost\"  VALUETYPE:\"MONEY\"  UNIT:\"1\"  KIND:\"GAUGE\"",
           "[WARN] StackDriver unsupported \"" + sql +
               "odd\" (->\"gcp.apis.cloudsql.database.odd\")  VALUETYPE:\"INT64\"  UNIT:\"1\"  "
               "KIND:\"METRIC_KIND_UNSPECIFIED\"",
           "[INFO] StackDriver: found 5 metrics; monitoring 0 of them",
           "[INFO] StackDriver metricSender exiting",
           "[INFO] StackDriver monitorMetric finished",
       }) {
    EXPECT_NE(t.find(want + "\n"), std::string::npos) << want << "\n" << t;
  }
  EXPECT_EQ(logs_.Count("state\""), 0u);      // STRING: skipped silently
  EXPECT_EQ(logs_.Count("latencies\""), 0u);  // DISTRIBUTION: skipped silently
  EXPECT_TRUE(g_.SeriesCalls().empty());
  EXPECT_EQ(samples_.size(), 0u);
}

// The single descriptor is a STRING, so no poller starts and the run ends by itself after the
// instance name has been looked up.
TEST_F(Monitoring, AComputeEngineInstanceIsNamedByTheMetadataServer) {
  g_.SetMetadata("meta-project", "vm-7");
  // Replaces the unreachable host of the fixture; it must happen before Options copies the
  // variables.
  vars_["GCE_METADATA_HOST"] = g_.MetadataHost();
  g_.AddDescriptor({"compute.googleapis.com/instance/uptime", "s", "STRING", "GAUGE"});
  base::Error err = Run(Options(CredentialsFile("proj")), "proj", kComputeEngineInstance, "");
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(logs_.Count("[INFO] StackDriver ResourceID defaults to \"vm-7\""), 1u) << logs_.Text();
  EXPECT_EQ(logs_.Count("StackDriver: found 1 metrics; monitoring 0 of them"), 1u);
  // Google's metadata server demands the Metadata-Flavor header, so no request may go out without
  // it.
  EXPECT_EQ(g_.MetadataWithoutHeader(), 0);
}

// Follows one value from poll to samples: polled at 10:04, filed under 10:03, held back until
// 10:09:59 and then sent as the 60 seconds of 10:09.
TEST_F(Monitoring, GaugesOfAMinuteGoOutSixMinutesLaterAsSixtySamples) {
  g_.AddDescriptor({kCPU, "10^2.%", "DOUBLE", "GAUGE"});
  // The first point ends 0.4 s before 10:03 and still counts for the 10:03 minute. The second
  // falls in that same minute, which is taken by then, so 0.7 never appears.
  g_.AddSeries(kCPU, {{"", "2024-01-01T10:02:59.6Z", {{"doubleValue", 0.5}}},
                      {"", "2024-01-01T10:03:30Z", {{"doubleValue", 0.7}}}});
  Start();
  MoveTo(At(10, 4, offset_));
  auto calls = g_.SeriesCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].filter,
            "metric.type=\"cloudsql.googleapis.com/database/cpu/utilization\" AND "
            "resource.type=\"cloudsql_database\" AND resource.labels.database_id=\"proj:inst\"");
  // With nothing accepted yet, the first request reaches back to five minutes before the current
  // minute, 10:04, and ends at the instant of the poll.
  EXPECT_EQ(calls[0].start, "2024-01-01T09:59:00Z");
  EXPECT_EQ(calls[0].end, base::Sprintf("2024-01-01T10:04:%02dZ", offset_));
  EXPECT_EQ(logs_.Count(base::Sprintf("StackDriver monitoring %q on \"inst\" with offset=%d", kCPUName, offset_)), 1u);
  auto buckets = bucketsForTest();
  ASSERT_EQ(buckets.size(), 1u);
  // 0.5 times the percent factor 100; the value 70 here would mean that the second point had
  // replaced the first.
  EXPECT_EQ(buckets[At(10, 3, 0)][kCPUName], 50);

  // Alternates between the sender's second 59 and the poller's second of the next minute, so that
  // neither misses a tick. At 10:04:59 the sender looks for the bucket of 09:58, at 10:08:59 for
  // 10:02, both empty; at 10:09:59 it reaches 10:03.
  for (int m = 4; m <= 9; ++m) {
    MoveTo(At(10, m, 59));
    if (m < 9) {
      EXPECT_EQ(samples_.size(), 0u) << m;
      MoveTo(At(10, m + 1, offset_));
    }
  }
  ASSERT_EQ(samples_.size(), 60u);
  for (int i = 0; i < 60; ++i) {
    auto s = samples_.TryReceive();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, 7u);
    // The samples carry the minute in which they are sent, 10:09, not the minute the value was
    // measured in.
    EXPECT_EQ(s->Timestamp, core::ts::FromTime(At(10, 9, i)));
    EXPECT_EQ(s->Get(kCPUName), (core::telemetry::Specimen{kCPUName, 50, 'g'}));
  }
  EXPECT_EQ(state_->Get(), "OK");
  calls = g_.SeriesCalls();
  // One poll in each minute from 10:04 to 10:09; the loop stops before the one of 10:10.
  ASSERT_EQ(calls.size(), 6u);
  // From the last accepted point on: 10:03:30 fell in a minute already taken.
  EXPECT_EQ(calls[1].start, "2024-01-01T10:02:59Z");
  // Six polls and the listing share one access token instead of fetching a new one each time.
  EXPECT_EQ(g_.TokenRequests(), 1);
  EXPECT_TRUE(g_.TokenRefusals().empty());

  Stop();
  EXPECT_FALSE(result_) << result_.text();
  EXPECT_EQ(logs_.Count("StackDriver monitorMetric finished"), 1u);
}

// An error such as Unavailable does not remove the metric: the poller logs it and asks again a
// minute later.
TEST_F(Monitoring, AnyOtherErrorIsWarnedAndPolledAgain) {
  g_.AddDescriptor({kCPU, "10^2.%", "DOUBLE", "GAUGE"});
  // The last argument limits the failure to time series requests; the descriptor listing would
  // otherwise use it up and the set-up would fail.
  g_.FailNext(503, "UNAVAILABLE", "try later", 1, "", "timeSeries");
  Start();
  MoveTo(At(10, 4, offset_));
  EXPECT_EQ(logs_.Count(base::Sprintf("[WARN] StackDriver ListTimeSeries(%q, ", kCPU)), 1u) << logs_.Text();
  EXPECT_EQ(logs_.Count("Next() code=14 (\"Unavailable\") err=\"rpc error: code = Unavailable desc = try later\""), 1u);
  MoveTo(At(10, 5, offset_));
  auto calls = g_.SeriesCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].start, calls[0].start);  // nothing was accepted
}

// Holds a poller inside its request and cancels, to show that the run does not wait for the
// answer.
TEST_F(Monitoring, CancellingEndsThePollersRequestsAndJoinsThem) {
  g_.AddDescriptor({kCPU, "10^2.%", "DOUBLE", "GAUGE"});
  g_.HoldSeries(true);
  Start();
  // Sets the clock directly, since the held poller does not come back to its wait and MoveTo would
  // fail. The loop then makes sure the request has really arrived before the cancel.
  clock_.Set(At(10, 4, offset_));
  for (int i = 0; i < 10000 && g_.SeriesCalls().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(g_.SeriesCalls().size(), 1u);
  auto start = std::chrono::steady_clock::now();
  ctx_->Cancel();
  // Measured on the real clock because the fake one stands still from here on.
  ASSERT_TRUE(done_.WaitFor(10s, base::RealClock())) << logs_.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  Stop();
  g_.HoldSeries(false);
  EXPECT_FALSE(result_) << result_.text();
  EXPECT_EQ(logs_.Count("StackDriver monitorMetric finished"), 1u) << logs_.Text();
  EXPECT_EQ(logs_.Count("ListTimeSeries("), 0u);  // a cancelled poll is no warning
}

// Each script makes the only poller drop its metric. The watcher then cancels the run's context,
// so monitorWith returns without error although the caller's context is never cancelled.
TEST_F(Monitoring, RemovalsEndTheCollection) {
  std::vector<FakePoint> many;
  // One point more than the limit of 1000 that a single poll tolerates.
  for (int i = 0; i < 1001; ++i) many.push_back({"", "2024-01-01T10:01:00Z", {{"doubleValue", 1.0}}});
  struct Case {
    std::string kind;
    std::function<void(FakeGoogle&)> script;
    std::string want;
  } cases[] = {
      {"GAUGE", [](FakeGoogle& g) { g.FailNext(400, "INVALID_ARGUMENT", "bad filter", 1, "", "timeSeries"); },
       "[INFO] StackDriver metric \"" + std::string(kCPU) + "\" (\"" + kCPUName +
           "\") failed with InvalidArgument for resource \"inst\", removing"},
      {"GAUGE", [](FakeGoogle& g) { g.FailNext(404, "NOT_FOUND", "gone", 1, "", "timeSeries"); },
       "[INFO] StackDriver metric \"" + std::string(kCPU) + "\" (\"" + kCPUName +
           "\") not found for resource \"inst\", removing"},
      {"GAUGE", [&](FakeGoogle& g) { g.AddSeries(kCPU, many); },
       "returned more than 1000 points for ("},
      {"GAUGE",
       [](FakeGoogle& g) {
         // One series per page, and the first series is empty: the poller gets a page without
         // points while the listing is not finished.
         g.SetSeriesPageSize(1);
         g.AddSeries(kCPU, {});
         g.AddSeries(kCPU, {{"", "2024-01-01T10:01:00Z", {{"doubleValue", 1.0}}}});
       },
       "[WARN] StackDriver metric \"" + std::string(kCPU) + "\" (\"" + kCPUName +
           "\") returned no new points (current:0) and !iteratorDone, removing"},
      {"DELTA",
       [](FakeGoogle& g) {
         // The first interval covers 10:00 to 10:01 and is accepted. The second begins at
         // 10:01:30, half a minute after the first one ended, and is refused as misaligned.
         g.AddSeries(kCPU, {{"2024-01-01T10:00:00Z", "2024-01-01T10:01:00Z", {{"doubleValue", 2.0}}},
                            {"2024-01-01T10:01:30Z", "2024-01-01T10:02:30Z", {{"doubleValue", 3.0}}}});
       },
       "[WARN] StackDriver metric \"" + std::string(kCPU) + "\" cannot be processed: misaligned (startTime="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    resetForTest();
    logs_.Clear();
    // A fresh fake for each row, so scripted failures, series and descriptors do not carry over to
    // the next.
    FakeGoogle g([this] { return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count(); });
    g.AcceptServiceAccount("agent@p.iam.gserviceaccount.com", Key().public_pem, "kid-1");
    g.AddDescriptor({kCPU, "10^2.%", "DOUBLE", c.kind});
    c.script(g);
    vars_[pgcp::kMonitoringEndpointVar] = g.MonitoringUrl();
    clock_.Set(At(10, 4, 0));  // back on the wall clock only
    std::string file = dir_.Write("sa.json", nlohmann::json{{"type", "service_account"},
                                                            {"client_email", "agent@p.iam.gserviceaccount.com"},
                                                            {"private_key", Key().private_pem},
                                                            {"private_key_id", "kid-1"},
                                                            {"token_uri", g.TokenUrl()}}
                                                 .dump());
    // The previous row used up the draw; seeding again gives this row's poller the same offset_.
    base::SeedRandom(kSeed);
    base::Signal done;
    base::Error err;
    base::Task t = base::Spawn("monitor", [&] {
      err = monitorWith(base::Context(), Options(file), 7, "proj", kCloudSQLDatabase, "inst", samples_, state_);
      done.Fire();
    });
    for (int i = 0; i < 10000 && (logs_.Count("with offset=") == 0 || logs_.Count("StackDriver: found") == 0); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    // The poller has to be at its wait before the clock jumps, or it could miss the tick.
    Settle();
    // Not MoveTo: the run ends at this poll, so its tasks never return to their waits.
    clock_.Set(At(10, 4, offset_));
    ASSERT_TRUE(done.WaitFor(10s, base::RealClock())) << logs_.Text();
    // Joined before err is read and before the locals that the task refers to go out of scope.
    t.Join();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(logs_.Count(c.want), 1u) << logs_.Text();
    EXPECT_EQ(logs_.Count("StackDriver monitorMetric finished"), 1u);
    if (c.kind == "DELTA") {
      // The point before the misaligned one stays filed: 2 per minute.
      auto b = bucketsForTest();
      // A delta of 2 over 60 seconds is 0.0333 per second, times the percent factor 100 gives
      // 3.33. It is filed under 10:00, the minute that the interval covers.
      EXPECT_NEAR(b[At(10, 0, 0)][kCPUName], 2.0 / 60 * 100, 1e-9);
    }
  }
  // The clock never reaches second 59 in any row, as offset_ is at most 54, so the sender had no
  // occasion to send the value still filed.
  EXPECT_EQ(samples_.size(), 0u);
}

}  // namespace
}  // namespace zq::agents::gcp
