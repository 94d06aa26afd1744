// Naming, units, adaptors, the minute buckets and the sender.
#include <gtest/gtest.h>

#include <thread>

#include "agents/gcp/internal.h"
#include "base/task.h"
#include "base/time.h"
#include "core/ts/ts.h"

namespace zq::agents::gcp {
namespace {

using namespace std::chrono_literals;

// 2024-01-01 at the time of day.
base::WallTime At(int h, int m, int s, int ms = 0) {
  return base::FakeClock::DefaultStart() + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(s) + std::chrono::milliseconds(ms);
}

// Each row is checked twice, independently: once for the converted name and once for the unit's
// factor. An empty name stands for a type and unit that cannot be converted; the factor can still
// be valid, as in the rows with an empty path component.
TEST(Naming, ConvertsTypesAndUnits) {
  const std::string sql = "cloudsql.googleapis.com/";
  struct Case {
    std::string type, unit, name;
    // Multiplier from the raw unit to the one the name ends in: "s" leads to .time_us, so it is
    // 1000000, and "d" is 24 * 3600 * 1000000 = 86400000000. An unsupported or malformed unit,
    // such as "min" or "{count", gives 0.
    double factor;
  } cases[] = {
      {sql + "database/queue/wait_time", "s", "gcp.apis.cloudsql.database.queue.wait_time.time_us", 1000000},
      {sql + "database/disk/bytes_read", "By", "gcp.apis.cloudsql.database.disk.bytes_read", 1},
      {sql + "database/network/received", "By", "gcp.apis.cloudsql.database.network.received.bytes", 1},
      {sql + "database/cpu/load", "10^2.%", "gcp.apis.cloudsql.database.cpu.load.percent", 100},
      {sql + "database/Up-Time", "{state}", "gcp.apis.cloudsql.database.up_time", 1},
      {sql + "database/replica_lag", "min", "", 0},
      // "By" adds nothing when the last component holds "bytes".
      {sql + "database/disk/bytes_used", "By", "gcp.apis.cloudsql.database.disk.bytes_used", 1},
      {sql + "database/network/received_bytes_count", "By{transmitted}",
       "gcp.apis.cloudsql.database.network.received_bytes_count", 1},
      {sql + "database/memory/bytesize", "By", "gcp.apis.cloudsql.database.memory.bytesize", 1},
      {sql + "database/network/octets", "By", "gcp.apis.cloudsql.database.network.octets.bytes", 1},
      {sql + "database/latency", "us", "gcp.apis.cloudsql.database.latency.time_us", 1},
      {sql + "database/latency", "ms", "gcp.apis.cloudsql.database.latency.time_us", 1000},
      {sql + "database/uptime", "d", "gcp.apis.cloudsql.database.uptime.time_us", 86400000000.0},
      {sql + "database/requests", "1", "gcp.apis.cloudsql.database.requests", 1},
      // What cannot be named.
      {sql + "database/disk/", "By", "", 1},
      {sql + "database//disk", "By", "", 1},
      {"cloudsql.example.com/database/up", "1", "", 1},
      {"cloudsql.googleapis.com", "1", "", 1},
      {".googleapis.com/database/up", "1", "", 1},
      {sql + "database/up", "{count", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convertGCMetricNameToQVX(c.type, c.unit), c.name) << c.type << " " << c.unit;
    EXPECT_EQ(getUnitFactor(c.unit), c.factor) << c.unit;
  }
}

// Balanced annotations are stripped wherever they stand and whatever surrounds them is kept, so
// "{x}/s" leaves "/s". An unbalanced brace is an error, not an empty unit.
TEST(Naming, NormalizeUnitRemovesAnnotations) {
  struct Case {
    std::string unit, want;
    bool ok;
  } cases[] = {
      {"{request}", "", true}, {"By{transmitted}", "By", true}, {"{x}/s", "/s", true},
      {"1{a}{b}", "1", true},  {"}{", "", false},               {"By{", "", false},
  };
  for (const auto& c : cases) {
    auto got = normalizeUnit(c.unit);
    EXPECT_EQ(got.ok(), c.ok) << c.unit;
    // The result is dereferenced only on success; otherwise the error text is compared.
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.unit;
    } else {
      EXPECT_EQ(got.error().text(), "invalid annotation");
    }
  }
}

// Each value puts its reading in the slot of its own variant: bool, int64 or double, in that
// order. An adaptor given another variant yields 0, and derive turns a raw 0 into no rate, so a
// mismatch files nothing in the buckets.
TEST(Naming, AdaptorsTakeOnlyTheirOwnVariant) {
  pgcp::TypedValue d{pgcp::TypedValue::kDouble, false, 0, 2.5};
  pgcp::TypedValue i{pgcp::TypedValue::kInt64, false, 7, 0};
  pgcp::TypedValue t{pgcp::TypedValue::kBool, true, 0, 0};
  pgcp::TypedValue f{pgcp::TypedValue::kBool, false, 0, 0};
  EXPECT_EQ(getTypeAdaptor("DOUBLE")(d), 2.5);
  EXPECT_EQ(getTypeAdaptor("INT64")(i), 7);
  EXPECT_EQ(getTypeAdaptor("INT64")(d), 0);  // an INT64 metric whose points carry doubles
  EXPECT_EQ(getTypeAdaptor("DOUBLE")(i), 0);
  EXPECT_EQ(getTypeAdaptor("BOOL")(t), 1);
  EXPECT_EQ(getTypeAdaptor("BOOL")(f), 0);
  EXPECT_EQ(getTypeAdaptor("BOOL")(i), 0);
  // Unsupported type names, the empty one included, give a null adaptor, so callers have to test
  // the result before calling it.
  for (const char* none : {"STRING", "DISTRIBUTION", "MONEY", "VALUE_TYPE_UNSPECIFIED", ""}) {
    EXPECT_EQ(getTypeAdaptor(none), nullptr) << none;
  }
  EXPECT_EQ(metricPrefixes(kCloudSQLDatabase), std::vector<std::string>{"cloudsql.googleapis.com/"});
  EXPECT_EQ(metricPrefixes(kComputeEngineInstance),
            (std::vector<std::string>{"monitoring.googleapis.com/", "compute.googleapis.com/"}));
  // A resource type other than the two above gives an empty list instead of failing.
  EXPECT_TRUE(metricPrefixes(3).empty());
}

// A database is matched by resource label, with the project joined to its ID by a colon, while an
// instance is matched by a metric label and no project. An empty resource ID leaves just the
// metric type clause.
TEST(Naming, FiltersNameTheResource) {
  EXPECT_EQ(timeSeriesFilter({"p", kCloudSQLDatabase, "db1"}, "cloudsql.googleapis.com/database/up"),
            "metric.type=\"cloudsql.googleapis.com/database/up\" AND resource.type=\"cloudsql_database\" AND "
            "resource.labels.database_id=\"p:db1\"");
  EXPECT_EQ(timeSeriesFilter({"p", kComputeEngineInstance, "vm"}, "compute.googleapis.com/instance/up"),
            "metric.type=\"compute.googleapis.com/instance/up\" AND metric.labels.instance_name=\"vm\"");
  EXPECT_EQ(timeSeriesFilter({"p", kCloudSQLDatabase, ""}, "t"), "metric.type=\"t\"");
}

// Metrics and buckets live in one process-wide state, so it is cleared before and after each test;
// otherwise a start time left by one test would make addPoint refuse the points of the next.
class Buckets : public ::testing::Test {
 protected:
  Buckets() { resetForTest(); }
  ~Buckets() override { resetForTest(); }
};

// The rows build on each other: each accepted point moves its metric's stored value and start
// time, which decide what happens to that metric's next row. Reordering them changes the results.
TEST_F(Buckets, PointsAreDerivedAndFiledByTheirMinute) {
  ASSERT_TRUE(registerMetric("g", "GAUGE"));
  ASSERT_TRUE(registerMetric("d", "DELTA"));
  ASSERT_TRUE(registerMetric("c", "CUMULATIVE"));
  EXPECT_FALSE(registerMetric("x", "METRIC_KIND_UNSPECIFIED"));
  struct Case {
    std::string name;
    double factor, raw;
    base::WallTime start, end;
    bool accepted;
    // Empty when no error is expected. A refused point need not carry an error: a repeated minute
    // or an unregistered name gives accepted = false and an empty err.
    std::string err;
  } cases[] = {
      // 10:02:59.6 rounds to 10:03:00: a gauge reading of minute 10:03; the
      // next reading of that minute is not taken.
      {"g", 1, 5, At(10, 3, 0), At(10, 3, 0), true, ""},
      {"g", 1, 6, At(10, 3, 30), At(10, 3, 30), false, ""},
      {"g", 1, 0, At(10, 4, 0), At(10, 4, 0), true, ""},  // accepted, filed nowhere
      {"d", 1000, 120, At(10, 5, 0), At(10, 6, 0), true, ""},
      {"c", 1, 100, At(10, 5, 0), At(10, 6, 0), true, ""},  // seeds
      {"c", 1, 160, At(10, 6, 0), At(10, 7, 0), true, ""},  // 1 per second
      {"c", 1, 150, At(10, 7, 0), At(10, 8, 0), true, ""},  // went down: reseeds
      {"d", 1, 1, At(10, 5, 30), At(10, 6, 30), false, "misaligned (startTime="},
      {"d", 1, 1, At(10, 7, 0), At(10, 7, 59), false, "misaligned (startTime="},
      {"unknown", 1, 1, At(10, 7, 0), At(10, 7, 0), false, ""},
  };
  for (const auto& c : cases) {
    addResult r = addPoint(c.name, c.factor, c.raw, c.start, c.end);
    EXPECT_EQ(r.accepted, c.accepted) << c.name << " " << c.raw;
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << r.err.text();
    } else {
      EXPECT_NE(r.err.text().find(c.err), std::string::npos) << r.err.text();
    }
  }
  // The values are rates times the factor. For "d", 120 / 60 * 1000 = 2000; for "c", (160 - 100) /
  // 60 s = 1. The seeding point, the drop to 150 and the zero gauge leave no entry.
  std::map<base::WallTime, std::map<std::string, double>> want = {
      {At(10, 3, 0), {{"g", 5}}},
      {At(10, 5, 0), {{"d", 2000}}},
      {At(10, 6, 0), {{"c", 1}}},
  };
  EXPECT_EQ(bucketsForTest(), want);
  // The zero reading of 10:04 was stored although it filed nothing.
  EXPECT_EQ(stateForTest("g")->value, 0);
  EXPECT_EQ(stateForTest("c")->value, 150);
  EXPECT_EQ(stateForTest("c")->startTime, At(10, 7, 0));
}

