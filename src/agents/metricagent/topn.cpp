/*
 * Ranks named sizes with one bounded insertion pass instead of a full sort, and folds what is not
 * kept into the "other" entry. The scalar call goes through TopOf, which ranks once or, for n 0,
 * just sums. The array call runs the same Rank on each column, keeps an object if some column kept
 * it, and sums the remainder itself, ignoring the sum Rank returns. Both merge renamed entries
 * before ranking and clamp n first, since Rank casts it to an unsigned type.
 */
#include "agents/metricagent/topn.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/errors.h"

namespace zq::agents::metricagent {

namespace {

struct sizeData {
  std::string_view name;
  double size = 0;
  size_t index = 0;  // of the entry in the caller's order
};

bool RanksBefore(const sizeData& a, const sizeData& b) {
  return a.size > b.size || (a.size == b.size && a.name < b.name);
}

// The top list of n slots filled by binary insertion, and the sum of every
// positive size that did not stay in it. Names point into the caller's data.
struct TopList {
  std::vector<sizeData> slots;
  double other = 0;
};

// The slots stay sorted, best first, with unused ones of size 0 at the end, which every positive
// size beats. n must not be negative. With n 0 the sizes are not summed either: other stays 0 and
// the caller has to add them up.
template <class Entries>
TopList Rank(const Entries& entries, size_t count, int64_t n) {
  TopList top;
  // More slots than entries change nothing: every one would be kept.
  const size_t slots = std::min<size_t>(static_cast<size_t>(n), count);
  if (slots == 0) return top;
  top.slots.assign(slots, sizeData{});
  size_t k = 0, index = 0;
  for (const auto& [name, size] : entries) {
    // The index also counts entries skipped below, so it still matches the caller's positions.
    const sizeData e{name, size, index++};
    // Written as a negation so that NaN is skipped too; it would break the ordering.
    if (!(size > 0)) continue;
    if (name.empty() || !RanksBefore(e, top.slots.back())) {
      top.other += size;
      continue;
    }
    auto first = top.slots.begin();
    // k stops at slots - 1, so the search never covers the last slot, whose entry is pushed out
    // and added to other (0 if unused). For a 5, b 5, c 3 and n 2: a takes slot 0, b slot 1, and c
    // fails the check above, so other is 3.
    auto at = std::upper_bound(first, first + static_cast<std::ptrdiff_t>(k), e,
                               [](const sizeData& x, const sizeData& slot) { return RanksBefore(x, slot); });
    top.other += top.slots.back().size;
    std::move_backward(at, top.slots.end() - 1, top.slots.end());
    *at = e;
    if (k < slots - 1) ++k;
  }
  return top;
}

template <class Map>
double SumPositive(const Map& sizes) {
  double sum = 0;
  for (const auto& [name, size] : sizes) {
    if (size > 0) sum += size;
  }
  return sum;
}

bool isZero(const SizesFloat& v) {
  return std::none_of(v.begin(), v.end(), [](double x) { return x > 0; });
}

// Both vectors must have the same length; GetArrayTopFloat checks that before it merges.
void add(SizesFloat& into, const SizesFloat& other) {
  for (size_t i = 0; i < into.size(); ++i) {
    if (other[i] > 0) into[i] += other[i];
  }
}

std::map<std::string, double> TopOf(const std::map<std::string, double>& source, int64_t n) {
  std::map<std::string, double> result;
  if (source.empty()) return result;
  double other;
  if (n == 0) {
    other = SumPositive(source);
  } else {
    TopList top = Rank(source, source.size(), n);
    for (const sizeData& s : top.slots) {
      if (s.size > 0) result.emplace(std::string(s.name), s.size);
    }
    other = top.other;
  }
  // Added, not assigned, because a kept object may itself be named "other": kept 9 plus a
  // remainder of 1 gives 10.
  if (other > 0) result[kOtherBucket] += other;
  return result;
}

}  // namespace

std::map<std::string, double> GetTopFloat(const std::map<std::string, double>& sizes, const Renamer& rename,
                                          int64_t n) {
  n = std::max<int64_t>(n, 0);
  if (!rename) return TopOf(sizes, n);
  std::map<std::string, double> renamed;
  for (const auto& [name, size] : sizes) {
    if (size > 0) renamed[rename(name)] += size;
  }
  return TopOf(renamed, n);
}

std::map<std::string, SizesFloat> GetArrayTopFloat(const std::map<std::string, SizesFloat>& sizes,
                                                   const Renamer& rename, int64_t n) {
  n = std::max<int64_t>(n, 0);
  std::map<std::string, SizesFloat> result;
  if (sizes.empty()) return result;
  const size_t length = sizes.begin()->second.size();
  if (length == 0) return result;
  for (const auto& [name, v] : sizes) {
    if (v.size() != length) {
      base::Fail("GetArrayTopFloat: " + name + " has " + std::to_string(v.size()) + " sizes, not " +
                 std::to_string(length));
    }
  }

  std::map<std::string, SizesFloat> renamed;
  if (rename) {
    for (const auto& [name, v] : sizes) {
      if (isZero(v)) continue;
      // The first vector under a name is copied whole, negative elements included; later ones add
      // only their positive elements.
      auto [it, fresh] = renamed.try_emplace(rename(name), v);
      if (!fresh) add(it->second, v);
    }
  }
  const std::map<std::string, SizesFloat>& source = rename ? renamed : sizes;
  if (source.empty()) return result;

  // One pass over the map into flat columns; the rankings and the sums then
  // run over contiguous memory.
  const size_t count = source.size();
  std::vector<const std::pair<const std::string, SizesFloat>*> objects;
  objects.reserve(count);
  std::vector<double> columns(length * count);
  for (const auto& entry : source) {
    const size_t j = objects.size();
    objects.push_back(&entry);
    // Column i fills count consecutive places: with 3 objects, element 1 of object 2 is at 1 * 3 +
    // 2 = 5.
    for (size_t i = 0; i < length; ++i) columns[i * count + j] = entry.second[i];
  }
  std::vector<bool> kept(count, false);
  if (n > 0) {
    std::vector<std::pair<std::string_view, double>> column(count);
    for (size_t i = 0; i < length; ++i) {
      for (size_t j = 0; j < count; ++j) column[j] = {objects[j]->first, columns[i * count + j]};
      for (const sizeData& s : Rank(column, count, n).slots) {
        // Unused slots carry index 0, so without the size check they would mark the first object
        // as kept. An object named "other" uses up a place but is not marked, which leaves that
        // key free for the sum below.
        if (s.size > 0 && s.name != kOtherBucket) kept[s.index] = true;
      }
    }
  }
  SizesFloat other(length, 0.0);
  for (size_t j = 0; j < count; ++j) {
    if (kept[j]) {
      // The source map is walked in key order, so the end is always the right place to insert.
      result.emplace_hint(result.end(), objects[j]->first, objects[j]->second);
      continue;
    }
    for (size_t i = 0; i < length; ++i) {
      if (const double x = columns[i * count + j]; x > 0) other[i] += x;
    }
  }
  if (!isZero(other)) result[kOtherBucket] = std::move(other);
  return result;
}

}  // namespace zq::agents::metricagent
