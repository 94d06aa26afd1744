/*
 * Parses version texts into three bounded numbers and stores them as one normal text, from which
 * they are parsed again when versions are compared. The strict and the tolerant parser share
 * ParsePart and Normal, and Must and Set build on the strict one. Compare orders the zero-padded
 * texts instead of the numbers.
 */
#include "core/version/version.h"

#include "base/text.h"

namespace zq::core::version {

namespace {

// At most four digits, the default width of Padded. A longer number would not be padded to equal
// length, and Compare would order it wrongly.
constexpr int64_t kMaxNumber = 9999;

base::Error Invalid(std::string_view text) { return base::Error("invalid version string '" + std::string(text) + "'"); }

// One number of a version; false when it does not parse or is out of range.
bool ParsePart(std::string_view part, int64_t& out) {
  auto r = base::ParseInt(part, 10, 32);
  if (!r.ok() || r.value() < 0 || r.value() > kMaxNumber) return false;
  out = r.value();
  return true;
}

std::string Normal(const int64_t n[3]) { return base::Sprintf("%d.%d.%d", n[0], n[1], n[2]); }

}  // namespace

base::Result<Version> Version::New(std::string_view text) {
  auto parts = base::Split(text, ".");
  if (parts.size() != 3) return Invalid(text);
  int64_t n[3];
  for (int i = 0; i < 3; ++i) {
    if (!ParsePart(parts[static_cast<size_t>(i)], n[i])) return Invalid(text);
  }
  return Version(Normal(n));
}

base::Result<Version> Version::NewGeneric(std::string_view text) {
  size_t keep = 0;
  while (keep < text.size() && ((text[keep] >= '0' && text[keep] <= '9') || text[keep] == '.')) ++keep;
  std::string_view kept = text.substr(0, keep);
  auto parts = base::Split(kept, ".");
  int64_t n[3] = {0, 0, 0};
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) {
    // "5.7." fails here on its empty third part, while the empty fourth part of "5.7.30." is not
    // reached.
    if (parts[i].empty() || !ParsePart(parts[i], n[i])) return Invalid(kept);
  }
  return Version(Normal(n));
}

Version Version::Must(std::string_view text) {
  auto r = New(text);
  if (!r.ok()) base::Fail(r.error().text());
  return r.value();
}

base::Error Version::Set(std::string_view text) {
  auto r = New(text);
  if (!r.ok()) return r.error();
  *this = r.value();
  return {};
}

std::string Version::Padded(int width) const {
  if (width < 1) width = 4;
  auto parts = base::Split(value_, ".");
  bool good = true;
  std::string out;
  for (size_t i = 0; i < 3; ++i) {
    int64_t n = 0;
    // From the first part that does not parse on, every number counts as 0.
    if (good && (i >= parts.size() || !ParsePart(parts[i], n))) good = false;
    if (!good) n = 0;
    if (i) out += '.';
    std::string digits = std::to_string(n);
    if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
    out += digits;
  }
  return out;
}

int Version::Compare(const Version& a, const Version& b) {
  // With equal widths, text order is number order: 0009.0009.0009 sorts before 0010.0000.0000,
  // although "9" sorts after "1".
  int c = a.Padded().compare(b.Padded());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace zq::core::version