TEST(Derive, ByKind) {
  struct Case {
    metricKind kind;
    double prev;
    int prevStartMinute;  // -1: the zero instant
    double raw;
    // want is the returned rate; stored is the value the state keeps for the next reading. They
    // differ for 90 as a delta: 90 / 60 = 1.5 is returned, but 90 is kept.
    double want, stored;
  } cases[] = {
      {kGauge, 3, 1, 4, 4, 4},        {kGauge, 3, 1, -1, 0, 0},       {kDelta, 0, -1, 90, 1.5, 90},
      {kCumulative, 0, -1, 50, 0, 50}, {kCumulative, 40, 1, 100, 1, 100}, {kCumulative, 40, 2, 100, 0, 100},
      {kCumulative, 40, 1, 30, 0, 30}, {kCumulative, 40, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    metricState st;
    st.kind = c.kind;
    st.value = c.prev;
    if (c.prevStartMinute >= 0) st.startTime = At(10, c.prevStartMinute, 0);
    EXPECT_EQ(derive(st, c.raw, At(10, 2, 0)), c.want) << c.kind << " " << c.raw;
    EXPECT_EQ(st.value, c.stored);
    // The start time moves on in every case, including those that return 0.
    EXPECT_EQ(st.startTime, At(10, 2, 0));
  }
}

// Walks the sender through two ticks of a fake clock: one whose target minute has a bucket and one
// whose target minute has none.
TEST_F(Buckets, SenderSendsTheMinuteSixMinutesBackAsSixtySamples) {
  base::FakeClock clock(At(10, 9, 0));
  // Installed before the sender is spawned, so that its ticker runs on the fake clock.
  base::ScopedDefaultClock use(clock);
  ASSERT_TRUE(registerMetric("m", "GAUGE"));
  ASSERT_TRUE(registerMetric("n", "GAUGE"));
  // The minutes ascend because addPoint refuses a start that is not later than the stored one. The
  // reading equals the minute, so 10:03 yields 3 * 100 = 300 and shows which bucket was sent.
  for (int minute : {2, 3, 5}) ASSERT_TRUE(addPoint("m", 100, minute, At(10, minute, 0), At(10, minute, 0)).accepted);
  ASSERT_TRUE(addPoint("n", 1, 7, At(10, 3, 0), At(10, 3, 0)).accepted);

  auto state = checkin::Start("gcpSenderTest");
  // A state other than OK, so that the turn to OK after sending can be seen.
  state->Warn("before");
  // Holds more than the 60 samples of a pass, so the sender does not block on a full queue.
  base::Chan<core::telemetry::Sample> samples(200);
  base::Context ctx = base::Context().WithCancel();
  base::Task sender = base::Spawn("sender", [&] { metricSender(ctx, 42, samples, *state); });
  // The ticker's clock and context threads and the sender at its mailbox.
  ASSERT_TRUE(clock.AwaitParked(3));
  // The tick must be scheduled before the clock is moved.
  ASSERT_TRUE(clock.AwaitPending(1));

  clock.Set(At(10, 9, 59));
  std::vector<core::telemetry::Sample> got;
  for (int i = 0; i < 60; ++i) {
    // The timeout runs on the real clock, since the fake one stands still here.
    auto s = samples.ReceiveFor(10s, base::RealClock());
    ASSERT_TRUE(s) << i;
    got.push_back(*s);
  }
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(got[i].Host, 42u);
    // Samples carry the seconds of the tick's minute, 10:09, not those of the bucket's minute,
    // 10:03.
    EXPECT_EQ(got[i].Timestamp, core::ts::FromTime(At(10, 9, i)));
    ASSERT_EQ(got[i].GetNumMetrics(), 2u);
    EXPECT_EQ(got[i].Get("m"), (core::telemetry::Specimen{"m", 300, 'g'}));
    EXPECT_EQ(got[i].Get("n"), (core::telemetry::Specimen{"n", 7, 'g'}));
  }
  // Wait for the pass to end: the check-in turns OK after it.
  for (int i = 0; i < 1000 && state->Get() != "OK"; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(state->Get(), "OK");
  auto left = bucketsForTest();
  ASSERT_EQ(left.size(), 1u);  // 10:02 went unsent, 10:03 was sent, 10:05 waits
  EXPECT_EQ(left.begin()->first, At(10, 5, 0));

  // 10:10:59: no bucket of 10:04, nothing sent, the check-in stays.
  state->Warn("quiet minute");
  // Waits for the ticker to arm its next tick before the clock jumps again.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Set(At(10, 10, 59));
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(samples.size(), 0u);
  EXPECT_EQ(state->Get(), "Warn");

  // Cancelling ends the sender's loop; Join would otherwise wait for good. The sender borrows the
  // locals above, so it has to finish before they go.
  ctx.Cancel();
  sender.Join();
  state->Exit();
}

}  // namespace
}  // namespace zq::agents::gcp
