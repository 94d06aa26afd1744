#include "core/telemetry/telemetry.h"

#include <algorithm>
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
};

EntryPool& Pool() {
  static auto* p = new EntryPool;  // never destroyed: samples may go away at exit
  return *p;
}

// A spare entry for a name not yet in the map (empty when the pool is dry).
PointMap::node_type TakeSpare(SpareEntries& spare) {
  if (spare.nodes.empty()) {
    EntryPool& p = Pool();
    std::lock_guard<std::mutex> l(p.mu);
    const size_t n = std::min(p.nodes.size(), kTakeAtOnce);
    if (n == 0) return {};
    spare.nodes.reserve(n);
    std::move(p.nodes.end() - static_cast<ptrdiff_t>(n), p.nodes.end(), std::back_inserter(spare.nodes));
    p.nodes.resize(p.nodes.size() - n);
  }
  PointMap::node_type node = std::move(spare.nodes.back());
  spare.nodes.pop_back();
  return node;
}

}  // namespace

void Sample::Add(Specimen s) {
  // One hashing of the name, whether the point is new or replaced.
  if (PointMap::node_type node = TakeSpare(Spare)) {
    node.key().assign(s.Name);
    auto put = Points.insert(std::move(node));
    put.position->second = std::move(s);
    if (!put.inserted) Spare.nodes.push_back(std::move(put.node));
    return;
  }
  auto [it, inserted] = Points.try_emplace(s.Name);
  it->second = std::move(s);
}

void Sample::Add(std::string_view name, double value, uint8_t type) {
  if (PointMap::node_type node = TakeSpare(Spare)) {
    node.key().assign(name);
    auto put = Points.insert(std::move(node));
    Specimen& p = put.position->second;
    if (put.inserted) p.Name.assign(name);
    p.Value = value;
    p.Type = type;
    if (!put.inserted) Spare.nodes.push_back(std::move(put.node));
    return;
  }
  auto [it, inserted] = Points.try_emplace(std::string(name));
  if (inserted) it->second.Name.assign(name);
  it->second.Value = value;
  it->second.Type = type;
}

void RecycleSample(Sample&& s) {
  std::vector<PointMap::node_type> nodes = std::move(s.Spare.nodes);
  s.Spare.nodes.clear();
  nodes.reserve(nodes.size() + s.Points.size());
  while (!s.Points.empty()) nodes.push_back(s.Points.extract(s.Points.begin()));
  EntryPool& p = Pool();
  {
    std::lock_guard<std::mutex> l(p.mu);
    const size_t room = kPoolBound - std::min(kPoolBound, p.nodes.size());
    const size_t n = std::min(room, nodes.size());
    if (p.nodes.capacity() == 0) p.nodes.reserve(kPoolBound);
    std::move(nodes.end() - static_cast<ptrdiff_t>(n), nodes.end(), std::back_inserter(p.nodes));
    nodes.resize(nodes.size() - n);
  }
  // What did not fit is freed here, outside the lock.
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
