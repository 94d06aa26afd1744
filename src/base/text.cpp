/*
 * Converts between text and values: durations, integers, floats, UTF-8 strings, and a printf-like
 * formatter over Arg values. The parsers check syntax and range by hand and report failure through
 * Result, where a number out of range comes back clamped together with its error. Formatting runs
 * from FormatArgs, which reads the format string, to FormatOne, which picks the text by argument
 * kind and verb, and then to Pad, which applies the width. Floats first become a Decimal (digits
 * plus point position) that FmtE or FmtF lays out, except for 'f' with an explicit precision.
 * DecodeRune underlies quoting, counting and truncating, so they agree on what one character is.
 * The only lasting state is the cached "C" locale used for parsing floats.
 */
#include "base/text.h"

#include <charconv>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

namespace zq::base {

// ---- Durations -------------------------------------------------------------

namespace {

// Writes the fraction of v / 10^prec (".12345") before `w`, leaving out
// trailing zeros and the point when the fraction is 0. Returns v / 10^prec.
uint64_t FmtFrac(std::string& out, uint64_t v, int prec) {
  // Digits come off the low end, so the text grows from right to left. With v = 1500 and prec = 3
  // the two zeros are skipped, 5 is kept, ".5" goes in front of the unit and 1 is returned.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Once a nonzero digit has been seen print stays true, so zeros further left, as in ".05", are
    // kept.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

// Prepends like FmtFrac, so callers must write the unit first, then the fraction, then the integer
// part.
void FmtInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude 2^63 has no positive
  // int64_t.
  uint64_t u = neg ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  constexpr uint64_t kSecond = 1000000000;
  // Below one second a single smaller unit is chosen so that the integer part is not 0: 1500000 ns
  // prints as "1.5ms", not "0.0015s".
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xC2\xB5s";  // U+00B5 micro sign
    } else {
      prec = 6;
      out = "ms";
    }
    u = FmtFrac(out, u, prec);
    FmtInt(out, u);
  } else {
    out = "s";
    u = FmtFrac(out, u, 9);
    FmtInt(out, u % 60);
    u /= 60;
    // Minutes appear only when there is at least one whole minute, but once hours are printed a
    // zero minute part stays: 3600 seconds give "1h0m0s".
    if (u > 0) {
      out.insert(0, "m");
      FmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        FmtInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

// Reads an optional sign, then one or more number-and-unit pairs that are added up, so "1h30m"
// gives 5400 seconds. Units may come in any order and may repeat. The sign covers the whole sum
// and is applied at the end.
Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&] { return Error("time: invalid duration " + Quote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already gone, so "+0" and "-0"
  // pass here too, while a lone sign falls to the empty check.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // 2^63 is the magnitude of the most negative int64_t. The steps below allow it because the sign
  // matters only at the end, where a positive result must stay one lower.
  constexpr uint64_t kLimit = uint64_t(1) << 63;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Testing before the multiplication keeps v * 10 within 64 bits; the second test then
      // catches values just past the limit.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Fraction digits that no longer fit are read and dropped, not treated as an error. f and
        // scale stop growing together, so their ratio stays right.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1.s" and ".5s" are accepted, but a point with no digit on either side is not.
    if (!pre && !post) return invalid();
    size_t k = 0;
    // The unit is everything up to the next digit or point. A sign in the middle therefore becomes
    // part of the unit: "1h-5m" fails with the unknown unit "h-".
    for (; k < s.size(); ++k) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Error("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    // Microseconds have three spellings: "us", and "s" after either U+00B5 (micro sign) or U+03BC
    // (Greek mu), which look alike but differ in bytes.
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000;
    else if (u == "m") unit = 60ull * 1000000000;
    else if (u == "h") unit = 3600ull * 1000000000;
    else return Error("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    // Dividing the limit by the unit tests the product without computing it, so the multiplication
    // below cannot wrap.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns to the 3.6e12 of the
      // integer part. The cast cuts toward zero, so "0.5ns" yields 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Unsigned negation turns a magnitude of 2^63 into the smallest int64_t, which is why negative
  // input skips the stricter check on the next line.
  if (neg) return Duration(static_cast<int64_t>(-d));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

// ---- Numbers ---------------------------------------------------------------

namespace {

// Folds only A to Z and ignores the locale, so bytes of multi-byte UTF-8 characters pass through
// unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Produces text such as: strconv.ParseInt: parsing "abc": invalid syntax. A code other than
// kErrSyntax reads as out of range, and the code itself travels in the Error.
Error NumError(const char* fn, std::string_view text, int code) {
  return Error(std::string("strconv.") + fn + ": parsing " + Quote(text) + ": " +
                   (code == kErrSyntax ? "invalid syntax" : "value out of range"),
               code);
}

// Whether underscores in s stand only between digits (or after a base prefix).
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' for the start, '0' for a digit or base
  // prefix, '_' for an underscore and '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1F" is accepted.
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore needs a digit directly before it, which rejects "_1" and "1__2". The checks
      // below reject one followed by a non-digit, as in "1_.5", or by the end of the text.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// With kErrRange, value holds the largest number of the requested width; with kErrSyntax it is 0.
struct UintParse {
  uint64_t value;
  int code;  // 0, kErrSyntax or kErrRange
};

// Takes unsigned digits only; a sign is a syntax error here, so ParseInt strips it first. Base 0
// means the prefix decides: "0x1F" is 31, "017" is octal 15 and "42" is decimal. Underscores are
// allowed in base 0 alone.
UintParse ParseUintRaw(std::string_view s, int base, int bits) {
  if (s.empty()) return {0, kErrSyntax};
  bool base0 = base == 0;
  // Keeps the text with its prefix, because UnderscoreOK must see the prefix to judge an
  // underscore right after it.
  std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // At least three characters are required, so a bare "0x" takes the octal branch and fails on
      // the 'x'.
      if (s.size() >= 3 && LowerAscii(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && LowerAscii(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && LowerAscii(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // A lone "0" leaves s empty here; the digit loop then does nothing and the result is 0.
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, kErrSyntax};
  }
  if (bits <= 0 || bits > 64) bits = 64;
  // Shifting a 64-bit value by 64 is undefined, so the full width needs its own case.
  uint64_t max_val = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << bits) - 1;
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 this is
  // 1844674407370955162.
  uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'z') {
      d = LowerAscii(c) - 'a' + 10;
    } else {
      return {0, kErrSyntax};
    }
    if (d >= base) return {0, kErrSyntax};
    if (n >= cutoff) return {max_val, kErrRange};
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // n1 < n detects wraparound of the addition; the other test enforces the narrower width. With
    // bits = 8, "256" reaches 250 + 6 = 256, above 255, and returns 255 with kErrRange.
    if (n1 < n || n1 > max_val) return {max_val, kErrRange};
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return {0, kErrSyntax};
  return {n, 0};
}

}  // namespace

// The Result carries the value along with the error, so after a range error the caller can still
// read the clamped maximum.
Result<uint64_t> ParseUint(std::string_view text, int base, int bits) {
  auto r = ParseUintRaw(text, base, bits);
  if (r.code) return Result<uint64_t>(r.value, NumError("ParseUint", text, r.code));
  return r.value;
}

// Parses the magnitude as unsigned and then applies the signed limits. With bits = 8, "-128" is
// accepted, "128" gives 127 with a range error and "-129" gives -128 with a range error. Error
// messages quote the whole text, sign included.
Result<int64_t> ParseInt(std::string_view text, int base, int bits) {
  if (text.empty()) return Result<int64_t>(0, NumError("ParseInt", text, kErrSyntax));
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto r = ParseUintRaw(s, base, bits);
  // Only syntax errors leave here. A range error goes on to the cutoff checks: at 64 bits it
  // carries 2^64 - 1, which exceeds cutoff for either sign.
  if (r.code == kErrSyntax) return Result<int64_t>(0, NumError("ParseInt", text, kErrSyntax));
  if (bits <= 0 || bits > 64) bits = 64;
  // The magnitude of the lowest value, 128 for 8 bits. Negative numbers may reach it, positive
  // ones must stay below.
  uint64_t cutoff = uint64_t(1) << (bits - 1);
  if (!neg && r.value >= cutoff) {
    return Result<int64_t>(static_cast<int64_t>(cutoff - 1), NumError("ParseInt", text, kErrRange));
  }
  if (neg && r.value > cutoff) {
    // Written as -(cutoff - 1) - 1 because cutoff itself, 2^63 at full width, does not fit in
    // int64_t.
    return Result<int64_t>(-static_cast<int64_t>(cutoff - 1) - 1, NumError("ParseInt", text, kErrRange));
  }
  int64_t n = neg ? static_cast<int64_t>(0 - r.value) : static_cast<int64_t>(r.value);
  return n;
}

namespace {

// Counts the leading characters that match. Only s is folded, so prefix must be given in lower
// case.
size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    if (LowerAscii(s[i]) != prefix[i]) return i;
  }
  return n;
}

// Checks the syntax of a decimal or hexadecimal float literal (without the
// special words) and returns it without underscores; empty when malformed.
bool ValidFloatSyntax(std::string_view s, std::string& clean) {
  // Walks over sign, base prefix, mantissa and exponent with a single index; the text is valid
  // only if that index ends exactly at the end.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  int base = 10;
  char exp_char = 'e';
  if (i + 2 <= s.size() && s[i] == '0' && LowerAscii(s[i + 1]) == 'x') {
    base = 16;
    exp_char = 'p';
    i += 2;
  }
  bool underscores = false, saw_dot = false, saw_digits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second point ends the mantissa. It is neither an exponent nor the end of the text, so
      // "1.2.3" is refused further down.
      if (saw_dot) break;
      saw_dot = true;
      continue;
    }
    if ((c >= '0' && c <= '9') || (base == 16 && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      saw_digits = true;
      continue;
    }
    break;
  }
  if (!saw_digits) return false;
  if (i < s.size() && LowerAscii(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return false;
    if (s[i] == '+' || s[i] == '-') ++i;
    // The exponent must start with a digit, so "1e", "1e+" and "1e_5" are refused.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (base == 16) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  // clean is written only from here on; after a false return it still holds what the caller passed
  // in.
  clean.clear();
  for (char c : s) {
    if (c != '_') clean += c;
  }
  return true;
}

// The static is initialised once, on first use, and kept for the rest of the program. Parsing with
// it makes '.' the decimal point whatever locale the process has set.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

}  // namespace

// Tries three routes in turn: plain integers, the special words, and then strtod_l for text that
// ValidFloatSyntax has accepted. The check comes first because strtod_l by itself would skip
// leading blanks and stop quietly at trailing text.
Result<double> ParseFloat(std::string_view text) {
  // The common case, a plain integer of at most 19 digits: its exact value
  // converted to double is the correctly rounded result strtod gives too.
  {
    const bool negative = !text.empty() && text[0] == '-';
    const std::string_view digits = text.substr(negative ? 1 : 0);
    // The largest 19-digit number is below 2^64, so n cannot wrap. Any other character ends the
    // loop early and leaves the text to the routes below.
    if (!digits.empty() && digits.size() <= 19) {
      uint64_t n = 0;
      size_t i = 0;
      for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) n = n * 10 + (digits[i] - '0');
      // The minus is applied after the conversion to double, so "-0" yields negative zero.
      if (i == digits.size()) return negative ? -static_cast<double>(n) : static_cast<double>(n);
    }
  }
  // The special words: [+-]inf, [+-]infinity, nan.
  {
    std::string_view s = text;
    double sign = 1;
    bool had_sign = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      sign = s[0] == '-' ? -1 : 1;
      had_sign = true;
      s.remove_prefix(1);
    }
    if (!s.empty() && LowerAscii(s[0]) == 'i') {
      size_t n = CommonPrefixIgnoreCase(s, "infinity");
      // Only the complete words count. "infin" matches 5 characters, is refused here and then
      // fails the syntax check.
      if ((n == 3 || n == 8) && n == s.size()) return sign * std::numeric_limits<double>::infinity();
    }
    // A signed "nan" is not accepted; it falls through and ends as a syntax error.
    if (!had_sign && !s.empty() && LowerAscii(s[0]) == 'n' && s.size() == 3 &&
        CommonPrefixIgnoreCase(s, "nan") == 3) {
      return std::numeric_limits<double>::quiet_NaN();
    }
  }
  std::string clean;
  if (!ValidFloatSyntax(text, clean)) return Result<double>(0.0, NumError("ParseFloat", text, kErrSyntax));
  // strtod_l sets errno on a range error but does not clear it on success, so an old value would
  // be mistaken for a new error.
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(clean.c_str(), &end, CLocale());
  if (end != clean.c_str() + clean.size()) return Result<double>(0.0, NumError("ParseFloat", text, kErrSyntax));
  // ERANGE can also be set for results too close to zero. Only infinity counts as an error:
  // "1e400" returns infinity with kErrRange, while a tiny number is returned as the small value or
  // zero it became.
  if (errno == ERANGE && std::isinf(v)) return Result<double>(v, NumError("ParseFloat", text, kErrRange));
  return v;
}

namespace {

// The decimal digits of a float: value = 0.digits × 10^dp.
struct Decimal {
  // Empty for zero; otherwise without trailing zeros.
  std::string digits;
  // May be negative: 0.00123 is "123" with dp = -2.
  int dp = 0;
};

// Parses to_chars' scientific output "d.ddde±XX" (sign already stripped).
Decimal FromScientific(std::string_view sci) {
  // "1.25e+02" becomes digits "125" with dp = 3, since 0.125 × 10^3 is 125.
  Decimal d;
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  for (char c : mant) {
    if (c != '.') d.digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  d.dp = exp + 1;
  // Trailing zeros carry no information.
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Zero gets a single form, no digits and dp = 0, which the layout functions test with
  // digits.empty().
  if (d.digits == "0") {
    d.digits.clear();
    d.dp = 0;
  }
  return d;
}

// Decimal digits of |v|: shortest when sig < 0, else rounded to sig digits.
Decimal DigitsOf(double v, int sig) {
  // The sign is dropped with fabs and passed separately by the callers. to_chars counts the digits
  // after the point, while sig counts all of them, hence sig - 1.
  char buf[64];
  std::to_chars_result r = sig < 0 ? std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific)
                                   : std::to_chars(buf, buf + sizeof buf, std::fabs(v),
                                                   std::chars_format::scientific, sig - 1);
  return FromScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Writes one digit, then prec digits after the point, filled with zeros where d runs out. "125"
// with dp = 3 and prec = 4 gives "1.2500e+02". Surplus digits are cut, not rounded, so rounding
// has to happen in DigitsOf.
std::string FmtE(bool neg, const Decimal& d, int prec, char fmt) {
  std::string out;
  if (neg) out += '-';
  char ch = d.digits.empty() ? '0' : d.digits[0];
  out += ch;
  if (prec > 0) {
    out += '.';
    size_t i = 1;
    size_t m = std::min(d.digits.size(), static_cast<size_t>(prec) + 1);
    if (i < m) {
      out.append(d.digits, i, m - i);
      i = m;
    }
    for (; i <= static_cast<size_t>(prec); ++i) out += '0';
  }
  out += fmt;
  int exp = d.dp - 1;
  // Zero has dp = 0, which would otherwise print as exponent -1.
  if (d.digits.empty()) exp = 0;
  char sign = '+';
  if (exp < 0) {
    sign = '-';
    exp = -exp;
  }
  out += sign;
  // The exponent has at least two digits. Three are enough, as doubles lie between about 1e-324
  // and 1e308.
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
  return out;
}

// Lays the digits out around the point, with zeros on either side where there are none. "5" with
// dp = 3 gives "500"; "123" with dp = -2 and prec = 5 gives "0.00123".
std::string FmtF(bool neg, const Decimal& d, int prec) {
  std::string out;
  if (neg) out += '-';
  int nd = static_cast<int>(d.digits.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.digits, 0, static_cast<size_t>(m));
    for (; m < d.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Index of the digit at the i-th decimal place. A negative index is a zero between the point
      // and the first digit; one past the end is a trailing zero.
      int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.digits[static_cast<size_t>(j)] : '0';
    }
  }
  return out;
}

}  // namespace

// A negative prec asks for the fewest digits that still read back as the same double. For 'e' and
// 'f' prec counts digits after the point, for 'g' significant digits.
std::string FormatFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit, unlike v < 0, also sees the minus of negative zero.
  bool neg = std::signbit(v);
  bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E': {
      // One digit stands before the point, so prec decimals need prec + 1 significant digits.
      Decimal d = DigitsOf(v, shortest ? -1 : prec + 1);
      return FmtE(neg, d, shortest ? std::max(static_cast<int>(d.digits.size()) - 1, 0) : prec, fmt);
    }
    case 'f': {
      if (shortest) {
        Decimal d = DigitsOf(v, -1);
        // Digits to the right of the point: 0.00123 has 3 digits and dp = -2, so 5 decimals. When
        // the digits end left of the point the count is raised to 0.
        return FmtF(neg, d, std::max(static_cast<int>(d.digits.size()) - d.dp, 0));
      }
      char buf[400];
      // Here the number of significant digits depends on the size of v, so to_chars rounds at the
      // wanted decimal directly instead of going through DigitsOf.
      auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed, prec);
      std::string out = neg ? "-" : "";
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return out;
    }
    case 'g':
    case 'G': {
      int p = prec;
      if (p == 0) p = 1;
      Decimal d = DigitsOf(v, shortest ? -1 : p);
      int nd = static_cast<int>(d.digits.size());
      if (shortest) p = nd;
      int eprec = p;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // Shortest output switches to exponent form at 10^6 whatever its digit count: 100000 stays
      // "100000", 1000000 becomes "1e+06".
      if (shortest) eprec = 6;
      int exp = d.dp - 1;
      if (d.digits.empty()) exp = 0;
      // On the small side 0.0001 (exponent -4) stays plain and 0.00001 becomes "1e-05". With an
      // explicit precision of 3, 1234 has exponent 3 and becomes "1.23e+03".
      if (exp < -4 || exp >= eprec) {
        if (p > nd) p = nd;
        return FmtE(neg, d, std::max(p - 1, 0), fmt == 'g' ? 'e' : 'E');
      }
      // Uses only the digits that exist, so no zeros are added after the point: 2.5 with precision
      // 4 has 2 digits and dp = 1, leaving one decimal.
      if (p > d.dp) p = nd;
      return FmtF(neg, d, std::max(p - d.dp, 0));
    }
    default:
      return std::string("%") + fmt;
  }
}

