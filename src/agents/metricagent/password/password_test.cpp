/*
 * Checks the length, the alphabet, the byte-to-symbol mapping and the failure path of Generate,
 * using the system's random source or a scripted one.
 */
#include "agents/metricagent/password/password.h"

#include <gtest/gtest.h>

#include <set>

namespace zq::agents::metricagent::password {
namespace {

TEST(Password, LengthZeroIsEmptyWithoutError) {
  auto pw = Generate(0);
  ASSERT_TRUE(pw.ok());
  EXPECT_EQ(pw.value(), "");
}

TEST(Password, SixteenSymbolsFromTheAlphabet) {
  EXPECT_EQ(kAlphabet.size(), 64u);
  auto pw = Generate(16);
  ASSERT_TRUE(pw.ok());
  ASSERT_EQ(pw.value().size(), 16u);
  for (char c : pw.value()) EXPECT_NE(kAlphabet.find(c), std::string_view::npos) << c;
}

TEST(Password, EverySymbolAppearsOver64000) {
  // Each symbol is expected about 1000 times, so the chance that one is missing by luck is
  // negligible.
  auto pw = Generate(64000);
  ASSERT_TRUE(pw.ok());
  std::set<char> seen(pw.value().begin(), pw.value().end());
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Password, LowSixBitsPickTheSymbol) {
  auto pw = Generate(6, [](std::span<uint8_t> out) {
    // Both ends of the letter ranges, the last digit and the two signs; 255 & 63 is 63, which
    // gives '-'.
    const uint8_t bytes[] = {0, 25, 26, 61, 62, 255};
    for (size_t i = 0; i < out.size(); ++i) out[i] = bytes[i];
    return base::Error();
  });
  ASSERT_TRUE(pw.ok());
  EXPECT_EQ(pw.value(), "azA9_-");
}

TEST(Password, FailingSourceGivesNoPartialPassword) {
  auto pw = Generate(16, [](std::span<uint8_t> out) {
    // One byte is written before the failure, so a partial result would show.
    out[0] = 1;
    return base::Error("getrandom: function not implemented");
  });
  EXPECT_EQ(pw.error().text(), "getrandom: function not implemented");
  EXPECT_EQ(pw.value(), "");
}

}  // namespace
}  // namespace zq::agents::metricagent::password
