// Small helpers for points in time: Unix counts and the default text form.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace zq::base