// ---- Texts -----------------------------------------------------------------

namespace {

// Decides whether QuoteWith copies a character or escapes it. It lists control, blank, invisible
// and private-use ranges, so a code point outside them, even an unassigned one, counts as
// printable.
bool IsPrintable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and the no-break space
  if (r == 0xAD || r == 0x61C || r == 0x180E) return false;
  // The gaps between these ranges matter: U+2010 to U+2027 holds dashes, curly quotes and the
  // ellipsis, which stay readable.
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  return true;
}

// Picks the length from the size of r and does not validate it, so the caller must pass a real
// code point. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, int32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Writes the high digit first and keeps leading zeros, so 10 with digits = 4 gives "000a".
void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kDigits[(v >> (4 * i)) & 15];
}

// Wraps s in quote and escapes what would be ambiguous or unprintable. Only the quote in use is
// escaped, so an apostrophe stays bare inside double quotes.
std::string QuoteWith(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (size_t i = 0; i < s.size();) {
    int32_t r;
    int w = DecodeRune(s, i, r);
    // A malformed byte is shown as \x and two hex digits. Advancing by just one byte lets decoding
    // pick up again at the next valid character.
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += static_cast<size_t>(w);
    if (r == quote || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintable(r)) {
      AppendUtf8(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(out, static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, static_cast<uint32_t>(r), 4);
        } else {
          out += "\\U";
          AppendHex(out, static_cast<uint32_t>(r), 8);
        }
    }
  }
  out += quote;
  return out;
}

}  // namespace

