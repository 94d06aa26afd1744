// LAST_SEEN as the server shows it: a calendar time in the session's time
// zone ("2026-12-27 01:00:00" or with up to six fraction digits). The poller
// compares these and sends the newest minus one second back in the same
// form, without any zone conversion, so the bound holds whatever the zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zq::agents::zq_mysql_metrics::perfschema {

struct CalendarTime {
  int64_t seconds = 0;  // of the calendar time counted from 1970-01-01 00:00:00 as if it were UTC
  int32_t micros = 0;
  int8_t digits = 0;    // fraction digits shown

  // Nothing for a text of another form.
  static std::optional<CalendarTime> Parse(std::string_view text);
  // The calendar time of a Unix second, read as UTC.
  static CalendarTime FromUnix(int64_t unixSeconds);
  CalendarTime MinusSecond() const;
  std::string String() const;

  auto operator<=>(const CalendarTime& o) const {
    if (seconds != o.seconds) return seconds <=> o.seconds;
    return micros <=> o.micros;
  }
  bool operator==(const CalendarTime& o) const { return seconds == o.seconds && micros == o.micros; }
};

}  // namespace zq::agents::zq_mysql_metrics::perfschema
