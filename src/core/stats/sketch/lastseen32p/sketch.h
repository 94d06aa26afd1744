// The last-seen sketch: a fixed-size probabilistic map from 64-bit keys to
// the last time (whole seconds) each was stored.
//
// Laid out like the set sketch (seven rows whose lengths are consecutive
// primes, a key in slot key mod length of each row), with 64-bit slots that
// hold (time << 32) | (low 32 bits of the key). Stored times never go
// backwards: an update older than the latest time stored is stored with the
// latest time.
//
//   auto s = NewSketch(7500);
//   auto [last, certainty] = s.value()->LookupAndUpdate(key, now);
//
// No locking: a sketch belongs to one task, or its owner guards it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/errors.h"
#include "core/stats/sketch/lastseen/primes.h"

namespace zq::core::stats::sketch::lastseen32p {

enum class SeenCertainty : uint8_t {
  NotSeen = 0,    // one of the key's slots was empty
  MaybeSeen = 1,  // every slot taken, none by this key's fingerprint
  Seen = 2,       // every slot taken, one by this key's fingerprint
};

struct LookupResult {
  uint32_t last = 0;  // 0 when NotSeen; the first matching row's time when Seen; else the oldest slot time
  SeenCertainty certainty = SeenCertainty::NotSeen;
  bool operator==(const LookupResult&) const = default;
};

struct Stats {
  uint32_t capacity = 0;
  uint32_t usedLower = 0;   // updates answered NotSeen since the last reset
  uint32_t usedUpper = 0;   // updates answered NotSeen or MaybeSeen
  uint32_t firstValue = 0;  // first time stored since the last reset; 0 while empty
  uint32_t lastValue = 0;   // largest time stored since the last reset
  bool operator==(const Stats&) const = default;
};

class Sketch {
 public:
  static constexpr int kRows = lastseen::kSeenSetRows;

  Sketch(const Sketch&) = delete;
  Sketch& operator=(const Sketch&) = delete;

  // The key's certainty before the call; then stores the key with the
  // effective time (t, 1 for a first t of 0, or the latest time when t is
  // older) in its seven slots and counts it.
  SeenCertainty Update(uint64_t key, uint32_t t);
  // Changes nothing.
  LookupResult Lookup(uint64_t key) const;
  // Lookup before the store, then Update.
  LookupResult LookupAndUpdate(uint64_t key, uint32_t t);

  // since 0: usedLower. Otherwise the number of distinct slot values whose
  // time is later than since (walks every row).
  uint32_t CountDistinct(uint32_t since) const;
  Stats GetStats() const { return {capacity_, usedLower_, usedUpper_, firstValue_, lastValue_}; }
  void Reset();
  // One line "Modulus %d: [v v ...]\n" per row, with the 64-bit slot values.
  std::string String() const;

  const std::array<uint32_t, kRows>& RowLengths() const { return mod_; }

 private:
  friend base::Result<std::unique_ptr<Sketch>> NewSketch(int64_t n);
  explicit Sketch(const std::vector<uint32_t>& rows);
  uint32_t EffectiveTime(uint32_t t);

  std::array<uint32_t, kRows> mod_{};
  std::array<size_t, kRows> offset_{};
  size_t total_ = 0;
  std::unique_ptr<uint64_t[]> slots_;
  uint32_t capacity_ = 0;
  uint32_t usedLower_ = 0;
  uint32_t usedUpper_ = 0;
  uint32_t firstValue_ = 0;
  uint32_t lastValue_ = 0;
};

// A new empty sketch sized for n keys, rows as in the set sketch. Fails with
// "NewSketch unsupported size" when n is negative or above 1,048,588.
base::Result<std::unique_ptr<Sketch>> NewSketch(int64_t n);

}  // namespace zq::core::stats::sketch::lastseen32p