// Decodes the character at i, which must be below s.size(), and returns its width in bytes.
// Malformed or cut-off input gives cp = -1 and width 1, so a loop that adds the width moves
// forward in every case.
int DecodeRune(std::string_view s, size_t i, int32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t left = s.size() - i;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only encode ASCII in an overlong form.
  if (c >= 0xC2 && c <= 0xDF && left >= 2 && cont(i + 1)) {
    cp = (c & 0x1F) << 6 | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && left >= 3 && cont(i + 1) && cont(i + 2)) {
    int32_t v = (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    // Refuses overlong forms such as E0 80 80 and the surrogates D800 to DFFF. They fall through
    // to the malformed result at the end.
    if (v >= 0x800 && !(v >= 0xD800 && v <= 0xDFFF)) {
      cp = v;
      return 3;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    int32_t v = (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
    if (v >= 0x10000 && v <= 0x10FFFF) {
      cp = v;
      return 4;
    }
  }
  cp = -1;
  return 1;
}

std::string Quote(std::string_view text) { return QuoteWith(text, '"'); }

// Counts decoded characters, with each malformed byte as one; Pad uses this for widths.
size_t RuneCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    int32_t r;
    i += static_cast<size_t>(DecodeRune(text, i, r));
  }
  return n;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Strips ASCII white space only. The result points into the caller's buffer and is valid only as
// long as that buffer is.
std::string_view TrimSpace(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator is found at start without moving it, so the loop would not end.
  if (sep.empty()) Fail("Split: empty separator");
  size_t start = 0;
  while (true) {
    size_t p = text.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, p - start));
    start = p + sep.size();
  }
}

