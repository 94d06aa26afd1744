/*
 * Checks the address parsers mostly through tables of input and expected result, where an empty
 * text and port 0 stand for a refusal. The tables pair accepted spellings with near misses, so a
 * change that loosens or tightens a parser shows up as a named row. Only the last test reaches the
 * system resolver, and its outcome depends on how the machine resolves localhost.
 */
#include "xnet/addr.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zq::xnet {
namespace {

// Both functions run on each row, so the byte count and the canonical text must agree. The mapped
// forms must shrink to 4 bytes, and a bracket on one side only is refused.
TEST(GetIP, NormalisesLiteralsAndRejectsTheRest) {
  struct Case {
    const char* in;
    size_t size;      // 0 = none
    const char* text;
  } cases[] = {
      {"10.1.2.3", 4, "10.1.2.3"},
      {"[::ffff:10.1.2.3]", 4, "10.1.2.3"},
      {"::ffff:10.1.2.3", 4, "10.1.2.3"},
      {"0:0:0:0:0:0:0:1", 16, "::1"},
      {"[2001:DB8:0:0:1:0:0:1]", 16, "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", 16, "2001:db8:0:1:1:1:1:1"},
      {"[::1", 0, ""},
      {"::1]", 0, ""},
      {"1", 0, ""},
      {"", 0, ""},
      {"[]", 0, ""},
      {"010.1.2.3", 0, ""},
      {"1.2.3", 0, ""},
      {"fe80::1%eth0", 0, ""},
      {"db1", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetIP(c.in).size(), c.size);
    EXPECT_EQ(GetIPStr(c.in), c.text);
  }
}

// "0:3306" and "0:1" appear in both modes because only bind mode may accept them. "db1.lan" has
// seven characters, so it passes the length test and is refused only when GetIP finds no literal.
// 65535 and 65536 mark the two sides of the port range.
TEST(GetIPandPort, ReadsAddressesWithPortsInBothModes) {
  struct Case {
    const char* in;
    bool bind;
    const char* ip;  // "" = none
    uint16_t port;
  } cases[] = {
      {"1.2.3.4:80", false, "1.2.3.4", 80},
      {"[::1]:3306", false, "::1", 3306},
      {"::1:3306", false, "::1", 3306},
      {"2001:db8::1", false, "2001:db8::", 1},
      {"[::ffff:10.0.0.1]:80", false, "10.0.0.1", 80},
      {"10.0.0.1:0", false, "10.0.0.1", 0},
      {"1.2.3.4:65535", false, "1.2.3.4", 65535},
      {"1.2.3.4:65536", false, "", 0},
      {"1.2.3.4:", false, "", 0},
      {"1.2.3.4", false, "", 0},
      {"1.2.3.4:+80", false, "", 0},
      {"1.2.3.4:8a", false, "", 0},
      {"0:3306", false, "", 0},
      {"0:3306", true, "::", 3306},
      {"0:1", true, "::", 1},
      {"0:1", false, "", 0},
      {"db1.lan:3306", false, "", 0},
      {"[1]:80", false, "", 0},
      {"[::1]:", false, "", 0},
      {"[::1]3306", false, "", 0},
      {"*:3306", true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + (c.bind ? " bind" : " strict"));
    IPAndPort r = getIPandPort(c.in, c.bind);
    EXPECT_EQ(r.ip.String(), c.ip);
    EXPECT_EQ(r.port, c.port);
  }
  // The table compares text only; this pins the wildcard to the 16-byte form, which makes
  // GetBindStr add brackets.
  EXPECT_EQ(getIPandPort("0:3306", true).ip.size(), 16u);
}

TEST(GetIPandPortStr, GivesCanonicalTextOrNothing) {
  EXPECT_EQ(GetIPandPortStr("[0:0::1]:3306"), (std::pair<std::string, uint16_t>{"::1", 3306}));
  EXPECT_EQ(GetIPandPortStr("[::ffff:10.0.0.1]:80"), (std::pair<std::string, uint16_t>{"10.0.0.1", 80}));
  EXPECT_EQ(GetIPandPortStr("0:3306"), (std::pair<std::string, uint16_t>{"", 0}));
}

TEST(GetBindStr, WritesBindAddresses) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0:3306", "[::]:3306"},
      {"0:1", "[::]:1"},
      {"0.0.0.0:3306", "0.0.0.0:3306"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1:80"},
      {"[::]:3306", "[::]:3306"},
      {"127.0.0.1:3306", "127.0.0.1:3306"},
      {"*:3306", ""},
      {"localhost:3306", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.out) << c.in;
}

// "::1" is cut at its last colon like any other text, giving host ":" and port 1; this function
// does not check that the host is an address. A bracket is tolerated only at its own end of the
// host, so "d[b1" fails.
TEST(SplitHostAndPort, KeepsItsLenientBrackets) {
  struct Case {
    const char* in;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"[::1]:3306", "::1", 3306},
      {"db1:3306", "db1", 3306},
      {"[db1:3306", "db1", 3306},
      {"db1]:3306", "db1", 3306},
      {"::1", ":", 1},
      {"db1:0", "db1", 0},
      {"user@db1:3306", "", 0},
      {"db1 :3306", "", 0},
      {"a,b:3306", "", 0},
      {"db1!:3306", "", 0},
      {"db1:", "", 0},
      {":3306", "", 0},
      {"db1", "", 0},
      {"d[b1:3306", "", 0},
      {"[]:3306", "", 0},
      {"db1:65536", "", 0},
      {"db1:-1", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [host, port] = SplitHostAndPort(c.in);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(GetOrResolveBindStr, ResolvesNamesAndPassesAddressesThrough) {
  EXPECT_EQ(GetOrResolveBindStr("0:3306"), std::vector<std::string>{"[::]:3306"});
  auto local = GetOrResolveBindStr("localhost:3306");
  ASSERT_FALSE(local.empty());
  // The resolver may or may not add ::1 and may put it first, so the test requires the IPv4 entry
  // and merely permits the other.
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1:3306"), local.end());
  for (const auto& s : local) EXPECT_TRUE(s == "127.0.0.1:3306" || s == "[::1]:3306") << s;
  // The top-level name "invalid" is reserved and never resolves.
  EXPECT_TRUE(GetOrResolveBindStr("no-such-host.invalid:3306").empty());
  // localhost would resolve, but SplitHostAndPort refuses the '@' before the resolver is asked.
  EXPECT_TRUE(GetOrResolveBindStr("user@localhost:3306").empty());
}

}  // namespace
}  // namespace zq::xnet
