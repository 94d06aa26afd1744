/*
 * Checks both reductions against small tables worked out by hand, and the scalar one also against
 * a plain sort of random data. Maps are compared whole, so a missing, extra or wrongly summed
 * entry fails. The sizes are small integers or halves, which doubles add exactly, so results can
 * be compared for equality whatever order they were summed in.
 */
#include "agents/metricagent/topn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "base/errors.h"

namespace zq::agents::metricagent {
namespace {

using Sizes = std::map<std::string, double>;
using Vectors = std::map<std::string, SizesFloat>;

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF,
// which a plain char may hold.
std::string Lower(const std::string& s) {
  std::string out = s;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// With n 1, b ties with a on 5 and loses on the name, so other is 5 + 3 = 8. The case with a
// billion places also shows that the slots are cut to the entry count before they are allocated.
TEST(GetTopFloat, KeepsTheFirstNAndSumsTheRest) {
  struct Case {
    const char* what;
    Sizes in;
    int64_t n;
    Sizes want;
  } cases[] = {
      {"two of three", {{"a", 5}, {"b", 5}, {"c", 3}}, 2, {{"a", 5}, {"b", 5}, {"other", 3}}},
      {"a tie goes to the smaller name", {{"a", 5}, {"b", 5}, {"c", 3}}, 1, {{"a", 5}, {"other", 8}}},
      {"room for all", {{"a", 5}, {"b", 5}, {"c", 3}}, 3, {{"a", 5}, {"b", 5}, {"c", 3}}},
      {"more room than entries", {{"a", 5}, {"c", 3}}, 1000000000, {{"a", 5}, {"c", 3}}},
      {"n 0 sums", {{"a", 5}, {"b", -1}, {"c", 3}}, 0, {{"other", 8}}},
      {"n 0 with nothing positive", {{"a", 0}, {"b", -1}}, 0, {}},
      {"a negative n counts as 0", {{"a", 5}, {"c", 3}}, -4, {{"other", 8}}},
      {"an empty name is never kept", {{"", 7}, {"a", 1}}, 5, {{"a", 1}, {"other", 7}}},
      {"0 and negatives are ignored", {{"z", 0}, {"y", -3}, {"a", 2}}, 1, {{"a", 2}}},
      {"a kept object named other joins the bucket", {{"other", 9}, {"a", 5}, {"b", 1}}, 2, {{"a", 5}, {"other", 10}}},
      {"empty", {}, 3, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetTopFloat(c.in, nullptr, c.n), c.want) << c.what;
}

TEST(GetTopFloat, RenamingMergesBeforeRanking) {
  // Taken apart, items would win with 9; merged, orders has 4 + 6 = 10 and sends items to other.
  EXPECT_EQ(GetTopFloat({{"Orders", 4}, {"orders", 6}, {"items", 9}, {"Gone", -2}}, Lower, 1),
            (Sizes{{"orders", 10}, {"other", 9}}));
  EXPECT_EQ(GetTopFloat({}, Lower, 1), Sizes{});
}

// The result must equal a full sort, whatever the input's order.
TEST(GetTopFloat, AgreesWithAFullSort) {
  // The fixed seed gives the same rounds on every run, so a failing round number can be
  // reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    Sizes in;
    const int count = static_cast<int>(rng() % 300);
    // Sizes run from -5 to 34, which makes ties and ignored sizes common. A name drawn again
    // overwrites its earlier size.
    for (int i = 0; i < count; ++i) in["t" + std::to_string(rng() % 500)] = static_cast<double>(rng() % 40) - 5;
    const int64_t n = rng() % 20;
    std::vector<std::pair<std::string, double>> sorted;
    for (const auto& [k, v] : in) {
      if (v > 0) sorted.emplace_back(k, v);
    }
    // The ranking rule is spelled out again here, so the expected result does not depend on the
    // code under test.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second > b.second || (a.second == b.second && a.first < b.first); });
    Sizes want;
    double other = 0;
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (static_cast<int64_t>(i) < n) {
        want[sorted[i].first] = sorted[i].second;
      } else {
        other += sorted[i].second;
      }
    }
    if (other > 0) want["other"] = other;
    ASSERT_EQ(GetTopFloat(in, nullptr, n), want) << "round " << round;
  }
}

TEST(GetArrayTopFloat, KeepsWhatRanksInAnyComponent) {
  struct Case {
    const char* what;
    Vectors in;
    int64_t n;
    Vectors want;
  } cases[] = {
      {"one per component", {{"a", {10, 0}}, {"b", {0, 9}}, {"c", {1, 1}}}, 1,
       {{"a", {10, 0}}, {"b", {0, 9}}, {"other", {1, 1}}}},
      {"all zero", {{"a", {0, 0}}, {"b", {0, -1}}}, 2, {}},
      {"n 0 adds the positive elements", {{"a", {10, -2}}, {"b", {0, 9}}}, 0, {{"other", {10, 9}}}},
      {"an object named other ends in the bucket", {{"other", {50, 50}}, {"a", {1, 2}}}, 2,
       {{"a", {1, 2}}, {"other", {50, 50}}}},
      {"and still takes a place in the ranking", {{"other", {50, 50}}, {"a", {1, 2}}}, 1, {{"other", {51, 52}}}},
      {"nothing left over", {{"a", {3, 0}}, {"b", {0, 4}}}, 1, {{"a", {3, 0}}, {"b", {0, 4}}}},
      {"vectors of length 0", {{"a", {}}}, 1, {}},
      {"empty", {}, 1, {}},
  };
  // Where other {50, 50} takes the only place in both columns, a {1, 2} ranks nowhere and is
  // added, giving {51, 52}. With n 2, a gets the second place and stays separate.
  for (const auto& c : cases) EXPECT_EQ(GetArrayTopFloat(c.in, nullptr, c.n), c.want) << c.what;
}

TEST(GetArrayTopFloat, RenamingAddsPositiveElements) {
  // "Orders" comes first: its -1 stays, and only orders' positive 2 is added.
  Vectors in{{"Orders", {4, -1}}, {"orders", {6, 2}}, {"Zero", {0, 0}}, {"items", {1, 0.5}}};
  // The merged orders {10, 1} leads both columns, since 1 beats the 0.5 of items, so items goes to
  // other. Zero is dropped before the merge and leaves no entry.
  EXPECT_EQ(GetArrayTopFloat(in, Lower, 1), (Vectors{{"orders", {10, 1}}, {"other", {1, 0.5}}}));
  EXPECT_EQ(GetArrayTopFloat({{"Zero", {0, 0}}}, Lower, 1), Vectors{});
}

TEST(GetArrayTopFloat, VectorsOfAnotherLengthAreAnInternalFailure) {
  // The first key in map order, a, sets the expected length of 2, so b with one element fails.
  EXPECT_THROW(GetArrayTopFloat({{"a", {1, 2}}, {"b", {1}}}, nullptr, 1), base::InternalFailure);
}

}  // namespace
}  // namespace zq::agents::metricagent