// Undoes Split with the same separator. An empty list gives an empty string.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Works left to right and does not search the inserted text again: replacing "aa" by "b" in "aaa"
// gives "ba".
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t p = text.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(text.substr(start, p - start));
    out.append(to);
    start = p + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// ---- Formatting ------------------------------------------------------------

namespace detail {

namespace {

// The parsed flags of one directive. Width and precision use -1 for "not given", which differs
// from 0; an untouched Spec means plain %v.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

const char* TypeName(const Arg& a) {
  switch (a.kind) {
    case Arg::kText: return "string";
    case Arg::kInt: return "int";
    case Arg::kUint: return "uint";
    case Arg::kFloat: return "float64";
    case Arg::kBool: return "bool";
    case Arg::kDuration: return "time.Duration";
    case Arg::kPointer: return "ptr";
    case Arg::kBytes: return "[]uint8";
    case Arg::kOther: return "value";
    case Arg::kNil: return "<nil>";
  }
  return "?";
}

// Prints the bytes as decimal numbers, so "hi" gives "[104 105]".
std::string BytesDefault(std::string_view s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(static_cast<unsigned char>(s[i]));
  }
  out += ']';
  return out;
}

std::string PointerText(const void* p) {
  std::string out = "0x";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<uintptr_t>(p), 16);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
  return out;
}

