/*
 * Exercises the client against a fake service that gives canned answers and records what it
 * received. Tests set an answer for a method and path, make the call, then compare the decoded
 * result, the error text or the recorded request. The base URI is shared by the process, so the
 * fixture points it at the fake and puts the default back afterwards.
 */
#include "security-gateway/client/client.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "tests/fakes/service/service.h"

namespace zq::security_gateway::client {
namespace {

using tests::CannedAnswer;
using tests::FakeService;

// The client is built before SetUp changes the URI, so these tests also rely on the address being
// looked up after construction. svc is declared first and therefore outlives sg.
class SgClientTest : public ::testing::Test {
 protected:
  void SetUp() override { SetApiURI(svc.url()); }
  // The test of the default URI runs without this fixture and would otherwise see a fake's
  // address, depending on test order.
  void TearDown() override { SetApiURI(std::string(kDefaultApiURI)); }
  FakeService svc;
  Client sg{""};
};

// Uses no fixture, because SetUp would replace the default it checks.
TEST(SgClient, DefaultsToLoopbackPort1237) {
  EXPECT_EQ(ApiURI(), "https://127.0.0.1:1237");
  Client c("");
  EXPECT_EQ(c.Headers().at("Authorization"), "Bearer ");
  EXPECT_EQ(c.Headers().at("User-Agent"), "kavrimot-go-sg-client/v0.1");
}

TEST_F(SgClientTest, SaveSamplesPostsCompressedCompactJson) {
  svc.Answer("POST", "/v1/queries/samples", {200, R"({"hashes":["a1","b2"],"known":1,"queued":2,"overload":0})"});
  // The second plan contains extra spaces on purpose: the expected body has it as {"a":[1,2]}.
  std::vector<QuerySample> samples{{"SELECT 1", {""}, "", ""}, {"SELECT 2", {"{ \"a\" : [1, 2] }"}, "err", "id9"}};
  SaveSamplesResponse resp;
  Reply r = sg.Queries.SaveSamples(samples, &resp);
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(resp.SampleIds, (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(resp.Queued, 2);
  auto req = svc.Requests().at(0);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(req.Header("User-Agent"), "kavrimot-go-sg-client/v0.1");
  // The recorded body is compared as readable JSON although it was sent with gzip; wire_size is
  // the size checked for the transfer.
  EXPECT_EQ(req.body,
            R"([{"text":"SELECT 1","plan":null,"planErrMsg":""},)"
            R"({"text":"SELECT 2","plan":{"a":[1,2]},"planErrMsg":"err","zqsgId":"id9"}])");
  EXPECT_LT(req.wire_size, 1000u);
}

// The plan is checked while the body is written, so the call fails with no response and no
// request. Comparing the whole error text shows that nothing of the plan, such as the word in
// quotes, leaks into it.
TEST_F(SgClientTest, InvalidPlanFailsBeforeSendingAndIsNotQuoted) {
  SaveSamplesResponse resp;
  Reply r = sg.Queries.SaveSamples({{"x", {"{not json 'secret'"}, "", ""}}, &resp);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), "json: invalid raw JSON");
  EXPECT_FALSE(r.response);
  EXPECT_EQ(svc.RequestCount(), 0u);
}

TEST_F(SgClientTest, PlanBytesThatAreNotUtf8AreReplacedBothWays) {
  svc.Answer("POST", "/v1/queries/samples", {200, R"({"hashes":["a1"]})"});
  // \xe9 is not valid UTF-8 where it stands here, and \xc3 is a lead byte without its
  // continuation. Each is replaced by one U+FFFD.
  std::vector<QuerySample> samples{{"SELECT 'caf\xe9'", {"{\"key\":\"caf\xe9\",\"rows\":\"\xc3\"}"}, "", ""}};
  SaveSamplesResponse resp;
  Reply r = sg.Queries.SaveSamples(samples, &resp);
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(svc.Requests().at(0).body,
            R"([{"text":"SELECT 'caf\ufffd'","plan":{"key":"caf\ufffd","rows":"\ufffd"},"planErrMsg":""}])");

  svc.Answer("GET", "/v1/queries/samples/a1",
             {200, "[{\"text\":\"SELECT \xff\",\"plan\":{\"k\":\"\xe9\"},\"zqsgId\":\"a1\"}]"});
  std::optional<QuerySample> got;
  r = sg.Queries.GetSample("a1", &got);
  ASSERT_TRUE(r.ok()) << r.error.text();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text, "SELECT \xef\xbf\xbd");
  EXPECT_EQ(got->Plan.text, "{\"k\":\"\xef\xbf\xbd\"}");
}

// The comparison is exact: "ok" in lower case fails like a missing member. A number fails earlier,
// while decoding into a map of texts, so its error speaks of json instead of the payload.
TEST_F(SgClientTest, PingNeedsZqsgOk) {
  struct Case {
    const char* body;
    bool ok;
    const char* err;
  } cases[] = {{R"({"ZQSG":"OK"})", true, ""},
               {R"({"ZQSG":"ok"})", false, "unexpected ping response payload"},
               {R"({})", false, "unexpected ping response payload"},
               {R"({"ZQSG":1})", false, "json"}};
  for (const auto& c : cases) {
    svc.Answer("GET", "/v1/queries/ping", {200, c.body});
    api_client::TextMap out;
    Reply r = sg.Queries.Ping(&out);
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    EXPECT_NE(r.error.text().find(c.err), std::string::npos) << c.body << " -> " << r.error.text();
  }
  // Looks at the first of the four pings: the content type is sent even though the request has no
  // body.
  auto req = svc.Requests().at(0);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.wire_size, 0u);
}

