/*
 * Converts points in time to and from text by way of a signed nanosecond count since the Unix
 * epoch. Both formatters split that count into whole seconds and a remainder, rounding down so
 * that times before 1970 come out right, and then let the C library work out the calendar fields.
 * The parser reads fixed positions, checks ranges and separators, and applies the zone offset
 * last.
 */
#include "base/time.h"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace zq::base {
namespace {

// Reads exactly n digits at pos, or gives -1 when the text is too short or holds another
// character. The callers rely on this as their length check too.
int DigitsAt(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace


std::string FormatTime(WallTime t) {
  int64_t ns = UnixNano(t);
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates towards zero: -1 ns gives 0 seconds and -1, corrected here to second -1 and
  // fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);

  char buf[96];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    // The fraction is not zero, so stripping zeros stops at a digit before it reaches the point.
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  snprintf(buf, sizeof buf, " %c%02ld%02ld %s", sign, off / 3600, (off % 3600) / 60, tm.tm_zone ? tm.tm_zone : "");
  out += buf;
  return out;
}

std::optional<WallTime> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  int year = DigitsAt(s, 0, 4), mon = DigitsAt(s, 5, 2), day = DigitsAt(s, 8, 2);
  int hour = DigitsAt(s, 11, 2), min = DigitsAt(s, 14, 2), sec = DigitsAt(s, 17, 2);
  // The range tests must stay ahead of the separator tests: sec >= 0 proves at least 19
  // characters, which makes indexing up to s[16] valid.
  if (year < 0 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || min < 0 || min > 59 ||
      sec < 0 || sec > 60 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".6" becomes 6 and then 600000000.
    for (int d = digits; d < 9; ++d) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = DigitsAt(s, i + 1, 2), om = DigitsAt(s, i + 4, 2);
    if (oh < 0 || om < 0 || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // Local time minus offset is UTC: 12:02:59+02:00 becomes 10:02:59.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  // Nanoseconds since the epoch reach from 1677 to 2262.
  if (secs <= INT64_MIN / 1000000000 || secs >= INT64_MAX / 1000000000) return std::nullopt;
  // The strict bounds above leave a full second of room, so adding nanos cannot overflow.
  return FromUnixNano(secs * 1000000000 + nanos);
}

std::string FormatRFC3339(WallTime t) {
  int64_t ns = UnixNano(t);
  int64_t secs = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
  time_t tt = static_cast<time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace zq::base