std::string HexOfBytes(std::string_view s, bool upper) {
  static constexpr char kLo[] = "0123456789abcdef";
  static constexpr char kUp[] = "0123456789ABCDEF";
  const char* digits = upper ? kUp : kLo;
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    // A plain char may be negative, and the shift would then give an index outside the table.
    auto c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// prec counts characters, not bytes, so a valid multi-byte character is not split. A negative prec
// means no limit.
std::string TruncateRunes(std::string_view s, int prec) {
  if (prec < 0) return std::string(s);
  size_t i = 0;
  for (int n = 0; n < prec && i < s.size(); ++n) {
    int32_t r;
    i += static_cast<size_t>(DecodeRune(s, i, r));
  }
  return std::string(s.substr(0, i));
}

// Integer body: digits in the base with precision as minimum digit count.
std::string IntBody(uint64_t mag, bool neg, const Spec& sp, int base, bool upper) {
  std::string digits;
  // Zero with an explicit precision of 0 prints no digits at all.
  if (!(mag == 0 && sp.prec == 0)) {
    char buf[72];
    auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
    digits.assign(buf, static_cast<size_t>(r.ptr - buf));
    if (upper) digits = ToUpper(digits);
  }
  // Precision counts digits alone; sign and prefix come on top.
  if (sp.prec > 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  }
  std::string prefix;
  // Octal gets its "0" only if precision padding has not already put one in front.
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    else if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    else if (base == 2) prefix = "0b";
  }
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  // Zero padding goes between sign/prefix and digits, unless a precision is given.
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > 0) {
    int len = static_cast<int>(sign.size() + prefix.size() + digits.size());
    if (len < sp.width) digits.insert(0, static_cast<size_t>(sp.width - len), '0');
  }
  return sign + prefix + digits;
}

