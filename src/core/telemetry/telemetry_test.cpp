/*
 * Checks the name scrubbing rules, the pattern matcher, and a sample's path from Add through
 * lookup, comparison and flattening to recycling. The table-driven tests print the failing input
 * where the expected text alone would not identify it. The entry pool is shared by the whole
 * process, so entries recycled by one test can serve a later one. For that reason the pool checks
 * assert bounds on its size and not exact counts.
 */
#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace zq::core::telemetry {
namespace {

// A replaced byte adds '_' only when the output is neither empty nor already ending in '_'. So "
// Foo  Bar  " loses its leading spaces but keeps one '_' for the trailing run, and the three bytes
// after "caf" fold into one. When '.' is kept it separates runs: "a-.-b" gives "a_._b" as a name
// but "a_b" as a component.
TEST(Scrub, ComponentAndNameRules) {
  struct Case {
    const char* in;
    const char* component;
    const char* name;
  } cases[] = {
      {"Com_Select", "com_select", "com_select"},
      {"  Foo  Bar  ", "foo_bar_", "foo_bar_"},
      {"__a__", "a_", "a_"},
      {"a.b", "a_b", "a.b"},
      {"x?y", "x?y", "x?y"},
      {"", "", ""},
      {"Innodb.Buffer Pool", "innodb_buffer_pool", "innodb.buffer_pool"},
      {".a", "a", ".a"},
      {"a..b", "a_b", "a..b"},
      {"_.x", "x", ".x"},
      {"a-.-b", "a_b", "a_._b"},
      {"caf\xC3\xA9!", "caf_", "caf_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.component) << c.in;
    EXPECT_EQ(ScrubMetricName(c.in), c.name) << c.in;
  }
}

// A non-digit ends a run, so "3.14" holds two runs and gives "?.?".
TEST(DigestNumbers, FoldsDigitRuns) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"abc123def45", "abc?def?"}, {"007", "?"}, {"", ""}, {"t1_p22", "t?_p?"}, {"3.14", "?.?"}};
  for (const auto& c : cases) EXPECT_EQ(DigestNumbers(c.in), c.want);
}

TEST(Sample, AddReplacesAndGetOfAbsentIsEmpty) {
  Sample s{1, 100, {}};
  s.Add({"a", 1, kTypeGauge});
  s.Add({"a", 2, kTypeDerive});
  EXPECT_EQ(s.GetNumMetrics(), 1u);
  EXPECT_EQ(s.Get("a"), (Specimen{"a", 2, kTypeDerive}));
  EXPECT_FALSE(s.Has("b"));
  EXPECT_EQ(s.Get("b"), Specimen{});
  // Writing through the map bypasses Add, so the caller has to keep the key and the specimen's
  // Name equal.
  s.GetAll()["b"] = {"b", 3, kTypeCount};
  EXPECT_TRUE(s.Has("b"));
}

TEST(Sample, EqualComparesPointsOnly) {
  Sample a{1, 100, {}}, b{2, 200, {}};
  a.Add({"x", 0.0, kTypeGauge});
  b.Add({"x", -0.0, kTypeGauge});
  EXPECT_TRUE(a.Equal(b));
  b.Add({"x", 0.0, kTypeCount});
  EXPECT_FALSE(a.Equal(b));
  Sample n{1, 1, {}};
  n.Add({"x", std::nan(""), kTypeGauge});
  // NaN differs from itself, so even a sample compared with itself is unequal.
  EXPECT_FALSE(n.Equal(n));
  Sample bigger = a;
  bigger.Add({"y", 1, kTypeGauge});
  EXPECT_FALSE(a.Equal(bigger));
}

TEST(Sample, GetObservationsFlattensWithHostAndTime) {
  Sample empty;
  EXPECT_TRUE(empty.GetObservations().empty());
  Sample s{7, 99, {}};
  s.Add({"a", 1.5, kTypeGauge});
  s.Add({"b", 2, kTypeDerive});
  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 2u);
  // The map's order is unspecified, so sort by name before indexing.
  std::sort(obs.begin(), obs.end(), [](auto& x, auto& y) { return x.Name < y.Name; });
  EXPECT_EQ(obs[0].Host, 7u);
  EXPECT_EQ(obs[0].Timestamp, 99u);
  EXPECT_EQ(obs[0].GetSpecimen(), (Specimen{"a", 1.5, kTypeGauge}));
  EXPECT_EQ(obs[1].GetDataPoint(), (DataPoint{2, 99}));
  EXPECT_EQ(obs[1].GetObservationKey(), (ObservationKey{7, "b"}));
  EXPECT_EQ(obs[1].Rate, 0);
}

