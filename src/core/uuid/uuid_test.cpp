/*
 * Checks the length and alphabet of the identifiers and that repeated calls give different ones.
 */
#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace zq::core::uuid {
namespace {

TEST(Rand, GivesLowerHexOfTheRequestedLength) {
  EXPECT_EQ(Rand().size(), 32u);
  EXPECT_EQ(Rand(4).size(), 8u);
  EXPECT_EQ(Rand(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string r = Rand();
    EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos) << r;
    seen.insert(r);
  }
  // The set drops duplicates, so 100 entries mean no two were equal.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zq::core::uuid