TEST_F(SgClientTest, GetSamplesAndGetSample) {
  // The fake is set up for exactly this path, so the call succeeds only if the ids are joined by a
  // plain comma.
  svc.Answer("GET", "/v1/queries/samples/a1,b2", {200, R"([{"text":"t","plan":{"x":1}},{"text":"u","plan":null}])"});
  std::vector<QuerySample> out;
  ASSERT_TRUE(sg.Queries.GetSamples({"a1", "b2"}, &out).ok());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Plan.text, R"({"x":1})");
  // A null plan is read as the four-letter text, not as an empty one.
  EXPECT_EQ(out[1].Plan.text, "null");

  std::optional<QuerySample> one;
  svc.Answer("GET", "/v1/queries/samples/z", {200, "[]"});
  Reply r = sg.Queries.GetSample("z", &one);
  // An empty list is a normal answer: the call succeeds and the optional stays empty.
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(one);
  // The same path gets a new answer for each case, going from none to two samples and then to one.
  svc.Answer("GET", "/v1/queries/samples/z", {200, R"([{"text":"a"},{"text":"b"}])"});
  EXPECT_EQ(sg.Queries.GetSample("z", &one).error.text(), "expected 1 sample and got 2");
  svc.Answer("GET", "/v1/queries/samples/z", {200, R"([{"text":"a"}])"});
  ASSERT_TRUE(sg.Queries.GetSample("z", &one).ok());
  EXPECT_EQ(one->Text, "a");
}

TEST_F(SgClientTest, StatusErrorHasNoByteCountAndRedirectIsRefused) {
  svc.Answer("POST", "/v1/queries/samples", {500, ""});
  SaveSamplesResponse resp;
  Reply r = sg.Queries.SaveSamples({{"x", {""}, "", ""}}, &resp);
  EXPECT_EQ(r.error.text(), "HTTP Status Code: 500 Internal Server Error");
  // A status error still has a response, unlike a failure before sending.
  ASSERT_TRUE(r.response);
  CannedAnswer redirect{301, ""};
  redirect.headers["Location"] = "https://127.0.0.1:1/";
  svc.Answer("POST", "/v1/queries/samples", redirect);
  r = sg.Queries.SaveSamples({{"x", {""}, "", ""}}, &resp);
  // The client's own message shows that it refused the redirect; trying the new location would
  // have ended in a different error.
  EXPECT_NE(r.error.text().find("sg-client does not follow HTTP redirects"), std::string::npos);
}

}  // namespace
}  // namespace zq::security_gateway::client
