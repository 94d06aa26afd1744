/*
 * Checks that success passes through the deriving calls unchanged, that wrapping alters only the
 * text of a failure, and that Result and Fail deliver what they were given.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

namespace zq::base {
namespace {

TEST(Error, EmptyMeansSuccessAndWrapComposesContext) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  // Wrapping success must not turn it into a failure, even with a context given.
  EXPECT_TRUE(ok.Wrap("ctx").ok());
  Error e("connection refused", 7);
  EXPECT_TRUE(e);
  Error w = e.Wrap("dial");
  EXPECT_EQ(w.text(), "dial: connection refused");
  EXPECT_EQ(w.code(), 7);
}

TEST(Error, KindTypeAndCauseSurviveWrapping) {
  struct Case {
    Error err;
    ErrorKind kind;
    std::string type;
    std::string cause;
    bool resolution;
  };
  // The rows cover an error without detail, an empty type name that falls back to the kind's own,
  // a server error with a code, and a producer's own type name.
  const Case cases[] = {
      {Error("plain"), ErrorKind::kOther, "base.Error", "", false},
      {Error("dial tcp: lookup db1: no such host").WithKind(ErrorKind::kNetwork, "", "lookup db1: no such host", true),
       ErrorKind::kNetwork, "xnet.OpError", "lookup db1: no such host", true},
      {Error("Error 1045 (28000): Access denied", 1045).WithKind(ErrorKind::kServer), ErrorKind::kServer,
       "mysql.ServerError", "", false},
      {Error("Get x: connection refused").WithKind(ErrorKind::kRequest, "curl.Error", "connection refused"),
       ErrorKind::kRequest, "curl.Error", "connection refused", false},
  };
  // The checks run on the wrapped copy, so they fail if Wrap drops the detail or the code.
  for (const Case& c : cases) {
    Error w = c.err.Wrap("context");
    EXPECT_EQ(w.kind(), c.kind) << c.err.text();
    EXPECT_EQ(w.TypeName(), c.type) << c.err.text();
    EXPECT_EQ(w.cause(), c.cause) << c.err.text();
    EXPECT_EQ(w.IsNameResolution(), c.resolution) << c.err.text();
    EXPECT_EQ(w.code(), c.err.code());
  }
  EXPECT_TRUE(Error().WithKind(ErrorKind::kServer).ok());
}

TEST(Result, CarriesValueAndError) {
  Result<int> good(5);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad(Error("no"));
  EXPECT_FALSE(bad.ok());
  // The value is value-initialised on failure, which for int means 0.
  EXPECT_EQ(bad.value(), 0);
  Result<int> partial(3, Error("range"));
  EXPECT_EQ(partial.value(), 3);
  EXPECT_EQ(partial.error().text(), "range");
}

TEST(InternalFailure, RecordsTheStack) {
  try {
    Fail("boom");
    // Reached only if Fail returns; an exception of another type would pass the handler and fail
    // the test too.
    FAIL() << "Fail returned";
  } catch (const InternalFailure& f) {
    EXPECT_STREQ(f.what(), "boom");
    EXPECT_FALSE(f.stack().empty());
  }
}

}  // namespace
}  // namespace zq::base
