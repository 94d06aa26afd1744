#include "core/telemetry/telemetry.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>

namespace zq::core::telemetry {

namespace {

// Enough entries for a few seconds of a busy server's samples in flight.
constexpr size_t kPoolBound = 4096;
// Entries a sample takes from the pool at once.
constexpr size_t kTakeAtOnce = 256;

struct EntryPool {
  std::mutex mu;
  std::vector<PointMap::node_type> nodes;
  // nodes.size(), written under mu, read without it so a dry pool costs no lock.
  std::atomic<size_t> count{0};
};

EntryPool& Pool() {
  static auto* p = new EntryPool;  // never destroyed: samples may go away at exit
  return *p;
}

// A spare entry for a name not yet in the map (empty when the pool is dry).
PointMap::node_type TakeSpare(SpareEntries& spare) {
  if (spare.nodes.empty()) {
    EntryPool& p = Pool();
    if (p.count.load(std::memory_order_relaxed) == 0) return {};
    std::lock_guard<std::mutex> l(p.mu);
    const size_t n = std::min(p.nodes.size(), kTakeAtOnce);
    if (n == 0) return {};
    spare.nodes.reserve(n);
    std::move(p.nodes.end() - static_cast<ptrdiff_t>(n), p.nodes.end(), std::back_inserter(spare.nodes));
    p.nodes.resize(p.nodes.size() - n);
    p.count.store(p.nodes.size(), std::memory_order_relaxed);
  }
  PointMap::node_type node = std::move(spare.nodes.back());
  spare.nodes.pop_back();
  return node;
}

// Puts the point named `name` into a spare entry, `fill(point, inserted)`
// setting its value; false when there is no spare entry.
template <class Fill>
bool PutSpare(Sample& s, std::string_view name, Fill&& fill) {
  PointMap::node_type node = TakeSpare(s.Spare);
  if (!node) return false;
  // One hashing of the name, whether the point is new or replaced.
  node.key().assign(name);
  auto put = s.Points.insert(std::move(node));
  fill(put.position->second, put.inserted);
  if (!put.inserted) s.Spare.nodes.push_back(std::move(put.node));
  return true;
}

}  // namespace

void Sample::Add(Specimen s) {
  if (PutSpare(*this, s.Name, [&](Specimen& p, bool) { p = std::move(s); })) return;
  auto [it, inserted] = Points.try_emplace(s.Name);
  it->second = std::move(s);
}

void Sample::Add(std::string_view name, double value, uint8_t type) {
  auto fill = [&](Specimen& p, bool inserted) {
    if (inserted) p.Name.assign(name);
    p.Value = value;
    p.Type = type;
  };
  if (PutSpare(*this, name, fill)) return;
  auto [it, inserted] = Points.try_emplace(std::string(name));
  fill(it->second, inserted);
}

void RecycleSample(Sample&& s) {
  std::vector<PointMap::node_type> spare = std::move(s.Spare.nodes);
  s.Spare.nodes.clear();
  EntryPool& p = Pool();
  {
    std::lock_guard<std::mutex> l(p.mu);
    size_t room = kPoolBound - std::min(kPoolBound, p.nodes.size());
    if (p.nodes.capacity() == 0) p.nodes.reserve(kPoolBound);
    for (; room > 0 && !s.Points.empty(); --room) p.nodes.push_back(s.Points.extract(s.Points.begin()));
    const size_t n = std::min(room, spare.size());
    std::move(spare.end() - static_cast<ptrdiff_t>(n), spare.end(), std::back_inserter(p.nodes));
    p.count.store(p.nodes.size(), std::memory_order_relaxed);
  }
  // What did not fit is freed here, outside the lock, with the sample.
  spare.clear();
  s.Points.clear();
}

size_t PooledEntriesForTest() {
  EntryPool& p = Pool();
  std::lock_guard<std::mutex> l(p.mu);
  return p.nodes.size();
}

bool Sample::Has(std::string_view name) const { return Points.find(name) != Points.end(); }

Specimen Sample::Get(std::string_view name) const {
  auto it = Points.find(name);
  return it == Points.end() ? Specimen{} : it->second;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [_, s] : Points) out.push_back({Host, s.Name, s.Value, s.Type, Timestamp, 0});
  return out;
}

bool Sample::Equal(const Sample& other) const {
  if (Points.size() != other.Points.size()) return false;
  for (const auto& [k, s] : Points) {
    auto it = other.Points.find(k);
    if (it == other.Points.end()) return false;
    const Specimen& o = it->second;
    if (s.Name != o.Name || s.Type != o.Type || !(s.Value == o.Value)) return false;
  }
  return true;
}

bool MatchMetricName(std::string_view pattern, std::string_view name, std::string* captured) {
  size_t i = 0, j = 0;
  std::string_view capture;
  // The walk stops as soon as either text is used up, so a trailing '%' never
  // matches an empty last component.
  while (i < pattern.size() && j < name.size()) {
    if (pattern[i] == '%') {
      size_t end = name.find('.', j);
      if (end == std::string_view::npos) end = name.size();
      capture = name.substr(j, end - j);
      j = end;
      ++i;
      continue;
    }
    if (pattern[i] != name[j]) return false;
    ++i;
    ++j;
  }
  if (i != pattern.size() || j != name.size()) return false;
  if (captured) *captured = std::string(capture);
  return true;
}

std::vector<SpecimenMatch> Sample::GetMatches(std::string_view pattern) const {
  std::vector<SpecimenMatch> out;
  std::string captured;
  for (const auto& [name, s] : Points) {
    if (MatchMetricName(pattern, name, &captured)) out.push_back({s, captured});
  }
  return out;
}

namespace {

std::string Scrub(std::string_view s, bool keep_dot) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '?' || (keep_dot && ch == '.')) {
      out += ch;
    } else if (ch >= 'A' && ch <= 'Z') {
      out += static_cast<char>(ch - 'A' + 'a');
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  return out;
}

}  // namespace

std::string ScrubMetricNameComponent(std::string_view s) { return Scrub(s, false); }

std::string ScrubMetricName(std::string_view s) { return Scrub(s, true); }

std::string DigestNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_digits = false;
  for (char ch : s) {
    bool digit = ch >= '0' && ch <= '9';
    if (digit) {
      if (!in_digits) out += '?';
    } else {
      out += ch;
    }
    in_digits = digit;
  }
  return out;
}

}  // namespace zq::core::telemetry
