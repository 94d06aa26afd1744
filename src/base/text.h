// The system's text forms, written once.
//
// Formatting follows the verbs every message of the system is written with:
//
//   base::Sprintf("%s took %v (%d rows, %.2f%%)", name, base::Duration(1500ms), 7, 12.5)
//     -> "q took 1.5s (7 rows, 12.50%)"
//   base::Sprint("a", 1, 2, "b")    -> "a1 2b"   (blank only between two non-texts)
//   base::Sprintln("a", 1, "b")     -> "a 1 b\n"
//
// Verbs: %v (default form), %s, %d, %q (double-quoted with backslash escapes),
// %t, %x/%X (hex of integers or of bytes), %o, %b, %c, %e, %f, %g, %%, with
// flags '-', '+', '0', '#', width and precision ("%-27s", "%30s", "%016x",
// "%.2f"). Width counts UTF-8 code points. Mismatches produce "%!d(MISSING)"
// or "%!(EXTRA ...)" rather than failing.
//
// Default forms: texts as they are; integers in decimal; floats in the
// shortest 'g' form (360, 1e+06, 1e-05); booleans true/false; `Duration` as
// 1m20s; `Error` as its text ("<nil>" on success); a value with a `String()`
// member as its result; containers as "[a b]" and "map[k:v]"; null pointers
// and empty optionals as "<nil>".
//
// Everything here is pure and safe from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/errors.h"