// Fills body up to the width, counted in characters. Integer callers pass zero_ok = false because
// IntBody has already placed the zeros, and anything still missing must be blanks.
std::string Pad(std::string body, const Spec& sp, bool zero_ok) {
  if (sp.width < 0) return body;
  size_t n = RuneCount(body);
  if (n >= static_cast<size_t>(sp.width)) return body;
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) return body + std::string(fill, ' ');
  if (sp.zero && zero_ok) {
    // Zeros go behind a leading sign: "-1.5" at width 6 becomes "-001.5".
    size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    body.insert(at, fill, '0');
    return body;
  }
  return std::string(fill, ' ') + body;
}

// Reports a verb that does not suit the kind inside the output, for instance "%!d(string=hi)". It
// calls back into FormatOne with verb 'v', so each kind there must accept 'v' or the two would
// call each other without end.
std::string BadVerb(const Arg& a, char verb) {
  std::string out = "%!";
  out += verb;
  out += '(';
  if (a.kind == Arg::kNil) {
    out += "<nil>";
  } else {
    out += TypeName(a);
    out += '=';
    out += FormatValueDefault(a);
  }
  out += ')';
  return out;
}

// Chooses by kind first and verb second; an unsuitable verb ends in BadVerb.
std::string FormatOne(const Arg& a, const Spec& sp) {
  char v = sp.verb;
  switch (a.kind) {
    case Arg::kText:
    case Arg::kOther: {
      std::string_view s = a.str();
      switch (v) {
        case 'v':
        case 's': return Pad(TruncateRunes(s, sp.prec), sp, true);
        case 'q': return Pad(Quote(TruncateRunes(s, sp.prec)), sp, true);
        case 'x': return Pad(HexOfBytes(s, false), sp, true);
        case 'X': return Pad(HexOfBytes(s, true), sp, true);
        default: return BadVerb(a, v);
      }
    }
    case Arg::kBytes: {
      std::string_view s = a.str();
      switch (v) {
        case 'v': return Pad(BytesDefault(s), sp, true);
        case 's': return Pad(TruncateRunes(s, sp.prec), sp, true);
        case 'q': return Pad(Quote(s), sp, true);
        case 'x': return Pad(HexOfBytes(s, false), sp, true);
        case 'X': return Pad(HexOfBytes(s, true), sp, true);
        default: return BadVerb(a, v);
      }
    }
    case Arg::kInt:
    case Arg::kUint: {
      bool neg = a.kind == Arg::kInt && a.i < 0;
      // Subtracting from 0 as unsigned gives the right magnitude even for the smallest int64_t.
      uint64_t mag = a.kind == Arg::kUint ? a.u : (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i));
      switch (v) {
        case 'v':
        case 'd': return Pad(IntBody(mag, neg, sp, 10, false), sp, false);
        case 'x': return Pad(IntBody(mag, neg, sp, 16, false), sp, false);
        case 'X': return Pad(IntBody(mag, neg, sp, 16, true), sp, false);
        case 'o': return Pad(IntBody(mag, neg, sp, 8, false), sp, false);
        case 'b': return Pad(IntBody(mag, neg, sp, 2, false), sp, false);
        case 'c': {
          std::string out;
          AppendUtf8(out, static_cast<int32_t>(mag));
          return Pad(out, sp, false);
        }
        case 'q': {
          std::string out;
          AppendUtf8(out, static_cast<int32_t>(mag));
          return Pad(QuoteWith(out, '\''), sp, false);
        }
        default: return BadVerb(a, v);
      }
    }
    case Arg::kFloat: {
      char f = v;
      if (f == 'v') f = 'g';
      if (f == 'F') f = 'f';
      if (f != 'e' && f != 'E' && f != 'f' && f != 'g' && f != 'G') return BadVerb(a, v);
      int prec = sp.prec;
      // 'e' and 'f' default to 6 decimals; 'g', and so 'v', keeps -1 and prints the shortest form.
      if (prec < 0 && (f == 'e' || f == 'E' || f == 'f')) prec = 6;
      std::string body = FormatFloat(a.f, f, prec);
      // FormatFloat already puts a plus on positive infinity, so the first character is tested to
      // avoid a second one.
      if (sp.plus && body[0] != '-' && body[0] != '+') body.insert(0, "+");
      else if (sp.space && body[0] != '-' && body[0] != '+') body.insert(0, " ");
      else if (!sp.plus && body == "+Inf") body = "+Inf";
      // Infinity and NaN are padded with blanks, as zeros in front of a word would make no sense.
      bool finite = std::isfinite(a.f);
      return Pad(body, sp, finite);
    }
    case Arg::kBool:
      if (v == 'v' || v == 't') return Pad(a.i ? "true" : "false", sp, false);
      return BadVerb(a, v);
    case Arg::kDuration:
      switch (v) {
        case 'v':
        case 's': return Pad(FormatDuration(Duration(a.i)), sp, false);
        case 'q': return Pad(Quote(FormatDuration(Duration(a.i))), sp, false);
        // Prints the bare count of nanoseconds instead of the "1h1m1.5s" form.
        case 'd': {
          bool neg = a.i < 0;
          uint64_t mag = neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i);
          return Pad(IntBody(mag, neg, sp, 10, false), sp, false);
        }
        default: return BadVerb(a, v);
      }
    case Arg::kPointer:
      if (v == 'v' || v == 'p') return Pad(PointerText(a.p), sp, false);
      return BadVerb(a, v);
    case Arg::kNil:
      if (v == 'v' || v == 's') return Pad("<nil>", sp, false);
      return BadVerb(a, v);
  }
  return BadVerb(a, v);
}

}  // namespace

