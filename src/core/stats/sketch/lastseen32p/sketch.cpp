/*
 * Implements the timed last-seen sketch, in which each slot packs a time above the low half of the
 * key that wrote it. Update first passes the time through EffectiveTime, which keeps stored times
 * above 0 and never decreasing until Reset. It then grades the key from the old slots while
 * overwriting them. Lookup relies on both properties: a zero slot means empty, and the oldest time
 * bounds the key's last store when no fingerprint matches.
 */
#include "core/stats/sketch/lastseen32p/sketch.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "base/text.h"

namespace zq::core::stats::sketch::lastseen32p {
namespace {

// A slot of time 1 and low half 5 is 4294967301; the shift recovers 1 and the truncation in Low
// recovers 5.
inline uint32_t TimeOf(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
inline uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }

}  // namespace

base::Result<std::unique_ptr<Sketch>> NewSketch(int64_t n) {
  auto rows = lastseen::SeenSetRowLengths(n);
  if (rows.size() != Sketch::kRows) return base::Error("NewSketch unsupported size");
  // The constructor is private, so this friend calls new directly; std::make_unique could not
  // reach it.
  return std::unique_ptr<Sketch>(new Sketch(rows));
}

Sketch::Sketch(const std::vector<uint32_t>& rows) {
  for (int i = 0; i < kRows; ++i) {
    mod_[i] = rows[i];
    offset_[i] = total_;
    total_ += rows[i];
  }
  slots_ = std::make_unique<uint64_t[]>(total_);
  // Seven tenths of the shortest row, rounded up: 10723 gives (75061 + 9) / 10 = 7507.
  capacity_ = (7 * mod_[0] + 9) / 10;
}

uint32_t Sketch::EffectiveTime(uint32_t t) {
  // firstValue_ is 0 only while nothing has been stored, so it doubles as the empty marker.
  if (firstValue_ == 0) {
    // A stored time of 0 would read as an empty slot.
    if (t == 0) t = 1;
    firstValue_ = t;
    lastValue_ = t;
    return t;
  }
  if (t >= lastValue_) {
    lastValue_ = t;
    return t;
  }
  // After a store at 100, an update at 90 is stored as 100.
  return lastValue_;
}

SeenCertainty Sketch::Update(uint64_t key, uint32_t t) {
  const uint64_t value = (uint64_t{EffectiveTime(t)} << 32) | Low(key);
  SeenCertainty answer = SeenCertainty::MaybeSeen;
  for (int i = 0; i < kRows; ++i) {
    uint64_t& slot = slots_[offset_[i] + key % mod_[i]];
    // An empty slot is final, even after a match in an earlier row. The loop still runs on to
    // write the remaining rows.
    if (answer != SeenCertainty::NotSeen) {
      if (slot == 0) {
        answer = SeenCertainty::NotSeen;
      } else if (Low(slot) == Low(key)) {
        answer = SeenCertainty::Seen;
      }
    }
    slot = value;
  }
  // Seen raises neither counter, so the gap between the two is the number of MaybeSeen answers.
  if (answer == SeenCertainty::NotSeen) {
    ++usedLower_;
    ++usedUpper_;
  } else if (answer == SeenCertainty::MaybeSeen) {
    ++usedUpper_;
  }
  return answer;
}

LookupResult Sketch::Lookup(uint64_t key) const {
  bool seen = false;
  uint32_t seenTime = 0;
  uint32_t oldest = UINT32_MAX;
  for (int i = 0; i < kRows; ++i) {
    uint64_t slot = slots_[offset_[i] + key % mod_[i]];
    if (slot == 0) return {0, SeenCertainty::NotSeen};
    if (!seen && Low(slot) == Low(key)) {
      seen = true;
      seenTime = TimeOf(slot);
    }
    // Whatever overwrote this key's slots came later and so has an equal or later time. The oldest
    // slot is therefore never earlier than the key's last store.
    oldest = std::min(oldest, TimeOf(slot));
  }
  if (seen) return {seenTime, SeenCertainty::Seen};
  return {oldest, SeenCertainty::MaybeSeen};
}

LookupResult Sketch::LookupAndUpdate(uint64_t key, uint32_t t) {
  LookupResult before = Lookup(key);
  Update(key, t);
  return before;
}

uint32_t Sketch::CountDistinct(uint32_t since) const {
  if (since == 0) return usedLower_;
  std::unordered_set<uint64_t> distinct;
  for (size_t k = 0; k < total_; ++k) {
    // The set holds whole slot values, so a key present in seven rows counts once. Two keys with
    // equal low halves and equal times also count once.
    if (TimeOf(slots_[k]) > since) distinct.insert(slots_[k]);
  }
  return static_cast<uint32_t>(distinct.size());
}

void Sketch::Reset() {
  std::fill(slots_.get(), slots_.get() + total_, uint64_t{0});
  usedLower_ = 0;
  usedUpper_ = 0;
  // Clearing both times lets the next Update start from any time; otherwise older times would be
  // raised to the latest one from before the reset.
  firstValue_ = 0;
  lastValue_ = 0;
}

std::string Sketch::String() const { return lastseen::RowsText(mod_, offset_, slots_.get()); }

}  // namespace zq::core::stats::sketch::lastseen32p
