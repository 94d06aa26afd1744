#include "base/errors.h"

#include <gtest/gtest.h>

namespace zq::base {
namespace {

TEST(Error, EmptyMeansSuccessAndWrapComposesContext) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.Wrap("ctx").ok());
  Error e("connection refused", 7);
  EXPECT_TRUE(e);
  Error w = e.Wrap("dial");
  EXPECT_EQ(w.text(), "dial: connection refused");
  EXPECT_EQ(w.code(), 7);
}

TEST(Result, CarriesValueAndError) {
  Result<int> good(5);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad(Error("no"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.value(), 0);
  Result<int> partial(3, Error("range"));
  EXPECT_EQ(partial.value(), 3);
  EXPECT_EQ(partial.error().text(), "range");
}

TEST(InternalFailure, RecordsTheStack) {
  try {
    Fail("boom");
    FAIL() << "Fail returned";
  } catch (const InternalFailure& f) {
    EXPECT_STREQ(f.what(), "boom");
    EXPECT_FALSE(f.stack().empty());
  }
}

}  // namespace
}  // namespace zq::base
