// Small helpers for points in time: Unix counts, the default text form and
// RFC 3339.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace zq::base {

// Nanoseconds since the Unix epoch (negative before it).
inline int64_t UnixNano(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline WallTime FromUnixNano(int64_t ns) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}

// The default text form of a date and time, in the local time zone:
// "2006-01-02 15:04:05.999999999 -0700 MST", the fraction of the second
// without trailing zeros and left out when the time is on a whole second.
std::string FormatTime(WallTime t);

// RFC 3339: "2024-01-01T10:02:59.6Z", "2024-01-01T12:02:59+02:00" (up to
// nine digits of fraction kept); nullopt when unreadable.
std::optional<WallTime> ParseRFC3339(std::string_view s);
// "2024-01-01T10:03:00Z": whole seconds, UTC.
std::string FormatRFC3339(WallTime t);

}  // namespace zq::base
