/*
 * Checks that a time survives parsing and printing unchanged, that one second less carries over
 * days, months and years, and that ordering goes by value while malformed texts are refused.
 */
#include "agents/zq-mysql-metrics/perfschema/lastseen.h"

#include <gtest/gtest.h>

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

TEST(CalendarTime, OneSecondEarlierInTheSameForm) {
  struct Case {
    const char* shown;
    const char* bound;
  };
  // The two March rows differ by the leap day: 2026 falls back to 28 February, 2024 to the 29th.
  // Fraction digits stay as they were shown.
  const Case cases[] = {
      {"2026-12-27 01:00:10", "2026-12-27 01:00:09"},
      {"2026-03-01 00:00:00", "2026-02-28 23:59:59"},
      {"2024-03-01 00:00:00", "2024-02-29 23:59:59"},
      {"2027-01-01 00:00:00", "2026-12-31 23:59:59"},
      {"2026-12-27 01:00:10.123456", "2026-12-27 01:00:09.123456"},
      {"2026-12-27 01:00:10.5", "2026-12-27 01:00:09.5"},
  };
  for (const auto& c : cases) {
    auto t = CalendarTime::Parse(c.shown);
    ASSERT_TRUE(t) << c.shown;
    EXPECT_EQ(t->String(), c.shown);
    EXPECT_EQ(t->MinusSecond().String(), c.bound) << c.shown;
  }
  EXPECT_EQ(CalendarTime::FromUnix(1346367600).String(), "2012-08-30 23:00:00");
}

TEST(CalendarTime, OrderAndRejectedForms) {
  EXPECT_LT(*CalendarTime::Parse("2026-12-27 01:00:09.9"), *CalendarTime::Parse("2026-12-27 01:00:10"));
  EXPECT_LT(*CalendarTime::Parse("2025-12-31 23:59:59"), *CalendarTime::Parse("2026-01-01 00:00:00"));
  // Equality ignores the number of digits shown, so these two are equal although they print
  // differently.
  EXPECT_EQ(*CalendarTime::Parse("2026-12-27 01:00:10.0"), *CalendarTime::Parse("2026-12-27 01:00:10"));
  // The last three fail on the fraction: no digits after the point, seven digits, and a character
  // other than a point.
  for (const char* bad : {"", "yesterday", "2026-12-27", "2026-12-27T01:00:10", "2026-13-27 01:00:10",
                          "2026-12-27 24:00:00", "2026-12-27 01:00:10.", "2026-12-27 01:00:10.1234567",
                          "2026-12-27 01:00:10Z"}) {
    EXPECT_FALSE(CalendarTime::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::perfschema
