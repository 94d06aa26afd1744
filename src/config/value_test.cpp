#include "config/value.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zq::config {
namespace {

using namespace std::chrono_literals;

// One Set on a value that held `start`: the error ("" for none) and the
// text form afterwards.
struct Case {
  std::string input;
  std::string error;
  std::string after;
};

template <class V, class T>
void Check(T start, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    T var = start;
    V v(&var);
    base::Error err = v.Set(c.input);
    EXPECT_EQ(err.ok() ? "" : err.text(), c.error) << "input " << c.input;
    EXPECT_EQ(v.String(), c.after) << "input " << c.input;
  }
}

TEST(Values, BooleanAcceptsOnlyTheListedSpellings) {
  Check<BoolValue>(true, {{"1", "", "true"},
                          {"t", "", "true"},
                          {"T", "", "true"},
                          {"TRUE", "", "true"},
                          {"True", "", "true"},
                          {"0", "", "false"},
                          {"f", "", "false"},
                          {"F", "", "false"},
                          {"FALSE", "", "false"},
                          {"false", "", "false"},
                          {"False", "", "false"},
                          // A rejected text leaves the value as it was.
                          {"TrUe", "parse error", "true"},
                          {"yes", "parse error", "true"},
                          {"", "parse error", "true"}});
  Check<BoolValue>(false, {{"no", "parse error", "false"}});
}

TEST(Values, SignedIntegersReadTheirBaseAndKeepOldValueOnError) {
  Check<IntValue<int64_t>>(int64_t{7}, {{"0x1F", "", "31"},
                                        {"0X1f", "", "31"},
                                        {"0o17", "", "15"},
                                        {"017", "", "15"},
                                        {"0b101", "", "5"},
                                        {"1_000_000", "", "1000000"},
                                        {"-42", "", "-42"},
                                        {"+42", "", "42"},
                                        {"-9223372036854775808", "", "-9223372036854775808"},
                                        {"1e3", "parse error", "7"},
                                        {"2e+06", "parse error", "7"},
                                        {"ten", "parse error", "7"},
                                        {"", "parse error", "7"},
                                        {"9223372036854775808", "value out of range", "7"},
                                        {"-9223372036854775809", "value out of range", "7"}});
  // A narrower variable has a narrower range.
  Check<IntValue<int32_t>>(int32_t{1}, {{"2147483647", "", "2147483647"}, {"2147483648", "value out of range", "1"}});
}

TEST(Values, UnsignedIntegersTakeNoSign) {
  Check<UintValue<uint64_t>>(uint64_t{3}, {{"18446744073709551615", "", "18446744073709551615"},
                                           {"0x10", "", "16"},
                                           {"18446744073709551616", "value out of range", "3"},
                                           {"+1", "parse error", "3"},
                                           {"-1", "parse error", "3"}});
}

TEST(Values, FloatsPrintInShortestForm) {
  Check<FloatValue>(2.5, {{"360", "", "360"},
                          {"1000000", "", "1e+06"},
                          {"0.00001", "", "1e-05"},
                          {"0.5", "", "0.5"},
                          {"0x1.8p3", "", "12"},
                          {"INF", "", "+Inf"},
                          {"-infinity", "", "-Inf"},
                          {"1e400", "value out of range", "2.5"},
                          {"abc", "parse error", "2.5"},
                          {"", "parse error", "2.5"}});
}

TEST(Values, DurationsReadUnitsAndPrintHoursMinutesSeconds) {
  Check<DurationValue>(base::Duration(15s), {{"300ms", "", "300ms"},
                                             {"1.5h", "", "1h30m0s"},
                                             {"2h45m", "", "2h45m0s"},
                                             {"90s", "", "1m30s"},
                                             {"1.5ms", "", "1.5ms"},
                                             {"2us", "", "2µs"},
                                             {"0", "", "0s"},
                                             {"-3s", "", "-3s"},
                                             {"1m30.5s", "", "1m30.5s"},
                                             {"5", "parse error", "15s"},
                                             {"5x", "parse error", "15s"},
                                             {"", "parse error", "15s"}});
}

TEST(Values, StringChooseAllowsOnlyListedTextsExactly) {
  StringChoose c = NewStringChoose("auto", {"false", "true"});
  for (const char* ok : {"false", "true", "auto"}) {
    EXPECT_FALSE(c.Set(ok)) << ok;
    EXPECT_TRUE(c.Is(ok));
  }
  c.Set("auto");
  for (const char* bad : {"True", "", "AUTO"}) {
    base::Error err = c.Set(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.text(), "value not allowed");
    EXPECT_EQ(c.String(), "auto");
  }
  EXPECT_EQ(c.Int(), 0);
}

TEST(Values, StringChooseMapCarriesNumbers) {
  StringChoose c = NewStringChooseMap("false", {{"false", 0}, {"always", 131072}});
  EXPECT_EQ(c.Int(), 0);
  ASSERT_FALSE(c.Set("always"));
  EXPECT_EQ(c.Int(), 131072);
  try {
    NewStringChooseMap("sometimes", {{"false", 0}, {"always", 131072}});
    FAIL() << "a default outside the map must fail";
  } catch (const base::InternalFailure& e) {
    EXPECT_STREQ(e.what(), "Invalid StringChoose map default option [sometimes]");
  }
}

TEST(Values, StringSliceDropsEmptyItemsAndRefusesEmptyLists) {
  StringSlice s({"uuid"});
  EXPECT_EQ(s.String(), "uuid");
  ASSERT_FALSE(s.Set("a,,b,"));
  EXPECT_EQ(s.items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.String(), "a,b");
  ASSERT_FALSE(s.Set("x, y ,z"));
  EXPECT_EQ(s.items(), (std::vector<std::string>{"x", " y ", "z"}));
  base::Error err = s.Set(",,,");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "empty list");
  EXPECT_EQ(s.String(), "x, y ,z");  // the list is kept
  EXPECT_TRUE(s.Set(""));
}

TEST(Values, BundleExpandsSelectedPreset) {
  Bundle b({{"fast", {"max-db-conns=20", "dry-run", "sample-interval=1=2"}}, {"empty", {}}});
  EXPECT_EQ(b.String(), "");
  EXPECT_TRUE(b.Expansion().empty());
  base::Error err = b.Set("slow");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "invalid bundle value slow");
  EXPECT_EQ(b.String(), "");
  ASSERT_FALSE(b.Set("fast"));
  EXPECT_EQ(b.Expansion(), (std::map<std::string, std::string>{
                               {"max-db-conns", "20"}, {"dry-run", "true"}, {"sample-interval", "1=2"}}));
  ASSERT_FALSE(b.Set("empty"));
  EXPECT_TRUE(b.Expansion().empty());
}

}  // namespace
}  // namespace zq::config
