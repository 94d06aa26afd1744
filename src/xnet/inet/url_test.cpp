#include "xnet/inet/url.h"

#include <gtest/gtest.h>

namespace zq::xnet::inet {
namespace {

TEST(ParseURL, ReadsTheProxyForms) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* opaque;
    const char* host;
    const char* path;
    const char* user;
    const char* password;
  } cases[] = {
      {"socks5://10.0.0.5", "socks5", "", "10.0.0.5", "", "", ""},
      {"HTTP://10.0.0.5:3128", "http", "", "10.0.0.5:3128", "", "", ""},
      {"socks5://u:p%40ss@[::1]:1080/", "socks5", "", "[::1]:1080", "/", "u", "p@ss"},
      {"socks5:///path", "socks5", "", "", "/path", "", ""},
      {"proxyhost:3128", "proxyhost", "3128", "", "", "", ""},
      {"http://user@host", "http", "", "host", "", "user", ""},
      {"/v2/hosts?multi=true", "", "", "", "/v2/hosts", "", ""},
      {"", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->user ? u->user->username : "", c.user);
    EXPECT_EQ(u->user ? u->user->password : "", c.password);
  }
}

TEST(ParseURL, RefusesMalformedTextsAndHidesPasswords) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"10.0.0.5:3128", "parse \"10.0.0.5:3128\": first path segment in URL cannot contain colon"},
      {":3128", "parse \":3128\": missing protocol scheme"},
      {"http://h:abc", "parse \"http://h:abc\": invalid port \":abc\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://a b", "parse \"http://a b\": invalid character \" \" in host name"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://u:s3cret@h:x", "parse \"http://u:xxxxx@h:x\": invalid port \":x\" after host"},
      {"http://u:s3 cret@h:1", "parse \"http://u:xxxxx@h:1\": net/url: invalid userinfo"},
      {"http://h\n", "parse \"http://h\\n\": net/url: invalid control character in URL"},
      // Passwords that hold characters which end the host part early, or a
      // bad escape, stay hidden in the text and in the cause.
      {"http://bob:se/cret@10.0.0.5:3128", "parse \"http://bob:xxxxx@10.0.0.5:3128\": invalid port \":xxxxx\" after host"},
      {"http://bob:se?cret@10.0.0.5:3128", "parse \"http://bob:xxxxx@10.0.0.5:3128\": invalid port \":xxxxx\" after host"},
      {"http://bob:se#cret@h:3128", "parse \"http://bob:xxxxx@h:3128\": invalid port \":xxxxx\" after host"},
      {"http://u:p%zz@h", "parse \"http://u:xxxxx@h\": invalid URL escape \"xxxxx\""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    EXPECT_EQ(u.error().text(), c.err) << c.in;
  }
}

TEST(URL, GivesHostPartsRequestURIAndRedactedText) {
  auto u = ParseURL("https://user:pw@[2001:db8::1]:8443/a%2Fb?x=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Hostname(), "2001:db8::1");
  EXPECT_EQ(u->Port(), "8443");
  // The path keeps its own escaping when that is valid, else is escaped anew.
  EXPECT_EQ(u->RequestURI(), "/a%2Fb?x=1");
  EXPECT_EQ(u->String(true), "https://user:xxxxx@[2001:db8::1]:8443/a%2Fb?x=1");
  EXPECT_EQ(ParseURL("http://h/a b")->RequestURI(), "/a%20b");
  EXPECT_EQ(ParseURL("https://h")->RequestURI(), "/");
  EXPECT_EQ(ParseURL("https://h?q")->RequestURI(), "/?q");
  EXPECT_EQ(ParseURL("http://h:80")->Hostname(), "h");
  EXPECT_EQ(ParseURL("http://h")->Port(), "");
  EXPECT_EQ(RedactURLText("socks5://bob:hunter2@proxy:1080"), "socks5://bob:xxxxx@proxy:1080");
  EXPECT_EQ(RedactURLText("socks5://bob@proxy:1080"), "socks5://bob@proxy:1080");
  EXPECT_EQ(RedactURLText("proxy:1080"), "proxy:1080");
  EXPECT_EQ(RedactURLText("http://bob:a/b@proxy:3128"), "http://bob:xxxxx@proxy:3128");
}

}  // namespace
}  // namespace zq::xnet::inet