// '%' takes everything up to the next '.' or the end of the name. "a.%" fails on "a.b.c" because
// the pattern is used up after "b" with ".c" left over. "mysql.%" fails on "mysql." because the
// name runs out before '%' is reached. With two '%', the later capture overwrites the earlier, so
// "a.%.%" on "a.b.c" reports "c".
TEST(MatchMetricName, PercentStandsForOneComponent) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    const char* captured;
  } cases[] = {
      {"mysql.%.rows", "mysql.t1.rows", true, "t1"},
      {"mysql.%.rows", "mysql.t2.bytes", false, ""},
      {"a.%.%", "a.b.c", true, "c"},
      {"a.%.%", "a.bb.c", true, "c"},
      {"a.%", "a.b.c", false, ""},
      {"mysql.%", "mysql.", false, ""},
      {"a.b", "a.b", true, ""},
      {"a.b", "a.bc", false, ""},
      {"%", "abc", true, "abc"},
  };
  for (const auto& c : cases) {
    std::string cap;
    EXPECT_EQ(MatchMetricName(c.pattern, c.name, &cap), c.match) << c.pattern << " " << c.name;
    if (c.match) {
      EXPECT_EQ(cap, c.captured) << c.pattern << " " << c.name;
    }
  }
}

TEST(Sample, GetMatchesReturnsSpecimenAndCapture) {
  Sample s;
  s.Add({"mysql.t1.rows", 5, kTypeGauge});
  s.Add({"mysql.t2.bytes", 6, kTypeGauge});
  auto m = s.GetMatches("mysql.%.rows");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Match.Name, "mysql.t1.rows");
  EXPECT_EQ(m[0].Substring, "t1");
  EXPECT_TRUE(s.GetMatches("nothing.%").empty());
}

// The order a sample lists its points in is the order they are framed in: a
// sample made from recycled entries lists them as a fresh one, and both as a
// plain map of strings to specimens would.
TEST(Sample, RecycledEntriesKeepTheOrderAndValues) {
  std::vector<std::string> names;
  for (int i = 0; i < 700; ++i) names.push_back("mysql.status.counter_with_a_long_name_" + std::to_string(i * 7919));
  // A short name among long ones makes recycled entries take names of a different length from
  // those they held.
  names.push_back("short");
  // Runs the same insertions through either Add overload. Order matters here, since a hash map's
  // iteration order can depend on its insertion history.
  auto fill = [&](Sample& s, bool as_view) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (as_view) {
        s.Add(std::string_view(names[i]), static_cast<double>(i), kTypeDerive);
      } else {
        s.Add({names[i], static_cast<double>(i), kTypeDerive});
      }
    }
    // This name is already present, so when a spare entry is used the insert fails, the existing
    // point is overwritten and the entry goes back to the spares.
    s.Add({names[3], -1, kTypeGauge});  // the last write wins
  };
  std::unordered_map<std::string, Specimen> plain;
  for (size_t i = 0; i < names.size(); ++i) plain[names[i]] = {names[i], static_cast<double>(i), kTypeDerive};
  plain[names[3]] = {names[3], -1, kTypeGauge};
  std::vector<Specimen> want;
  for (const auto& [_, p] : plain) want.push_back(p);

  for (bool as_view : {false, true}) {
    SCOPED_TRACE(as_view ? "by view" : "by specimen");
    Sample fresh{1, 2, {}};
    fill(fresh, as_view);
    // Copy before recycling, because RecycleSample empties `fresh`; the copy takes the points but
    // none of the spare entries.
    Sample first = fresh;
    RecycleSample(std::move(fresh));
    // Reading `fresh` after std::move is deliberate: RecycleSample takes a reference and clears
    // the sample in place.
    EXPECT_TRUE(fresh.Points.empty());
    EXPECT_GE(PooledEntriesForTest(), names.size());
    // With exactly 701 entries pooled, this sample takes 256, 256 and 189 of them; the 702nd Add,
    // which rewrites names[3], then finds the pool dry and uses the allocating path.
    Sample again{1, 2, {}};
    fill(again, as_view);
    for (const Sample* s : {&first, &again}) {
      std::vector<Specimen> got;
      for (const auto& [k, p] : s->Points) {
        EXPECT_EQ(k, p.Name);
        got.push_back(p);
      }
      // Comparing vectors checks the order as well as the values.
      EXPECT_EQ(got, want);
    }
    RecycleSample(std::move(again));
  }
}

// 10000 points exceed the bound of 4096, so recycling fills the pool and frees the rest.
TEST(Sample, PoolIsBounded) {
  Sample big{1, 2, {}};
  for (int i = 0; i < 10000; ++i) big.Add({"n" + std::to_string(i), 1, kTypeGauge});
  RecycleSample(std::move(big));
  EXPECT_LE(PooledEntriesForTest(), 4096u);
  EXPECT_GT(PooledEntriesForTest(), 0u);
}

}  // namespace
}  // namespace zq::core::telemetry
