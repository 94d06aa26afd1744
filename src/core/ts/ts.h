// Second-resolution timestamps.
//
// `Ts` is an unsigned 32-bit count of seconds since 1970-01-01 00:00:00 UTC;
// all arithmetic on it wraps modulo 2^32. It stamps samples, data points,
// feature states and detectors. `RandomlyWithin` places periodic work of many
// hosts at stable, pseudo-random instants of a period:
//
//   Ts next = RandomlyWithinNext(Ceil(now, 60), 60, {seed});
//
// Pure functions (bar `Now`), safe from any thread. Periods must be >= 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>

namespace zq::core::ts {

using Ts = uint32_t;

// The default clock's wall time in whole seconds, cut to 32 bits.
Ts Now();
// A wall-clock instant in whole seconds (fraction dropped), cut to 32 bits.
Ts FromTime(std::chrono::system_clock::time_point t);

// The calendar instant t seconds after the epoch (UTC, nanoseconds 0).
std::chrono::system_clock::time_point Time(Ts t);

inline Ts Add(Ts t, Ts d) { return static_cast<Ts>(t + d); }
inline Ts Sub(Ts t, Ts d) { return static_cast<Ts>(t - d); }
inline Ts Floor(Ts t, Ts p) { return static_cast<Ts>(t - t % p); }
inline Ts Ceil(Ts t, Ts p) { return t % p == 0 ? t : static_cast<Ts>(t + p - t % p); }

// An instant in [t, t + p), fixed for a given t, p and first seed (further
// seeds are ignored): t + (first four bytes of MD5(be32(t + seed)) mod p).
Ts RandomlyWithinNext(Ts t, Ts p, std::initializer_list<uint32_t> seeds = {});
// RandomlyWithinNext of the start of the period holding t: the same for every
// t of one period, and possibly before t.
Ts RandomlyWithin(Ts t, Ts p, std::initializer_list<uint32_t> seeds = {});

// Start of the UTC day before / after t's day.
Ts Yesterday(Ts t);
Ts Tomorrow(Ts t);

}  // namespace zq::core::ts
