/*
 * One generator behind one mutex serves the process; the bounded and floating draws go through
 * RandomUint64, so a seed or test source governs them too.
 */
#include "base/random.h"

#include <mutex>
#include <random>

namespace zq::base {

namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 engine{1};
  std::function<uint64_t()> source;
};

Generator& G() {
  static auto* g = new Generator;  // never destroyed: tasks may draw until the end
  return *g;
}

}  // namespace

void SeedRandom(uint64_t seed) {
  Generator& g = G();
  std::lock_guard<std::mutex> l(g.mu);
  g.engine.seed(seed);
}

uint64_t RandomUint64() {
  Generator& g = G();
  std::lock_guard<std::mutex> l(g.mu);
  // The source runs with the lock held, so it must not draw from here itself.
  return g.source ? g.source() : g.engine();
}

int64_t RandomInt63n(int64_t n) {
  if (n <= 0) return 0;
  const uint64_t un = static_cast<uint64_t>(n);
  // Rejecting the top partial range keeps every result equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % un;
  // For n = 10 the limit is UINT64_MAX - 5, so the top six values are drawn again.
  for (;;) {
    const uint64_t v = RandomUint64();
    if (v < limit) return static_cast<int64_t>(v % un);
  }
}

// Keeps the top 53 bits, which a double holds exactly.
double RandomFloat64() { return static_cast<double>(RandomUint64() >> 11) * 0x1.0p-53; }

void SetRandomSourceForTest(std::function<uint64_t()> source) {
  Generator& g = G();
  std::lock_guard<std::mutex> l(g.mu);
  g.source = std::move(source);
}

}  // namespace zq::base
