// The primes that size the rows of the seen-set sketches.
//
// The odd numbers up to kPrimeLimit are described by a constant bitmap, built
// once on first use by a sieve; everything here only reads it and may run on
// any thread.
//
//   auto rows = GetPrimesFrom(10715, 7);  // 10723, 10729, ..., 10781
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zq::core::stats::sketch::lastseen {

// Number of 64-bit words of the bitmap; word w, bit i stands for 128*w + 2*i + 1.
inline constexpr uint32_t kPrimeWords = 11704;
// The largest odd number the bitmap describes, and the largest prime in it.
inline constexpr uint32_t kPrimeLimit = 128 * kPrimeWords - 1;  // 1,498,111
inline constexpr uint32_t kLargestPrime = 1498097;

// Number of rows of every seen-set.
inline constexpr int kSeenSetRows = 7;

// Up to `count` primes >= from, ascending. From <= 2 starts with 2. The list
// is shorter than `count` (possibly empty) when the bitmap runs out; a count
// of 0 or less gives an empty list.
std::vector<uint32_t> GetPrimesFrom(uint32_t from, int count);

// The row lengths of a seen-set sized for n keys: the seven smallest primes
// not below ceil(10n / 7), so that the shortest row is about 70 % full at n
// keys. Empty when n is negative or too large for seven primes of the bitmap
// (n above 1,048,588).
std::vector<uint32_t> SeenSetRowLengths(int64_t n);

// The bitmap itself: bit set exactly for the odd primes (1 is not marked).
std::span<const uint64_t> PrimeBitmap();

// The rows of a sketch as text, one line per row: "Modulus 7: [v v ...]"
// (the list form of %v), written in place since a row holds thousands of
// values.
template <class Slot, size_t Rows>
std::string RowsText(const std::array<uint32_t, Rows>& mod, const std::array<size_t, Rows>& offset,
                     const Slot* slots) {
  std::string out;
  char digits[24];
  for (size_t i = 0; i < Rows; ++i) {
    out += "Modulus ";
    auto m = std::to_chars(digits, digits + sizeof digits, mod[i]);
    out.append(digits, m.ptr);
    out += ": [";
    for (uint32_t j = 0; j < mod[i]; ++j) {
      if (j > 0) out += ' ';
      auto r = std::to_chars(digits, digits + sizeof digits, slots[offset[i] + j]);
      out.append(digits, r.ptr);
    }
    out += "]\n";
  }
  return out;
}

}  // namespace zq::core::stats::sketch::lastseen
