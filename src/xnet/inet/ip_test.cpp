#include "xnet/inet/ip.h"

#include <gtest/gtest.h>

#include "xnet/inet/hostport.h"

namespace zq::xnet::inet {
namespace {

TEST(IPString, IsTheShortestStandardText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"::", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // the longer run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:DB8::ABCD", "2001:db8::abcd"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"192.168.0.1", "192.168.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIP(c.in).String(), c.out) << c.in;
}

TEST(IPEqual, TreatsMappedFormAsIPv4) {
  EXPECT_TRUE(ParseIP("10.0.0.1").Equal(ParseIP("::ffff:10.0.0.1")));
  EXPECT_FALSE(ParseIP("10.0.0.1") == ParseIP("::ffff:10.0.0.1"));
  EXPECT_FALSE(ParseIP("10.0.0.1").Equal(ParseIP("10.0.0.2")));
  EXPECT_FALSE(ParseIP("10.0.0.1").Equal(IP()));
}

TEST(ParseCIDR, AcceptsValidBlocksOnly) {
  auto n = ParseCIDR("10.1.2.3/8");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->String(), "10.0.0.0/8");
  EXPECT_TRUE(n->Contains(ParseIP("10.200.0.1")));
  EXPECT_TRUE(n->Contains(ParseIP("::ffff:10.200.0.1")));
  EXPECT_FALSE(n->Contains(ParseIP("11.0.0.1")));
  EXPECT_FALSE(n->Contains(ParseIP("::1")));
  auto v6 = ParseCIDR("2001:db8::/32");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->Contains(ParseIP("2001:db8:1::5")));
  EXPECT_FALSE(v6->Contains(ParseIP("2001:db9::5")));
  EXPECT_TRUE(ParseCIDR("0.0.0.0/0")->Contains(ParseIP("8.8.8.8")));
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0", "db/8", "10.0.0.0/x", "::/129"}) {
    EXPECT_FALSE(ParseCIDR(bad)) << bad;
  }
}

TEST(SplitHostPort, SplitsAndNamesWhatIsWrong) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"db1:3306", "db1", "3306", ""},
      {"[::1]:443", "::1", "443", ""},
      {":80", "", "80", ""},
      {"db1:", "db1", "", ""},
      {"db1", "", "", "address db1: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    EXPECT_EQ(r.error().text(), c.err);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("db1", "80"), "db1:80");
}

}  // namespace
}  // namespace zq::xnet::inet
