/*
 * Runs the strict and the tolerant parser over tables of accepted and rejected texts, then checks
 * padding, comparison and assignment. A parsed value is judged by its normalised text, a rejected
 * one by its exact error message.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

namespace zq::core::version {
namespace {

// Leading zeros and a plus sign vanish because the text is rebuilt from the parsed numbers. The
// strict parser cuts nothing off, so a suffix, a space or a fourth number is an error.
TEST(Version, StrictParse) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: error
  } cases[] = {
      {"5.7.30", "5.7.30"}, {"05.07.030", "5.7.30"}, {"+1.2.3", "1.2.3"}, {"0.0.0", "0.0.0"},
      {"9999.0.1", "9999.0.1"}, {"5.7", nullptr},   {"5.7.30.1", nullptr}, {"5.7.30-log", nullptr},
      {"10000.0.0", nullptr}, {"-1.0.0", nullptr},   {"", nullptr},         {" 5.7.30", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Version::New(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(r->String(), c.want);
    } else {
      EXPECT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), std::string("invalid version string '") + c.in + "'");
    }
  }
}

TEST(Version, TolerantParse) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: error
    const char* err;
  } cases[] = {
      {"5.7.30-log", "5.7.30", ""},
      {"8.0", "8.0.0", ""},
      {"10", "10.0.0", ""},
      {"5.4.0-42-generic", "5.4.0", ""},
      {"5.7.30.1", "5.7.30", ""},
      {"5.7.30.", "5.7.30", ""},
      {"10.11.6-MariaDB-0+deb12u1", "10.11.6", ""},
      {"r5.7", nullptr, "invalid version string ''"},
      {"5..7", nullptr, "invalid version string '5..7'"},
      {"5.7.", nullptr, "invalid version string '5.7.'"},
      {"", nullptr, "invalid version string ''"},
      {".5", nullptr, "invalid version string '.5'"},
      {"10000.1", nullptr, "invalid version string '10000.1'"},
  };
  for (const auto& c : cases) {
    auto r = Version::NewGeneric(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->String(), c.want);
    } else {
      EXPECT_FALSE(r.ok()) << c.in;
      // The message quotes only the kept prefix: "r5.7" stops at its first byte, which leaves
      // empty quotes.
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

TEST(Version, PaddedAndCompare) {
  auto v = Version::Must("5.7.30");
  EXPECT_EQ(v.Padded(6), "000005.000007.000030");
  EXPECT_EQ(v.Padded(0), "0005.0007.0030");
  EXPECT_EQ(v.Padded(), "0005.0007.0030");
  // A default-made version holds an empty text, whose parts all count as 0.
  EXPECT_EQ(Version().Padded(), "0000.0000.0000");
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {{"10.0.0", "9.9.9", 1}, {"5.7.30", "5.7.30", 0}, {"5.7.9", "5.7.30", -1}, {"8.0.0", "5.7.99", 1}};
  // For 5.7.9 and 5.7.30 plain text order would be wrong, as "9" sorts after "3"; padded, 0009
  // comes before 0030.
  for (const auto& c : cases) {
    auto a = Version::Must(c.a), b = Version::Must(c.b);
    EXPECT_EQ(Version::Compare(a, b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(a.LessThan(b), c.want < 0);
    EXPECT_EQ(a.GreaterThan(b), c.want > 0);
    EXPECT_EQ(a.EqualTo(b), c.want == 0);
  }
}

TEST(Version, SetKeepsValueOnError) {
  auto v = Version::Must("1.2.3");
  // "x" has one part instead of three, so Set returns before it assigns.
  EXPECT_FALSE(v.Set("x").ok());
  EXPECT_EQ(v.String(), "1.2.3");
  EXPECT_TRUE(v.Set("4.5.6").ok());
  EXPECT_EQ(v.String(), "4.5.6");
  EXPECT_THROW(Version::Must("1.2"), base::InternalFailure);
}

}  // namespace
}  // namespace zq::core::version
