/*
 * Implements the plain last-seen sketch as seven rows laid end to end in one zero-filled array.
 * NewSketch fixes the row lengths and offsets, and every later access finds a key's cell in a row
 * as offset plus key mod length. A store overwrites the key's cell in all seven rows, and a lookup
 * takes the smallest of them. All of this lives in a State that copies of the handle share, so a
 * store or Reset through one copy shows in the others.
 */
#include "core/stats/sketch/lastseen32/sketch.h"

#include <algorithm>
#include <unordered_map>

#include "base/errors.h"

namespace zq::core::stats::sketch::lastseen32 {

Sketch NewSketch(int64_t n) {
  auto rows = lastseen::SeenSetRowLengths(n);
  // n is tested separately because 0 still yields seven valid rows.
  if (n < 1 || rows.size() != Sketch::kRows) base::Fail("NewSketch unsupported size");
  auto s = std::make_shared<Sketch::State>();
  for (int i = 0; i < Sketch::kRows; ++i) {
    s->mod[i] = rows[i];
    // Each offset is the sum of the lengths before it, so it must be read before total grows. For
    // n = 1 the offsets are 0, 2, 5, 10, 17, 28, 41 and the total is 58.
    s->offset[i] = s->total;
    s->total += rows[i];
  }
  s->cells = std::make_unique<uint32_t[]>(s->total);  // zero-filled
  return Sketch(std::move(s));
}

bool Sketch::Update(uint64_t key, uint32_t value) {
  State& s = *state_;
  bool allTaken = true;
  for (int i = 0; i < kRows; ++i) {
    uint32_t& cell = s.cells[s.offset[i] + key % s.mod[i]];
    // The old cell is read before it is overwritten. There is no early exit, since the value must
    // reach all seven rows.
    allTaken = allTaken && cell != 0;
    cell = value;
  }
  return allTaken;
}

uint32_t Sketch::Lookup(uint64_t key) const {
  const State& s = *state_;
  uint32_t least = UINT32_MAX;
  for (int i = 0; i < kRows; ++i) {
    uint32_t cell = s.cells[s.offset[i] + key % s.mod[i]];
    if (cell == 0) return 0;
    // If stored values never decrease, a cell overwritten by another key holds at least this key's
    // value, so the smallest cell is the closest answer.
    least = std::min(least, cell);
  }
  return least;
}

uint32_t Sketch::LookupAndUpdate(uint64_t key, uint32_t value) {
  State& s = *state_;
  uint32_t least = UINT32_MAX;
  for (int i = 0; i < kRows; ++i) {
    uint32_t& cell = s.cells[s.offset[i] + key % s.mod[i]];
    // Once least is 0 it stays 0, because the minimum of 0 and a later cell is 0. Old cells 5, 0,
    // 8 give 5, 0, 0.
    least = cell == 0 ? 0 : std::min(least, cell);
    cell = value;
  }
  return least;
}

void Sketch::Reset() { std::fill(state_->cells.get(), state_->cells.get() + state_->total, uint32_t{0}); }

int64_t Sketch::Capacity() const { return static_cast<int64_t>(state_->total / 10); }

int64_t Sketch::CountDistinct(uint32_t since) const {
  const State& s = *state_;
  std::unordered_map<uint32_t, int64_t> most;  // value -> largest count in one row
  std::unordered_map<uint32_t, int64_t> row;
  for (int i = 0; i < kRows; ++i) {
    row.clear();
    for (uint32_t j = 0; j < s.mod[i]; ++j) {
      uint32_t v = s.cells[s.offset[i] + j];
      // since is at least 0, so empty cells are skipped too.
      if (v > since) ++row[v];
    }
    for (const auto& [v, count] : row) {
      int64_t& m = most[v];
      // Collisions only lower a row's count, so the fullest row is nearest the truth: 2 cells of a
      // value in one row and 3 in another count as 3.
      m = std::max(m, count);
    }
  }
  int64_t sum = 0;
  for (const auto& [v, count] : most) sum += count;
  return sum;
}

std::string Sketch::String() const { return lastseen::RowsText(state_->mod, state_->offset, state_->cells.get()); }

}  // namespace zq::core::stats::sketch::lastseen32
