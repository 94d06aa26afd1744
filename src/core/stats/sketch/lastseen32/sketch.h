// The plain last-seen sketch: a fixed-size map from 64-bit keys to the last
// 32-bit value (a Unix second, a minute number) stored for them, without
// keeping the keys.
//
// Seven rows of 32-bit cells whose lengths are the seen-set row lengths
// (consecutive primes from ceil(10n / 7)); key k owns cell k mod length of
// each row. Cells are shared between keys, so an answer may be a value that
// another key stored; 0 means empty, so callers never store 0.
//
//   auto s = NewSketch(7500);
//   uint32_t last = s.LookupAndUpdate(queryId, now);   // 0: never stored
//
// Memory: seven rows of about 10n/7 cells each, four bytes a cell, so about
// 40 bytes per requested entry (7500 entries: 75,229 cells, 301 KB); fixed at
// construction. Update, Lookup and
// LookupAndUpdate touch seven cells and allocate nothing.
//
// A Sketch is a handle: copies share the same cells. No locking; the one
// task that owns it is its only user.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/stats/sketch/lastseen/primes.h"

namespace zq::core::stats::sketch::lastseen32 {

// The largest number of entries the prime table serves.
inline constexpr int64_t kMaxEntries = 1048588;

class Sketch {
 public:
  static constexpr int kRows = lastseen::kSeenSetRows;

  // Stores value in the key's seven cells. True when all seven were taken
  // before (the key may have been stored), false when one was empty (the
  // key is certainly new).
  bool Update(uint64_t key, uint32_t value);
  // The smallest of the key's cells; 0 as soon as one is empty.
  uint32_t Lookup(uint64_t key) const;
  // Lookup before the store, then the store into all seven cells.
  uint32_t LookupAndUpdate(uint64_t key, uint32_t value);
  // Empties every cell.
  void Reset();
  // The sum of the row lengths divided by 10: about n.
  int64_t Capacity() const;
  // An estimate of the distinct keys whose last store was greater than
  // since: for each such value the largest number of cells holding it in
  // any one row, summed over the values. Walks every cell; for diagnostics.
  int64_t CountDistinct(uint32_t since) const;
  // One line "Modulus %d: [v v ...]\n" per row.
  std::string String() const;

  const std::array<uint32_t, kRows>& RowLengths() const { return state_->mod; }

 private:
  friend Sketch NewSketch(int64_t n);
  struct State {
    std::array<uint32_t, kRows> mod{};
    std::array<size_t, kRows> offset{};
    size_t total = 0;
    std::unique_ptr<uint32_t[]> cells;
  };
  explicit Sketch(std::shared_ptr<State> s) : state_(std::move(s)) {}

  std::shared_ptr<State> state_;
};

// An empty sketch sized for n entries (1 <= n <= 1,048,588). A size the prime
// table cannot serve is an internal failure, "NewSketch unsupported size".
Sketch NewSketch(int64_t n);

}  // namespace zq::core::stats::sketch::lastseen32