std::string FormatValueDefault(const Arg& a) {
  Spec sp;
  return FormatOne(a, sp);
}

// Copies literal text and replaces each directive, read in the order flags, width, precision,
// verb, with the next argument. Mismatches do not fail but show in the output: "%d %d" with the
// single integer 1 gives "1 %!d(MISSING)".
std::string FormatArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t p = format.find('%', i);
    if (p == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, p - i));
    i = p + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < format.size(); ++i) {
      char c = format[i];
      // A zero after a minus is ignored here. For the order "0-" both flags stay set, and Pad and
      // IntBody let minus win.
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == '0') sp.zero = !sp.minus;
      else if (c == ' ') sp.space = true;
      else break;
    }
    // Leaves target alone when there is no digit, so an absent width stays -1.
    auto read_num = [&](int& target) {
      int n = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = n * 10 + (format[i] - '0');
        // The cap keeps n from overflowing on long digit runs and bounds the padding.
        if (n > 1000000) n = 1000000;
        any = true;
        ++i;
      }
      if (any) target = n;
      return any;
    };
    read_num(sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.f" prints no decimals.
      if (!read_num(sp.prec)) sp.prec = 0;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    // A percent sign takes no argument, even with flags or a width before it.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    out += FormatOne(args[argi++], sp);
  }
  // Leftover arguments are listed at the end, for example "%!(EXTRA int=3)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]);
      out += '=';
      out += FormatValueDefault(args[k]);
    }
    out += ')';
  }
  return out;
}

// Joins the arguments in their default form. Unless blanks_always is set, a blank goes only
// between two neighbours that both lack is_text: 1, 2 and a text "a" give "1 2a".
std::string SprintArgs(std::span<const Arg> args, bool blanks_always) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0 && (blanks_always || (!args[k - 1].is_text && !args[k].is_text))) out += ' ';
    out += FormatValueDefault(args[k]);
  }
  return out;
}

}  // namespace detail

// Keeps letters, digits and - _ . ~, turns a blank into '+' and writes other bytes as a percent
// sign with two upper-case hex digits. "a b&c" gives "a+b%26c"; a multi-byte character is escaped
// byte by byte.
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace zq::base
