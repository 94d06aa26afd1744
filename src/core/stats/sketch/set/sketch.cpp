/*
 * Implements the set sketch, which marks one slot per row with a key's fingerprint. Fingerprint
 * never yields 0, so a zero slot can stand for empty. Update and Lookup grade a key by the same
 * rule: an empty slot in any row gives NotSeen, otherwise a match gives Seen, and otherwise the
 * answer is MaybeSeen. Update also overwrites the slots and keeps the two counters, which
 * CountDistinct and GetStats read.
 */
#include "core/stats/sketch/set/sketch.h"

#include <charconv>
#include <unordered_set>

#include "base/text.h"

namespace zq::core::stats::sketch::set {

uint32_t Fingerprint(uint64_t key) {
  auto low = static_cast<uint32_t>(key);
  // Keys that differ only in the high half share a fingerprint unless the low half is 0:
  // 0x0000000500000000 falls back to 5.
  if (low != 0) return low;
  auto high = static_cast<uint32_t>(key >> 32);
  if (high != 0) return high;
  return 0x89A50209;
}

base::Result<std::unique_ptr<Sketch>> NewSketch(int64_t n) {
  auto rows = lastseen::SeenSetRowLengths(n);
  if (rows.size() != Sketch::kRows) return base::Error("NewSketch unsupported size");
  return std::unique_ptr<Sketch>(new Sketch(rows));
}

Sketch::Sketch(const std::vector<uint32_t>& rows) {
  for (int i = 0; i < kRows; ++i) {
    mod_[i] = rows[i];
    offset_[i] = total_;
    total_ += rows[i];
  }
  slots_ = std::make_unique<uint32_t[]>(total_);  // zeroed: every slot empty
  // Rounded up in integers: a shortest row of 1429 gives (10003 + 9) / 10 = 1001.
  capacity_ = (7 * mod_[0] + 9) / 10;
}

SeenCertainty Sketch::Update(uint64_t key) {
  const uint32_t f = Fingerprint(key);
  SeenCertainty answer = SeenCertainty::MaybeSeen;
  for (int i = 0; i < kRows; ++i) {
    uint32_t& slot = slots_[offset_[i] + key % mod_[i]];
    // NotSeen must stick, since later rows may hold a matching fingerprint from another key.
    if (answer != SeenCertainty::NotSeen) {
      if (slot == 0) {
        answer = SeenCertainty::NotSeen;
      } else if (slot == f) {
        answer = SeenCertainty::Seen;
      }
    }
    slot = f;
  }
  if (answer == SeenCertainty::NotSeen) {
    ++usedLower_;
    ++usedUpper_;
  } else if (answer == SeenCertainty::MaybeSeen) {
    ++usedUpper_;
  }
  return answer;
}

SeenCertainty Sketch::Lookup(uint64_t key) const {
  const uint32_t f = Fingerprint(key);
  SeenCertainty answer = SeenCertainty::MaybeSeen;
  for (int i = 0; i < kRows; ++i) {
    uint32_t slot = slots_[offset_[i] + key % mod_[i]];
    if (slot == 0) return SeenCertainty::NotSeen;
    // A match cannot end the search, because an empty slot in a later row still means NotSeen.
    if (slot == f) answer = SeenCertainty::Seen;
  }
  return answer;
}

uint32_t Sketch::CountDistinct(bool quick) const {
  // The counter includes keys that have since been overwritten, but misses new keys answered
  // MaybeSeen or Seen. The walk below sees only fingerprints still held in some slot.
  if (quick) return usedLower_;
  std::unordered_set<uint32_t> distinct;
  for (size_t k = 0; k < total_; ++k) {
    if (slots_[k] != 0) distinct.insert(slots_[k]);
  }
  return static_cast<uint32_t>(distinct.size());
}

void Sketch::Reset() {
  std::fill(slots_.get(), slots_.get() + total_, 0u);
  usedLower_ = 0;
  usedUpper_ = 0;
}

std::string Sketch::String() const { return lastseen::RowsText(mod_, offset_, slots_.get()); }

}  // namespace zq::core::stats::sketch::set
