// The process-wide pseudo-random generator, for choices that need to be
// spread rather than secret (jitter, sampling picks). Secrets take
// `RandomBytes` of codec.h, the kernel's source.
//
//   base::SeedRandom(clock.Now().time_since_epoch().count());  // once, at start-up
//   uint64_t pick = base::RandomUint64() % n;
//
// Safe from any thread; one lock covers the generator.
#pragma once

#include <cstdint>
#include <functional>

namespace zq::base {

// Restarts the generator from `seed`.
void SeedRandom(uint64_t seed);
// The next 64 random bits.
uint64_t RandomUint64();
// Uniform in [0, n); 0 for n <= 0.
int64_t RandomInt63n(int64_t n);
// Uniform in [0, 1).
double RandomFloat64();

// For tests: every draw comes from `source` (null: the generator again).
void SetRandomSourceForTest(std::function<uint64_t()> source);

}  // namespace zq::base
