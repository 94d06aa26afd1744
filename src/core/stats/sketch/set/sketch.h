// The set sketch: a fixed-size probabilistic set of 64-bit keys that answers,
// in constant time and memory, whether a key has been seen before.
//
// Seven rows of 32-bit slots whose lengths are consecutive primes; a key
// marks slot (key mod row length) of every row with its fingerprint. A slot
// keeps only the last fingerprint written to it, so old keys fade as new ones
// overwrite them, and answers come in three grades (`SeenCertainty`).
//
//   auto s = NewSketch(7500);           // Result<std::unique_ptr<Sketch>>
//   if (s->get()->Update(id) == SeenCertainty::NotSeen) { ...first time... }
//
// Keys are already hashes; they are not hashed again. The rows are allocated
// once by NewSketch. No locking: a sketch belongs to one task, or its owner
// guards it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/errors.h"
#include "core/stats/sketch/lastseen/primes.h"

namespace zq::core::stats::sketch::set {

enum class SeenCertainty : uint8_t {
  NotSeen = 0,    // one of the key's slots was empty: never stored since the last reset
  MaybeSeen = 1,  // every slot taken, none by this key: it may have been overwritten
  Seen = 2,       // every slot taken, one by this key's fingerprint
};

// The fingerprint of a key: the low 32 bits, else the high 32 bits, else
// 0x89A50209 for the key 0. Never 0, which marks an empty slot.
uint32_t Fingerprint(uint64_t key);

struct Stats {
  uint32_t capacity = 0;   // the shortest row 70 % full: about the n asked for
  uint32_t usedLower = 0;  // updates answered NotSeen since the last reset
  uint32_t usedUpper = 0;  // updates answered NotSeen or MaybeSeen
  bool operator==(const Stats&) const = default;
};

class Sketch {
 public:
  static constexpr int kRows = lastseen::kSeenSetRows;

  Sketch(const Sketch&) = delete;
  Sketch& operator=(const Sketch&) = delete;

  // The key's certainty before the call; then marks its seven slots and
  // counts it (NotSeen counts in both counters, MaybeSeen in the upper one).
  SeenCertainty Update(uint64_t key);
  SeenCertainty LookupAndUpdate(uint64_t key) { return Update(key); }
  // The key's certainty; changes nothing.
  SeenCertainty Lookup(uint64_t key) const;

  // Quick: usedLower. Otherwise the number of distinct non-zero slot values
  // over all rows (walks every row).
  uint32_t CountDistinct(bool quick) const;
  Stats GetStats() const { return {capacity_, usedLower_, usedUpper_}; }
  // Empties every slot and zeroes the counters; rows and capacity stay.
  void Reset();

  // One line "Modulus %d: [v v ...]\n" per row.
  std::string String() const;

  // Row lengths, shortest first.
  const std::array<uint32_t, kRows>& RowLengths() const { return mod_; }

 private:
  friend base::Result<std::unique_ptr<Sketch>> NewSketch(int64_t n);
  explicit Sketch(const std::vector<uint32_t>& rows);

  std::array<uint32_t, kRows> mod_{};
  std::array<size_t, kRows> offset_{};  // start of each row in slots_
  size_t total_ = 0;
  std::unique_ptr<uint32_t[]> slots_;
  uint32_t capacity_ = 0;
  uint32_t usedLower_ = 0;
  uint32_t usedUpper_ = 0;
};

// A new empty sketch sized for n keys. Fails with "NewSketch unsupported
// size" when n is negative or above 1,048,588 (no seven primes that large).
base::Result<std::unique_ptr<Sketch>> NewSketch(int64_t n);

}  // namespace zq::core::stats::sketch::set
