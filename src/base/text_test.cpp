/*
 * Pins the exact text forms and parse results of the text helpers, so a changed rounding rule,
 * escape or error wording shows as a failed comparison. The larger tests walk a local table of
 * inputs and expected results, and most stream the input into the failure message so that the
 * failing row can be told apart. Parser tests look at the error as well as the value, since number
 * parsing leaves a defined value behind even when it fails. The tests share no state and can run
 * in any order.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace zq::base {
namespace {

using namespace std::chrono_literals;

// Below one second a single unit carries the fraction (1500us is "1.5ms"); from a minute up, the
// smaller units are written even when zero, hence "1h0m0s". The last row is the most negative
// count: its magnitude, 9223372036854775808, does not fit int64_t, so the formatter cannot simply
// negate the input and go on.
TEST(FormatDuration, WritesUnitsWithoutLeadingZeroUnits) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {80s, "1m20s"},
      {60s, "1m0s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {2us, "2\xC2\xB5s"},
      {999ns, "999ns"},
      {1h, "1h0m0s"},
      {90500ms, "1m30.5s"},
      {15s, "15s"},
      {-3s, "-3s"},
      {Duration(1), "1ns"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// "0" is the one row without a unit. Digits may be absent on either side of the point (".5s",
// "1.s"). The two non-ASCII rows are different characters that look alike, U+00B5 and U+03BC, and
// both have to mean microseconds. Units add up: "1h1m1s" is 3600 + 60 + 1 = 3661 seconds.
TEST(ParseDuration, AcceptsUnitsFractionsAndSign) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},      {"300ms", 300ms},  {"1.5h", 90min},          {"2h45m", 165min}, {"-1.5s", -1500ms},
      {"+5s", 5s},     {"1us", 1us},      {"1\xC2\xB5s", 1us},      {"1\xCE\xBCs", 1us}, {".5s", 500ms},
      {"1.s", 1s},     {"10ns", 10ns},    {"1h1m1s", 3661s},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // ASSERT leaves the test at once, so a row that fails to parse never reaches the value
    // comparison below.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(r.value(), c.want) << c.in;
  }
}

// Each row pins the whole message, including which of the three wordings applies. The last row is
// well formed but comes to about 3.6e22 ns, beyond the 9.2e18 an int64_t holds, and is reported as
// invalid, not as a separate range error.
TEST(ParseDuration, RejectsMalformedTexts) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    EXPECT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text(), c.err);
  }
}

// The rows sit on both sides of each switch: 123456 has decimal exponent 5 and stays positional
// while 1e6 does not, and 0.0001 has exponent -4 and stays while 1e-5 does not. Comparing strings
// also catches a lost sign on -0.0, which a numeric comparison would miss.
TEST(FormatFloat, ShortestGFormSwitchesToExponentOutsideMinus4To6) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {360, "360"},
      {1e6, "1e+06"},
      {1e-5, "1e-05"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.1, "0.1"},
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {2.5, "2.5"},
      {-7.25, "-7.25"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

// With an explicit precision, 'e' and 'f' keep trailing zeros ("1.000e+00") and 'g' drops them
// ("1"). For 'g' the precision counts significant digits and also sets the switch: 1234 has
// exponent 3, not below precision 3, so it becomes "1.23e+03".
TEST(FormatFloat, PositionalAndExponentForms) {
  struct Case {
    double v;
    char fmt;
    int prec;
    const char* want;
  } cases[] = {
      {1e21, 'f', -1, "1000000000000000000000"},
      {1e-7, 'f', -1, "0.0000001"},
      {-0.0, 'f', -1, "-0"},
      {123.456, 'f', 2, "123.46"},
      {0.125, 'f', 2, "0.12"},  // ties to even on the exact binary value
      {1, 'f', 0, "1"},
      {1234567, 'e', -1, "1.234567e+06"},
      {1234567, 'e', 2, "1.23e+06"},
      {1, 'e', 3, "1.000e+00"},
      {1234.0, 'g', 3, "1.23e+03"},
      {1.0, 'g', 3, "1"},
      {100000, 'g', -1, "100000"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.want) << c.v << c.fmt << c.prec;
}

// A code of 0 stands for success. A leading 0 selects octal, so "017" is 8 + 7 = 15 and "08" fails
// on its second digit. An underscore may stand between digits or right after a prefix, but not
// first, last or doubled. The final four rows step over each limit by one; the negative side
// reaches one further than the positive.
TEST(ParseInt, ReadsBasePrefixesAndUnderscores) {
  struct Case {
    const char* in;
    int64_t want;
    int code;
  } cases[] = {
      {"42", 42, 0},
      {"-42", -42, 0},
      {"+7", 7, 0},
      {"0x1F", 31, 0},
      {"0X1f", 31, 0},
      {"0o17", 15, 0},
      {"017", 15, 0},
      {"0b101", 5, 0},
      {"1_000", 1000, 0},
      {"0x_1F", 31, 0},
      {"0", 0, 0},
      {"1e3", 0, kErrSyntax},
      {"", 0, kErrSyntax},
      {"0x", 0, kErrSyntax},
      {"1__0", 0, kErrSyntax},
      {"_1", 0, kErrSyntax},
      {"1_", 0, kErrSyntax},
      {"08", 0, kErrSyntax},
      {"9223372036854775807", INT64_MAX, 0},
      {"-9223372036854775808", INT64_MIN, 0},
      {"9223372036854775808", INT64_MAX, kErrRange},
      {"-9223372036854775809", INT64_MIN, kErrRange},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in);
    // The value is read without asking for success first, because a range error must still deliver
    // the nearest limit and a syntax error 0.
    EXPECT_EQ(r.value(), c.want) << c.in;
    EXPECT_EQ(r.error().code(), c.code) << c.in;
  }
  EXPECT_EQ(ParseInt("1e3").error().text(), "strconv.ParseInt: parsing \"1e3\": invalid syntax");
  // Eight signed bits end at 127, so 300 is clamped there although it fits the return type.
  EXPECT_EQ(ParseInt("300", 10, 8).value(), 127);
  EXPECT_EQ(ParseInt("300", 10, 8).error().code(), kErrRange);
}

// A minus sign is a syntax error here, not a range error. The other two inputs are 2^64 - 1, the
// largest that fits, and 2^64.
TEST(ParseUint, RejectsSignAndClampsOnRange) {
  EXPECT_EQ(ParseUint("-1").error().code(), kErrSyntax);
  EXPECT_EQ(ParseUint("18446744073709551615").value(), UINT64_MAX);
  auto r = ParseUint("18446744073709551616");
  EXPECT_EQ(r.value(), UINT64_MAX);
  EXPECT_EQ(r.error().text(), "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
}

// Hexadecimal digits scale by a power of two: "0x1.8p1" is 1.5 * 2 = 3. The exponent is mandatory
// there, so "0x1" is refused. Underflow is accepted as 0 ("1e-400") while overflow is a range
// error. A sign may precede the infinity words but not nan.
TEST(ParseFloat, AcceptsDecimalHexAndSpecialWords) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"1.5", 1.5},        {"-2e3", -2000},   {".5", 0.5},      {"5.", 5},         {"1_000.5", 1000.5},
      {"0x1.8p1", 3},      {"0x1p-2", 0.25},  {"1e-400", 0},    {"+3", 3},         {"1E2", 100},
  };
  for (const auto& c : cases) {
    auto r = ParseFloat(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(r.value(), c.want) << c.in;
  }
  for (const char* in : {"inf", "+Inf", "INFINITY", "-infinity"}) {
    auto r = ParseFloat(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_TRUE(std::isinf(r.value())) << in;
  }
  // NaN is unequal to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
  for (const char* in : {"", "abc", "1e", "0x1", "1.2.3", "--1", "infin", "1 ", "+nan", "e5"}) {
    EXPECT_EQ(ParseFloat(in).error().code(), kErrSyntax) << in;
  }
  auto big = ParseFloat("1e400");
  EXPECT_EQ(big.error().code(), kErrRange);
  EXPECT_TRUE(std::isinf(big.value()));
}

// 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes down to ...992; ...995 is
// halfway too and goes up to ...996.
TEST(ParseFloat, IntegersRoundAsStrtodDoes) {
  // Integers past 2^53 round to the nearest double, ties to even, and a
  // negative zero keeps its sign.
  for (const char* in : {"0", "-0", "007", "12345", "-42", "9007199254740993", "9007199254740995",
                         "1234567890123456789", "9999999999999999999", "-9223372036854775809",
                         "18446744073709551615", "123456789012345678901"}) {
    auto r = ParseFloat(in);
    ASSERT_TRUE(r.ok()) << in;
    const double want = std::strtod(in, nullptr);
    // Bits are compared because == holds between 0 and -0 and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(r.value()), std::bit_cast<uint64_t>(want)) << in;
  }
}

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  struct Case {
    // A std::string, since one row contains a NUL byte; that row passes its length explicitly, or
    // the text would end before its first byte.
    std::string in;
    const char* want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"h\xC3\xA9", "\"h\xC3\xA9\""},
      {"\xC2\x85", "\"\\u0085\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

// Smallest type accepted through its String() member; MakeArg stores the result as converted text.
struct Named {
  std::string String() const { return "named"; }
};

// Covers each kind of operand MakeArg tells apart, and the texts that stand in for a missing,
// extra or mismatched operand.
TEST(Sprintf, VerbsOfTheSystemsMessages) {
  using namespace std::chrono_literals;
  EXPECT_EQ(Sprintf("%s=%d", "a", 5), "a=5");
  EXPECT_EQ(Sprintf("%v %v %v", 1.5, 1e6, true), "1.5 1e+06 true");
  EXPECT_EQ(Sprintf("%q", "x\"y"), "\"x\\\"y\"");
  EXPECT_EQ(Sprintf("%t", false), "false");
  EXPECT_EQ(Sprintf("%x", 255), "ff");
  EXPECT_EQ(Sprintf("%016x", uint64_t(0x900150983cd24fb0)), "900150983cd24fb0");
  EXPECT_EQ(Sprintf("%016x", 1), "0000000000000001");
  EXPECT_EQ(Sprintf("[%-27s]", "abc"), "[abc                        ]");
  EXPECT_EQ(Sprintf("[%30s]", "abc"), "[                           abc]");
  EXPECT_EQ(Sprintf("%.2f", 3.14159), "3.14");
  EXPECT_EQ(Sprintf("%v", 80s), "1m20s");
  EXPECT_EQ(Sprintf("%s", Named{}), "named");
  EXPECT_EQ(Sprintf("%v", Error("boom")), "boom");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  // The width includes the sign: one minus and four digits.
  EXPECT_EQ(Sprintf("%05d", -42), "-0042");
  EXPECT_EQ(Sprintf("%x", "hi"), "6869");
  EXPECT_EQ(Sprintf("%v", std::vector<uint8_t>{1, 2}), "[1 2]");
  // The two-byte character counts once, so two blanks fill the width of 4.
  EXPECT_EQ(Sprintf("%-4s|", "h\xC3\xA9"), "h\xC3\xA9  |");
  // MakeArg tests for null before it builds a string_view, which must not be made from a null
  // pointer.
  EXPECT_EQ(Sprintf("%v", static_cast<const char*>(nullptr)), "<nil>");
  // uint8_t is a different type from char and so prints as a number, whereas the plain char in the
  // next line is a text operand and mismatches %c.
  EXPECT_EQ(Sprintf("%v", uint8_t('g')), "103");
  EXPECT_EQ(Sprintf("%c", 'g'), "%!c(string=g)");
}

TEST(Sprint, PutsBlankOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  // An Error is not marked as a text even though it prints as one, so the blank appears.
  EXPECT_EQ(Sprint(1, Error("x")), "1 x");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
  EXPECT_EQ(JoinBlank("bad proxy:", "oops"), "bad proxy: oops");
  EXPECT_EQ(Sprintln(), "\n");
}

TEST(TextHelpers, SplitJoinTrimCase) {
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(TrimSpace("  x y \n"), "x y");
  EXPECT_EQ(ToLower("AbC"), "abc");
  EXPECT_EQ(ToUpper("AbC"), "ABC");
  EXPECT_EQ(ReplaceAll("a-b-c", "-", "+"), "a+b+c");
  // Three: the letter, the two-byte character and the stray byte.
  EXPECT_EQ(RuneCount("h\xC3\xA9\xff"), 3u);
}

TEST(QueryEscape, KeepsUnreservedBytesAndEncodesTheRest) {
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  // Escaping works on bytes, so the accented letter yields two escapes.
  EXPECT_EQ(QueryEscape("a b&c=d/\"é\""), "a+b%26c%3Dd%2F%22%C3%A9%22");
  EXPECT_EQ(QueryEscape(std::string("\0\xff", 2)), "%00%FF");
}

}  // namespace
}  // namespace zq::base
