/*
 * Checks that a batch gives back its lines with their boundaries intact, can be filled again after
 * its content is taken, and turns full exactly at either bound.
 */
#include "base/linebatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::base {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> LinesOf(const LineBatch& b) { return {b.begin(), b.end()}; }

TEST(LineBatch, KeepsEveryLineAsAddedEmptyOnesIncluded) {
  LineBatch b;
  for (std::string_view l : {"a", "", "b\nc", "", ""}) b.Add(l);
  EXPECT_THAT(LinesOf(b), ElementsAre("a", "", "b\nc", "", ""));
  EXPECT_EQ(b.size(), 5u);
  // Only text counts: "a" is 1 byte and "b\nc" is 3, while the three empty lines add none.
  EXPECT_EQ(b.bytes(), 4u);
  EXPECT_EQ(b[2], "b\nc");

  LineBatch taken = b.Take();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.bytes(), 0u);
  EXPECT_THAT(LinesOf(taken), ElementsAre("a", "", "b\nc", "", ""));
  b.Add("next");
  EXPECT_THAT(LinesOf(b), ElementsAre("next"));
}

TEST(LineBatch, IsFullAtItsLineOrByteBound) {
  LineBatch lines;
  // Stops at 511 empty lines, so the line bound is tested with no text at all.
  for (size_t i = 0; i + 1 < LineBatch::kMaxLines; ++i) lines.Add("");
  EXPECT_FALSE(lines.Full());
  lines.Add("");
  EXPECT_TRUE(lines.Full());

  LineBatch bytes;
  bytes.Add(std::string(LineBatch::kMaxBytes - 1, 'x'));
  EXPECT_FALSE(bytes.Full());
  bytes.Add("y");
  EXPECT_TRUE(bytes.Full());
}

}  // namespace
}  // namespace zq::base
