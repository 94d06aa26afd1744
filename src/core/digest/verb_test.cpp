/*
 * Runs GetVerb over a table of digest texts and expected verbs, printing the text of a case that
 * fails.
 */
#include "core/digest/verb.h"

#include <gtest/gtest.h>

namespace zq::core::digest {
namespace {

TEST(GetVerb, ReadsTheLeadingLowerCaseWord) {
  struct Case {
    std::string text;
    std::string verb;
  } cases[] = {
      {"select a from t", "select"},
      {"(select ?) union (select ?)", "select"},
      {"/*!? set x=?*/ select ?", "select"},
      {"/*! unterminated", ""},
      {"show /*!? global*/ status", "show"},
      {"insert_x y", "insert_x"},
      {"?", ""},
      {"_x", ""},
      {"SELECT 1", ""},
      {"select\xC3\xA9 x", ""},
      {"select~", "select"},
      {"", ""},
      {" \xA0 (( update t", "update"},
      {"/*", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetVerb(c.text), c.verb) << c.text;
}

}  // namespace
}  // namespace zq::core::digest
