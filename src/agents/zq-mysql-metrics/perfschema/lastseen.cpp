/*
 * Converts between the server's calendar text and a count of seconds with micros, treating the
 * text as UTC so that no zone rule is applied. Parse remembers how many fraction digits it saw,
 * and String prints as many, so a valid time keeps its form on the way through.
 */
#include "agents/zq-mysql-metrics/perfschema/lastseen.h"

#include <chrono>

#include "base/text.h"

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

bool readDigits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

using std::chrono::days;
using std::chrono::sys_days;

}  // namespace

std::optional<CalendarTime> CalendarTime::Parse(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (s.size() < 19 || !readDigits(s, 0, 4, &y) || s[4] != '-' || !readDigits(s, 5, 2, &mo) || s[7] != '-' ||
      !readDigits(s, 8, 2, &d) || s[10] != ' ' || !readDigits(s, 11, 2, &h) || s[13] != ':' || !readDigits(s, 14, 2, &mi) ||
      s[16] != ':' || !readDigits(s, 17, 2, &se)) {
    return std::nullopt;
  }
  // Only upper bounds are needed, as digits can't be negative. Zero months and days pass here and
  // are dealt with below.
  if (mo > 12 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  CalendarTime t;
  if (s.size() > 19) {
    size_t n = s.size() - 20;
    int frac = 0;
    if (s[19] != '.' || n == 0 || n > 6 || !readDigits(s, 20, n, &frac)) return std::nullopt;
    // Scales the fraction to micros: ".5" reads as 5 with n = 1, and five more tens make 500000.
    for (size_t i = n; i < 6; ++i) frac *= 10;
    t.micros = frac;
    t.digits = static_cast<int8_t>(n);
  }
  auto ymd = std::chrono::year(y) / std::chrono::month(static_cast<unsigned>(mo)) /
             std::chrono::day(static_cast<unsigned>(d));
  // A zero date ("0000-00-00") counts as the earliest day.
  if (!ymd.ok()) ymd = std::chrono::year(0) / 1 / 1;
  int64_t day = sys_days(ymd).time_since_epoch().count();
  t.seconds = day * 86400 + h * 3600 + mi * 60 + se;
  return t;
}

CalendarTime CalendarTime::FromUnix(int64_t unixSeconds) {
  CalendarTime t;
  t.seconds = unixSeconds;
  return t;
}

CalendarTime CalendarTime::MinusSecond() const {
  CalendarTime t = *this;
  t.seconds -= 1;
  return t;
}

std::string CalendarTime::String() const {
  // Rounds down for times before 1970, where plain division would round towards zero. For -1 the
  // day is -(86400 / 86400) = -1 and the rest 86399, which prints as 23:59:59.
  int64_t day = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t rest = seconds - day * 86400;
  std::chrono::year_month_day ymd{sys_days(days(day))};
  std::string out = base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rest / 3600,
                                  rest / 60 % 60, rest % 60);
  if (digits > 0) {
    // Pads to six digits before cutting, so leading zeros survive: 50000 micros with two digits
    // give "050000", then "05".
    std::string frac = base::Sprintf("%06d", micros);
    out += "." + frac.substr(0, static_cast<size_t>(digits));
  }
  return out;
}

}  // namespace zq::agents::zq_mysql_metrics::perfschema
