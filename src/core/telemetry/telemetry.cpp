#include "core/telemetry/telemetry.h"

namespace zq::core::telemetry {

void Sample::Add(Specimen s) {
  // One hashing of the name, whether the point is new or replaced.
  auto [it, inserted] = Points.try_emplace(s.Name);
  it->second = std::move(s);
}

bool Sample::Has(std::string_view name) const { return Points.find(std::string(name)) != Points.end(); }

Specimen Sample::Get(std::string_view name) const {
  auto it = Points.find(std::string(name));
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
