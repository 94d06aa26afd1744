/*
 * Converts between clock time and wrapping 32-bit seconds, and computes day starts and hashed
 * instants by arithmetic alone; only Now reads a clock.
 */
#include "core/ts/ts.h"

#include "base/clock.h"
#include "base/codec.h"

namespace zq::core::ts {

Ts FromTime(std::chrono::system_clock::time_point t) {
  // Floor rounds towards the past even before the epoch: -0.5 s becomes -1, which wraps to
  // 4294967295.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<Ts>(static_cast<uint64_t>(secs));
}

Ts Now() { return FromTime(base::DefaultClock().Now()); }

std::chrono::system_clock::time_point Time(Ts t) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(t)));
}

Ts RandomlyWithinNext(Ts t, Ts p, std::initializer_list<uint32_t> seeds) {
  uint32_t c = t;
  if (seeds.size() > 0) c = static_cast<uint32_t>(t + *seeds.begin());
  // Fixing the byte order keeps the digest, and so the instant, the same on every machine.
  const uint8_t be[4] = {static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                         static_cast<uint8_t>(c)};
  auto d = base::Md5(std::span<const uint8_t>(be, 4));
  uint32_t r = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | uint32_t(d[3]);
  return static_cast<Ts>(t + r % p);
}

Ts RandomlyWithin(Ts t, Ts p, std::initializer_list<uint32_t> seeds) {
  return RandomlyWithinNext(Floor(t, p), p, seeds);
}

Ts Yesterday(Ts t) {
  Ts x = static_cast<Ts>(t - 86400);
  // For t = 200000, x is 113600 and the result 86400, the start of the previous day.
  return static_cast<Ts>(x - x % 86400);
}

Ts Tomorrow(Ts t) {
  Ts x = static_cast<Ts>(t + 86400);
  return static_cast<Ts>(x - x % 86400);
}

}  // namespace zq::core::ts
