/*
 * Checks RFC 3339 parsing against nanosecond counts and formatting against exact text, around one
 * reference second and at the edges of the representable range.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace zq::base {
namespace {

TEST(RFC3339, ReadsFractionsAndOffsetsAndRefusesTheRest) {
  // Rows with an offset name the same instant: 08:32:59 at -01:30 is 10:02:59 in UTC.
  const int64_t at = 1704103379;  // 2024-01-01T10:02:59Z
  struct Case {
    const char* text;
    std::optional<int64_t> ns;
  } cases[] = {
      {"2024-01-01T10:02:59Z", at * 1000000000},
      {"2024-01-01T10:02:59.6Z", at * 1000000000 + 600000000},
      {"2024-01-01t10:02:59.1234567891z", at * 1000000000 + 123456789},
      {"2024-01-01T12:02:59+02:00", at * 1000000000},
      {"2024-01-01T08:32:59-01:30", at * 1000000000},
      {"2024-01-01T10:02:59", std::nullopt},
      {"2024-01-01T10:02:59.Z", std::nullopt},
      {"2024-13-01T10:02:59Z", std::nullopt},
      {"2024-01-01T10:02:59Z ", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"yesterday", std::nullopt},
      {"5628-12-27T10:00:00Z", std::nullopt},  // beyond the nanosecond range
      {"1500-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<WallTime> t = ParseRFC3339(c.text);
    // Presence must agree before the loop goes on, which makes reading *c.ns below valid.
    ASSERT_EQ(t.has_value(), c.ns.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(UnixNano(*t), *c.ns) << c.text;
    }
  }
}

TEST(RFC3339, FormatsWholeSecondsInUtc) {
  EXPECT_EQ(FormatRFC3339(FromUnixNano(1704103379LL * 1000000000 + 999999999)), "2024-01-01T10:02:59Z");
  // One nanosecond before the epoch belongs to the previous second; truncating towards zero would
  // print 1970.
  EXPECT_EQ(FormatRFC3339(FromUnixNano(-1)), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace zq::base
