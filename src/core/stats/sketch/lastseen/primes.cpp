#include "core/stats/sketch/lastseen/primes.h"

#include <array>
#include <bit>
#include <cmath>

namespace zq::core::stats::sketch::lastseen {
namespace {

using Bitmap = std::array<uint64_t, kPrimeWords>;

// Sieve of Eratosthenes over the odd numbers only: bit k stands for 2k + 1.
Bitmap BuildBitmap() {
  Bitmap bits;
  bits.fill(~uint64_t{0});
  constexpr uint64_t kBits = uint64_t{kPrimeWords} * 64;
  auto clear = [&](uint64_t k) { bits[k / 64] &= ~(uint64_t{1} << (k % 64)); };
  auto isSet = [&](uint64_t k) { return (bits[k / 64] >> (k % 64)) & 1; };
  clear(0);  // 1 is not prime
  for (uint64_t k = 1;; ++k) {
    uint64_t p = 2 * k + 1;
    if (p * p > 2 * kBits) break;
    if (!isSet(k)) continue;
    // p*p is the first odd multiple not struck by a smaller prime; odd
    // multiples of p are 2p apart, that is p bits apart.
    for (uint64_t m = (p * p - 1) / 2; m < kBits; m += p) clear(m);
  }
  return bits;
}

const Bitmap& Bits() {
  static const Bitmap bits = BuildBitmap();
  return bits;
}

}  // namespace

std::span<const uint64_t> PrimeBitmap() { return Bits(); }

std::vector<uint32_t> GetPrimesFrom(uint32_t from, int count) {
  std::vector<uint32_t> primes;
  if (count <= 0) return primes;
  primes.reserve(static_cast<size_t>(count) < 64 ? static_cast<size_t>(count) : 64);
  if (from <= 2) {
    primes.push_back(2);
    if (--count == 0) return primes;
    from = 3;
  }
  if (from % 2 == 0) ++from;  // from <= 0xFFFFFFFE here, so no wrap
  uint32_t w = from / 128;
  if (w >= kPrimeWords) return primes;
  const Bitmap& bits = Bits();
  // Drop the bits below `from` in its word.
  uint64_t word = bits[w] & (~uint64_t{0} << ((from % 128) / 2));
  for (;;) {
    while (word != 0) {
      int i = std::countr_zero(word);
      primes.push_back(128 * w + 2 * static_cast<uint32_t>(i) + 1);
      if (--count == 0) return primes;
      word &= word - 1;
    }
    if (++w >= kPrimeWords) return primes;
    word = bits[w];
  }
}

std::vector<uint32_t> SeenSetRowLengths(int64_t n) {
  // Beyond this no seven primes fit; it also keeps 10n far from overflow.
  constexpr int64_t kMaxKeys = (int64_t{kPrimeLimit} * 7) / 10 + 1;
  if (n < 0 || n > kMaxKeys) return {};
  auto from = static_cast<uint32_t>(std::ceil(static_cast<double>(10 * n) / 7));
  auto rows = GetPrimesFrom(from, kSeenSetRows);
  if (rows.size() < kSeenSetRows) return {};
  return rows;
}

}  // namespace zq::core::stats::sketch::lastseen
