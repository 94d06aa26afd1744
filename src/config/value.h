// Option values: the kinds an option of the registry can hold.
//
// Every kind parses a text into its variable (`Set`) and gives the current
// value's text form (`String`). A text that a kind rejects leaves the
// variable as it was. Error texts are the kind's own, short, and composed by
// the caller: "parse error", "value out of range", "value not allowed",
// "empty list", "invalid bundle value x".
//
//   int64_t slots = 7500;
//   IntValue<int64_t> v(&slots);   // v.Set("0x10") -> slots == 16
//
//   StringChoose mode = NewStringChoose("auto", {"false", "true"});
//   StringSlice tags({"uuid"});    // Set("a,,b") -> {"a", "b"}
//
// The bound variables belong to the code that declares the option; values
// only point at them. Not thread-safe: options are set on the start-up thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/errors.h"
#include "base/text.h"

namespace zq::config {

inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kRangeError = "value out of range";

class Value {
 public:
  virtual ~Value() = default;
  virtual base::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean option may stand without "=value" on the command line.
  virtual bool IsBoolFlag() const { return false; }
};

// The registry's error for a number parse failure of base/text.
base::Error NumberError(const base::Error& err);

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

// Signed integers (and enumerations over them): optional sign, then decimal,
// 0x hexadecimal, 0o or leading-0 octal, or 0b binary digits; '_' may
// separate digits. The range is the variable's.
template <class T>
class IntValue : public Value {
 public:
  explicit IntValue(T* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    auto r = base::ParseInt(text, 0, static_cast<int>(sizeof(T) * 8));
    if (!r.ok()) return NumberError(r.error());
    *p_ = static_cast<T>(*r);
    return {};
  }
  std::string String() const override { return std::to_string(static_cast<int64_t>(*p_)); }

 private:
  T* p_;
};

// Unsigned integers: as IntValue, without a sign.
template <class T>
class UintValue : public Value {
 public:
  explicit UintValue(T* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    auto r = base::ParseUint(text, 0, static_cast<int>(sizeof(T) * 8));
    if (!r.ok()) return NumberError(r.error());
    *p_ = static_cast<T>(*r);
    return {};
  }
  std::string String() const override { return std::to_string(static_cast<uint64_t>(*p_)); }

 private:
  T* p_;
};

// 64-bit floats; the text form is the shortest 'g' form (360, 1e+06, 1e-05).
class FloatValue : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override { return base::FormatFloat(*p_, 'g', -1); }

 private:
  double* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

// Durations written like 300ms, 1.5h, 2h45m; shown like 1m30s.
class DurationValue : public Value {
 public:
  explicit DurationValue(base::Duration* p) : p_(p) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override { return base::FormatDuration(*p_); }

 private:
  base::Duration* p_;
};

// A value object of the program's own with `Set(text) -> Error` and
// `String()`, held by reference.
template <class T>
class ValueRef : public Value {
 public:
  explicit ValueRef(T* p) : p_(p) {}
  base::Error Set(std::string_view text) override { return p_->Set(text); }
  std::string String() const override { return std::string(p_->String()); }

 private:
  T* p_;
};

// A text restricted to listed choices, each carrying an integer (a code or a
// bit mask the declaring code reads back through `Int`).
class StringChoose : public Value {
 public:
  StringChoose() = default;
  base::Error Set(std::string_view text) override;
  std::string String() const override { return choice_; }

  bool Is(std::string_view text) const { return choice_ == text; }
  int64_t Int() const;
  const std::map<std::string, int64_t>& options() const { return options_; }

 private:
  friend StringChoose NewStringChoose(std::string_view, const std::vector<std::string>&);
  friend StringChoose NewStringChooseMap(std::string_view, const std::map<std::string, int64_t>&);
  std::map<std::string, int64_t> options_;
  std::string choice_;
};

// Every listed text and the default are allowed, each mapping to 0.
StringChoose NewStringChoose(std::string_view def, const std::vector<std::string>& allowed);
// The map's keys are the allowed texts. A default that is not a key is a
// programming error: "Invalid StringChoose map default option [<default>]".
StringChoose NewStringChooseMap(std::string_view def, const std::map<std::string, int64_t>& options);

// A comma-separated list: split at every ',', empty pieces dropped, blanks
// kept. A text with no item is refused with "empty list".
class StringSlice : public Value {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override { return base::Join(items_, ","); }

  const std::vector<std::string>& items() const { return items_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::string> items_;
};

// A preset: each preset value stands for a list of other options' values,
// each entry "name=value" (split at the first '=') or "name" alone (true).
class Bundle : public Value {
 public:
  Bundle() = default;
  explicit Bundle(std::map<std::string, std::vector<std::string>> presets) : presets_(std::move(presets)) {}
  // Selects a preset; anything else is "invalid bundle value <text>".
  base::Error Set(std::string_view text) override;
  std::string String() const override { return selected_; }

  const std::string& selected() const { return selected_; }
  bool Valid(std::string_view text) const { return presets_.count(std::string(text)) > 0; }
  // Option name -> value text of the selected preset; empty when none.
  std::map<std::string, std::string> Expansion() const;

 private:
  std::map<std::string, std::vector<std::string>> presets_;
  std::string selected_;
};

}  // namespace zq::config
