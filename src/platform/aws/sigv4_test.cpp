/*
 * Tests the signer in two ways: against fixed canonical strings and signatures, and against the
 * signer built into libcurl. For the second, each SignCase goes through CurlAuthorization, which
 * sends the request to a loopback RecordingServer and reads back the header that arrived, and
 * through OurAuthorization, which signs the same request in memory and sends nothing. Both sides
 * must use the same server address and the same FixedTime, because the host with its port and the
 * date are part of what is signed.
 */
#include "platform/aws/sigv4.h"

#include <curl/curl.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace zq::platform::aws {
namespace {

using std::chrono::system_clock;

// 2024-01-02T03:04:05Z
system_clock::time_point FixedTime() { return system_clock::from_time_t(1704164645); }

TEST(SigV4, MatchesPublishedVanillaExample) {
  // The "get-vanilla" case of the public Signature Version 4 test suite.
  SigningInput in;
  in.method = "GET";
  in.path = "/";
  in.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  Credentials c{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", std::nullopt, ""};
  // The scope date 20150830 is the day part of the amz_date argument, so that argument has to
  // match the X-Amz-Date header above.
  EXPECT_EQ(AuthorizationValue(in, SignedHeaderNames(in.headers), c, "us-east-1", "service", "20150830T123600Z"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, CanonicalFormsOfPathQueryAndHeaders) {
  EXPECT_EQ(CanonicalPath(""), "/");
  // The space becomes %20 and the percent sign of %41 becomes %25, so the existing escape survives
  // as text and is not decoded to A.
  EXPECT_EQ(CanonicalPath("/a b/%41"), "/a%20b/%2541");  // escaped once more
  // The plus decodes to a space and returns as %20, the bare c gains an equals sign, the empty
  // piece between the two ampersands disappears, and %7e becomes a plain tilde while %2F stays
  // escaped. Sorting goes by name and then value, so a=1 comes before a=x%20y.
  EXPECT_EQ(CanonicalQuery("b=2&a=x+y&c&a=1&&d=%7e%2F"), "a=1&a=x%20y&b=2&c=&d=~%2F");

  SigningInput in;
  in.method = "POST";
  in.path = "/";
  // x-a and X-A must fold into one name with the values joined in the order given, 1,2, while
  // User-Agent must drop out.
  in.headers = {{"X-B", "  two   words  "}, {"x-a", "1"}, {"X-A", "2"}, {"User-Agent", "ua"}};
  in.body = "{}";
  auto names = SignedHeaderNames(in.headers);
  EXPECT_EQ(names, (std::vector<std::string>{"x-a", "x-b"}));
  // The empty third line is the absent query. The empty line after x-b closes the header block.
  EXPECT_EQ(CanonicalRequest(in, names),
            "POST\n/\n\nx-a:1,2\nx-b:two words\n\nx-a;x-b\n" + Sha256Hex("{}"));
}

TEST(SigV4, SignAddsDateTokenHostAndReplacesOldSignature) {
  http::Request req;
  req.method = "POST";
  // Neither the user part nor :443, the default port of https, may show up in the Host header.
  req.url = "https://user@ssm.eu-west-1.amazonaws.com:443/?x=1";
  req.headers = {{"Authorization", "stale"}, {"X-Amz-Date", "19990101T000000Z"}};
  Credentials c{"AKID", "secret", "session", std::nullopt, ""};
  // An Error tests true when it holds a failure, so false here means the signing worked.
  ASSERT_FALSE(SignV4(req, c, "eu-west-1", "ssm", FixedTime()));
  EXPECT_EQ(http::FindHeader(req.headers, "host").value_or(""), "ssm.eu-west-1.amazonaws.com");
  EXPECT_EQ(http::FindHeader(req.headers, "x-amz-date").value_or(""), "20240102T030405Z");
  EXPECT_EQ(http::FindHeader(req.headers, "x-amz-security-token").value_or(""), "session");
  int auths = 0;
  // FindHeader gives back a single value and would hide a stale duplicate, so the headers are
  // counted by hand.
  for (const auto& h : req.headers) auths += base::ToLower(h.name) == "authorization";
  EXPECT_EQ(auths, 1);
  std::string auth = http::FindHeader(req.headers, "authorization").value_or("");
  EXPECT_NE(auth.find("Credential=AKID/20240102/eu-west-1/ssm/aws4_request"), std::string::npos);
  // The text before host and the comma at the end pin the whole list, so signing the stale
  // Authorization header as well would fail here.
  EXPECT_NE(auth.find("SignedHeaders=host;x-amz-date;x-amz-security-token,"), std::string::npos);
  EXPECT_EQ(auth.find("secret"), std::string::npos);

  Credentials empty;
  EXPECT_TRUE(SignV4(req, empty, "eu-west-1", "ssm", FixedTime()));
  // The credentials are good this time, so the error has to come from the scheme.
  req.url = "ftp://host/";
  EXPECT_TRUE(SignV4(req, c, "eu-west-1", "ssm", FixedTime()));
}

TEST(SigV4, SplitUrlKeepsNonDefaultPortsInHost) {
  // Covers a port that is kept (8080), default ports that vanish (80 and 443), a host whose case
  // is left alone, an IPv6 literal with colons of its own, and user info and a fragment that end
  // up in no part.
  struct Case {
    const char* url;
    const char* host_header;
    const char* path;
    const char* query;
  } cases[] = {
      {"http://127.0.0.1:8080/a/b?c=d", "127.0.0.1:8080", "/a/b", "c=d"},
      {"http://host:80", "host", "", ""},
      {"https://HOST:443/x", "HOST", "/x", ""},
      {"http://[::1]:9000/?q", "[::1]:9000", "/", "q"},
      {"https://k:s@host/p#frag", "host", "/p", ""},
  };
  for (const auto& c : cases) {
    auto u = SplitUrl(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(u->HostHeader(), c.host_header) << c.url;
    EXPECT_EQ(u->path, c.path) << c.url;
    EXPECT_EQ(u->query, c.query) << c.url;
  }
  EXPECT_FALSE(SplitUrl("no-scheme").ok());
  EXPECT_FALSE(SplitUrl("http:///path").ok());
}

// ---- Agreement with libcurl's own signer ----------------------------------

// Records the Authorization header of every request it gets.
class RecordingServer {
 public:
  RecordingServer() {
    auto record = [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard<std::mutex> lock(mu_);
      // Each request overwrites the one before; a request without the header leaves an empty
      // string.
      last_ = r.get_header_value("Authorization");
      w.set_content("ok", "text/plain");
    };
    server_.Get(R"(/.*)", record);
    server_.Post(R"(/.*)", record);
    server_.Put(R"(/.*)", record);
    // Binding before the thread starts makes the port known, so Base() is usable as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would not end it: wait until it runs.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The thread sits in the accept loop until stop(), so stop() must come before join(). Without
  // the join, destroying a joinable std::thread would end the process.
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Called before each curl request, so that one that never arrives reads as empty and not as the
  // previous case's header.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    last_.clear();
  }
  std::string Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string last_;
};

// One request, described apart from the client that signs it. The session token reaches curl from
// here but SignV4 from the Credentials, so the test copies it there.
struct SignCase {
  std::string name;
  std::string method;
  std::string target;  // path and query
  http::Headers headers;
  std::string body;
  std::string region;
  std::string service;
  std::string session_token;
};

// Sends the request with curl signing it (CURLOPT_AWS_SIGV4) and returns the
// Authorization header the server saw.
std::string CurlAuthorization(RecordingServer& server, const SignCase& c, const Credentials& creds) {
  http::GlobalInit();
  CURL* h = curl_easy_init();
  std::string url = server.Base() + c.target;
  // Region and service are spelled out because curl would otherwise take them from the host name,
  // which here is a loopback address.
  std::string provider = "aws:amz:" + c.region + ":" + c.service;
  std::string userpwd = creds.access_key_id + ":" + creds.secret_access_key;
  curl_slist* list = nullptr;
  // curl signs with an X-Amz-Date it is given instead of the current time, which makes its
  // signature repeatable.
  list = curl_slist_append(list, ("X-Amz-Date: " + AmzDate(FixedTime())).c_str());
  for (const auto& hd : c.headers) list = curl_slist_append(list, (hd.name + ": " + hd.value).c_str());
  if (!c.session_token.empty()) list = curl_slist_append(list, ("X-Amz-Security-Token: " + c.session_token).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, provider.c_str());
  curl_easy_setopt(h, CURLOPT_USERPWD, userpwd.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The default would print the body to stdout, and returning less than s * n would abort the
  // transfer. The plus sign turns the lambda into the plain function pointer that a variadic call
  // needs.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  if (c.method != "GET") {
    // curl keeps only this pointer, so the body must stay alive until the transfer is over.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
    // POSTFIELDS already makes this a POST; CUSTOMREQUEST swaps just the method word, so a PUT
    // still carries the body.
    if (c.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  }
  server.Clear();
  CURLcode rc = curl_easy_perform(h);
  // The handle refers to the list without copying it, so it may be freed only after the transfer.
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  EXPECT_EQ(rc, CURLE_OK) << c.name;
  return server.Last();
}

std::string OurAuthorization(RecordingServer& server, const SignCase& c, const Credentials& creds) {
  http::Request req;
  req.method = c.method;
  req.url = server.Base() + c.target;
  req.headers = c.headers;
  req.body = c.body;
  EXPECT_FALSE(SignV4(req, creds, c.region, c.service, FixedTime())) << c.name;
  return http::FindHeader(req.headers, "Authorization").value_or("");
}

TEST(SigV4, AgreesWithLibcurlSigner) {
  RecordingServer server;
  const std::vector<SignCase> cases = {
      {"ssm json call", "POST", "/",
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}},
       R"({"Path":"/zq/prod/","Recursive":false,"WithDecryption":true})", "us-east-1", "ssm", ""},
      {"with session token", "POST", "/",
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}},
       R"({"Path":"/a/","NextToken":"AAEAAQ=="})", "eu-central-1", "ssm", "FwoGZXIvYXdzEJr//token+/="},
      {"plain get", "GET", "/", {}, "", "us-west-2", "sts", ""},
      {"path and sorted query", "GET", "/v1/items?a=1&b=two", {{"Accept", "application/json"}}, "",
       "ap-southeast-2", "execute-api", ""},
      {"empty body post", "POST", "/", {{"Content-Type", "application/x-amz-json-1.0"}}, "", "us-east-1",
       "logs", ""},
      {"mixed case headers", "PUT", "/x", {{"X-Custom-Header", "Value With Caps"}, {"content-type", "text/plain"}},
       "", "sa-east-1", "monitoring", ""},
  };
  Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", std::nullopt, ""};
  for (const auto& c : cases) {
    Credentials cc = creds;
    cc.session_token = c.session_token;
    std::string theirs = CurlAuthorization(server, c, cc);
    // Stops here if curl sent no signature, since two empty strings would otherwise compare as
    // equal.
    ASSERT_FALSE(theirs.empty()) << c.name;
    EXPECT_EQ(OurAuthorization(server, c, cc), theirs) << c.name;
  }
}

}  // namespace
}  // namespace zq::platform::aws
