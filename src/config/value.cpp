/*
 * Turns option text into typed values and reports text that does not fit. Each Set checks or
 * parses the whole text before it stores anything, so a rejected value leaves the earlier one in
 * place. A bundle stores just the name of its preset; Expansion turns that into option names and
 * texts, which the caller has to apply.
 */
#include "config/value.h"

namespace zq::config {

// Reduces a number parser's error to one of two fixed texts: out of range, or a parse error for
// everything else.
base::Error NumberError(const base::Error& err) {
  return base::Error(std::string(err.code() == base::kErrRange ? kRangeError : kParseError));
}

base::Error BoolValue::Set(std::string_view text) {
  // Only these spellings count, so "tRUE", "yes" and the empty text are parse errors.
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    *p_ = true;
  } else if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    *p_ = false;
  } else {
    return base::Error(std::string(kParseError));
  }
  return {};
}

base::Error FloatValue::Set(std::string_view text) {
  auto r = base::ParseFloat(text);
  if (!r.ok()) return NumberError(r.error());
  *p_ = *r;
  return {};
}

base::Error DurationValue::Set(std::string_view text) {
  auto r = base::ParseDuration(text);
  if (!r.ok()) return base::Error(std::string(kParseError));
  *p_ = *r;
  return {};
}

base::Error StringChoose::Set(std::string_view text) {
  if (options_.count(std::string(text)) == 0) return base::Error("value not allowed");
  choice_ = std::string(text);
  return {};
}

// Yields 0 when the choice is not among the options, and also for choices made by NewStringChoose,
// which maps each one to 0.
int64_t StringChoose::Int() const {
  auto it = options_.find(choice_);
  return it == options_.end() ? 0 : it->second;
}

StringChoose NewStringChoose(std::string_view def, const std::vector<std::string>& allowed) {
  StringChoose c;
  for (const auto& a : allowed) c.options_[a] = 0;
  // The default is added even if `allowed` lacks it, so "auto" with {"false", "true"} accepts
  // three texts.
  c.options_[std::string(def)] = 0;
  c.choice_ = std::string(def);
  return c;
}

StringChoose NewStringChooseMap(std::string_view def, const std::map<std::string, int64_t>& options) {
  if (options.count(std::string(def)) == 0) {
    base::Fail("Invalid StringChoose map default option [" + std::string(def) + "]");
  }
  StringChoose c;
  c.options_ = options;
  c.choice_ = std::string(def);
  return c;
}

// Replaces the whole list rather than adding to it. Empty pieces are dropped, so "a,,b" gives two
// items, while ",," leaves none and is an error.
base::Error StringSlice::Set(std::string_view text) {
  std::vector<std::string> items;
  for (auto& piece : base::Split(text, ",")) {
    if (!piece.empty()) items.push_back(std::move(piece));
  }
  if (items.empty()) return base::Error("empty list");
  items_ = std::move(items);
  return {};
}

base::Error Bundle::Set(std::string_view text) {
  if (!Valid(text)) return base::Error("invalid bundle value " + std::string(text));
  selected_ = std::string(text);
  return {};
}

// An entry without '=' means true: "dry-run" gives dry-run=true. Others split at the first '=',
// and a name given twice keeps its last text. With no preset selected the map is empty.
std::map<std::string, std::string> Bundle::Expansion() const {
  std::map<std::string, std::string> out;
  if (selected_.empty()) return out;
  auto it = presets_.find(selected_);
  if (it == presets_.end()) return out;
  for (const auto& entry : it->second) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      out[entry] = "true";
    } else {
      out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return out;
}

}  // namespace zq::config
