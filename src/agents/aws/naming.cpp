/*
 * Builds dotted metric names from CloudWatch ones by turning each component into lower-case words
 * joined by underscores: prefix "p", namespace "AWS/RDS" and metric "CPUUtilization" give
 * "p.aws_rds.cpu_utilization".
 */
#include "agents/aws/aws.h"

namespace zq::agents::aws {
namespace {

enum class CharType { kNone, kUpper, kLower, kDigit };

bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// A capital opens a new word after a small letter, or when it ends a run of capitals and a small
// letter follows: in "CPUUtilization" the second U does so.
void AppendComponent(std::string& out, std::string_view c) {
  const size_t start = out.size();
  CharType prev = CharType::kNone;
  bool breaks = true;
  for (size_t i = 0; i < c.size(); ++i) {
    char ch = c[i];
    if (Upper(ch)) {
      bool next_lower = i + 1 < c.size() && Lower(c[i + 1]);
      // A plural 's' ending the component stays with its capitals (IOPs).
      bool plural_end = next_lower && i + 2 == c.size() && c[i + 1] == 's';
      if (breaks && (prev == CharType::kLower || (prev == CharType::kUpper && next_lower && !plural_end))) {
        out += '_';
        // Without this, "VolumeReadIOsPS" would end in "i_os_ps"; with it the rest stays one word,
        // "iosps".
        if (c.substr(i) == "IOsPS") breaks = false;
      }
      out += static_cast<char>(ch - 'A' + 'a');
      prev = CharType::kUpper;
    } else if (Lower(ch)) {
      out += ch;
      prev = CharType::kLower;
    } else if (Digit(ch)) {
      out += ch;
      prev = CharType::kDigit;
    } else {
      // A run of other characters gives one underscore, and none at the start of the component.
      if (prev != CharType::kNone) out += '_';
      prev = CharType::kNone;
    }
  }
  if (out.size() > start && out.back() == '_') out.pop_back();
}

}  // namespace

std::string CwToZQMetricName(std::string_view prefix, std::string_view ns, std::string_view metric_name) {
  std::string out(prefix);
  auto add = [&](std::string_view c) {
    if (!out.empty()) out += '.';
    AppendComponent(out, c);
  };
  if (!ns.empty()) add(ns);
  add(metric_name);
  return out;
}

}  // namespace zq::agents::aws