namespace zq::base {

// A signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// ---- Durations -------------------------------------------------------------

// "1m20s", "1m0s", "1.5s", "0s", "250ms", "1.5ms", "2µs", "1h0m0s", "-3s".
std::string FormatDuration(Duration d);
// Optional sign, then "0" or a sequence of decimal numbers with optional
// fraction, each with a unit of ns, us (µs, μs), ms, s, m, h: "300ms", "1.5h",
// "2h45m". Errors are "time: invalid duration \"x\"" and the like.
Result<Duration> ParseDuration(std::string_view text);

// ---- Numbers ---------------------------------------------------------------

// Codes of the number parse errors.
inline constexpr int kErrSyntax = 1;  // the text is not a number
inline constexpr int kErrRange = 2;   // the number does not fit

// Integer parse. Base 0 reads the prefix: 0x/0X hex, 0o/0O or a leading 0
// octal, 0b/0B binary, else decimal; '_' may then separate digits. `bits` is
// the size of the target (8..64). On a range error the value is the nearest
// limit; on a syntax error it is 0. Error texts:
// "strconv.ParseInt: parsing \"x\": invalid syntax" / "... value out of range".
Result<int64_t> ParseInt(std::string_view text, int base = 0, int bits = 64);
Result<uint64_t> ParseUint(std::string_view text, int base = 0, int bits = 64);

// Float parse: decimal with optional fraction and exponent, hexadecimal floats
// (0x1.8p3), and inf, infinity, nan in any case, with optional sign; '_'
// between digits. Overflow is a range error with +/-infinity as the value.
Result<double> ParseFloat(std::string_view text);

// Float text forms. `fmt` is 'e', 'E', 'f', 'g' or 'G'; `prec` -1 means the
// fewest digits that read back to the same value. 'g' with -1 uses the
// exponent form when the decimal exponent is below -4 or at least 6 (the
// default form). NaN is "NaN", infinities "+Inf" and "-Inf", minus zero "-0".
std::string FormatFloat(double v, char fmt = 'g', int prec = -1);

// ---- Texts -----------------------------------------------------------------

// Double-quoted, with \a \b \f \n \r \t \v \\ \" escapes, \xNN for other
// control bytes and bytes that are not UTF-8, \uNNNN for unprintable
// characters; printable UTF-8 is kept.
std::string Quote(std::string_view text);

// Decodes the UTF-8 character at s[i] into cp and returns its width; an
// invalid or truncated sequence gives width 1 and cp -1.
int DecodeRune(std::string_view s, size_t i, int32_t& cp);

// Number of UTF-8 code points (an invalid byte counts as one).
size_t RuneCount(std::string_view text);

std::string ToLower(std::string_view text);  // ASCII only
std::string ToUpper(std::string_view text);  // ASCII only
std::string_view TrimSpace(std::string_view text);
// Splits at every occurrence of `sep` (non-empty); "" gives one empty piece.
std::vector<std::string> Split(std::string_view text, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// ---- Formatting ------------------------------------------------------------

namespace detail {

struct Arg {
  enum Kind : uint8_t { kText, kInt, kUint, kFloat, kBool, kDuration, kPointer, kBytes, kOther, kNil };
  Kind kind = kNil;
  bool is_text = false;  // a text operand, for Sprint's blank rule
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  const void* p = nullptr;
  std::string_view s;  // text or bytes owned by the caller
  std::string owned;   // converted values (kOther, char)
  bool use_owned = false;
  std::string_view str() const { return use_owned ? std::string_view(owned) : s; }
};

template <class T>
concept HasStringMember = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Sequence = requires(const T& v) {
  v.begin();
  v.end();
  typename T::value_type;
} && !std::is_convertible_v<T, std::string_view>;

template <class T>
concept Mapping = Sequence<T> && requires { typename T::key_type; typename T::mapped_type; };

std::string FormatValueDefault(const Arg& a);
std::string FormatArgs(std::string_view format, std::span<const Arg> args);
std::string SprintArgs(std::span<const Arg> args, bool blanks_always);

template <class T>
Arg MakeArg(const T& v);

template <class T>
std::string DefaultText(const T& v) {
  return FormatValueDefault(MakeArg(v));
}

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Error>) {
    a.kind = Arg::kOther;
    a.use_owned = true;
    a.owned = v.String();
  } else if constexpr (HasStringMember<U>) {
    a.kind = Arg::kOther;
    a.use_owned = true;
    a.owned = v.String();
  } else if constexpr (std::is_same_v<U, bool>) {
    a.kind = Arg::kBool;
    a.i = v ? 1 : 0;
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = Arg::kText;
    a.is_text = true;
    a.use_owned = true;
    a.owned = std::string(1, v);
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = Arg::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Arg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Arg::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Arg::kFloat;
    a.f = static_cast<double>(v);
  } else if constexpr (IsDuration<U>::value) {
    a.kind = Arg::kDuration;
    a.i = std::chrono::duration_cast<Duration>(v).count();
  } else if constexpr (std::is_convertible_v<U, std::string_view>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) {
        a.kind = Arg::kNil;
        return a;
      }
    }
    a.kind = Arg::kText;
    a.is_text = true;
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.kind = Arg::kNil;
  } else if constexpr (IsOptional<U>::value) {
    if (!v) {
      a.kind = Arg::kNil;
    } else {
      a = MakeArg(*v);
    }
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) {
      a.kind = Arg::kNil;
    } else {
      a.kind = Arg::kPointer;
      a.p = static_cast<const void*>(v);
    }
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>> || std::is_same_v<U, std::span<const uint8_t>>) {
    a.kind = Arg::kBytes;
    a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (Mapping<U>) {
    // Keys in ascending order of their text form, as "map[k:v k2:v2]".
    std::map<std::string, std::string> sorted;
    for (const auto& [k, val] : v) sorted.emplace(DefaultText(k), DefaultText(val));
    a.kind = Arg::kOther;
    a.use_owned = true;
    a.owned = "map[";
    bool first = true;
    for (const auto& [k, val] : sorted) {
      if (!first) a.owned += ' ';
      first = false;
      a.owned += k;
      a.owned += ':';
      a.owned += val;
    }
    a.owned += ']';
  } else if constexpr (Sequence<U>) {
    a.kind = Arg::kOther;
    a.use_owned = true;
    a.owned = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) a.owned += ' ';
      first = false;
      a.owned += DefaultText(e);
    }
    a.owned += ']';
  } else {
    static_assert(sizeof(U) == 0, "type has no text form: give it a String() member");
  }
  return a;
}

}  // namespace detail

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::FormatArgs(format, {});
  } else {
    detail::Arg a[] = {detail::MakeArg(args)...};
    return detail::FormatArgs(format, a);
  }
}

// Operands in their default form; a blank between two adjacent operands when
// neither is a text.
template <class... Args>
std::string Sprint(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string();
  } else {
    detail::Arg a[] = {detail::MakeArg(args)...};
    return detail::SprintArgs(a, false);
  }
}

// Operands in their default form separated by single blanks, then a newline.
template <class... Args>
std::string Sprintln(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string("\n");
  } else {
    detail::Arg a[] = {detail::MakeArg(args)...};
    return detail::SprintArgs(a, true) + "\n";
  }
}

// Operands in their default form separated by single blanks, no newline: the
// join used wherever a message is built from several values.
template <class... Args>
std::string JoinBlank(const Args&... args) {
  std::string s = Sprintln(args...);
  s.pop_back();
  return s;
}

// The default text form of one value (%v).
template <class T>
std::string ToText(const T& v) {
  return detail::DefaultText(v);
}

// An error whose text is built with Sprintf.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error(Sprintf(format, args...));
}

// The text as a URL query or form value: letters, digits and "-_.~" as they
// are, a blank as '+', every other byte as '%' and two capital hex digits.
std::string QueryEscape(std::string_view text);

}  // namespace zq::base
