/*
 * Checks the SSM client's GetParametersByPath, along with the config loading beneath it, against a
 * local fake. MakeConfig builds the whole environment from a map, so region, keys and endpoints
 * can be varied per test, and it replaces the clock and the sleep. Page sends one request, and the
 * tests follow its token, then compare results, error texts and the calls the fake logged. The
 * last test sends nothing and looks only at how endpoints are resolved.
 */
#include "platform/aws/ssm.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/fakes/aws/fake_aws.h"

namespace zq::platform::aws {
namespace {

using zq::tests::fakes::aws::FakeAws;

using zq::tests::fakes::aws::MapEnv;

class SsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.AcceptKeys({"AKIDTEST", "test-secret", "test-session"});
    fake.ExpectRegion("eu-west-1");
  }

  // Entries in extra overwrite the defaults. A variable can be blanked but not removed, and the
  // tests rely on a blank one counting as unset. The nonexistent file paths keep the AWS files of
  // the machine running the tests out of the result. The clock is pinned, and sleep records its
  // durations in the fixture instead of waiting, so the config must not be used after the fixture
  // is gone.
  std::shared_ptr<Config> MakeConfig(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> vars = {
        {"AWS_ACCESS_KEY_ID", "AKIDTEST"},       {"AWS_SECRET_ACCESS_KEY", "test-secret"},
        {"AWS_SESSION_TOKEN", "test-session"},   {"AWS_REGION", "eu-west-1"},
        {"AWS_ENDPOINT_URL_SSM", fake.Url()},    {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/c"},
        {"AWS_CONFIG_FILE", "/nonexistent/c"},   {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.Url()}};
    for (auto& [k, v] : extra) vars[k] = v;
    auto cfg = LoadDefaultConfig(MapEnv(vars));
    EXPECT_TRUE(cfg.ok()) << cfg.error().text();
    (*cfg)->now = [] { return std::chrono::system_clock::from_time_t(1704164645); };
    (*cfg)->sleep = [this](base::Duration d) { sleeps.push_back(d); };
    return *cfg;
  }

  // Recursive is not set here, and the paging test checks that the request then arrives as
  // non-recursive.
  base::Result<GetParametersByPathOutput> Page(SsmClient& c, const std::string& path, const std::string& token = "") {
    GetParametersByPathInput in;
    in.Path = path;
    in.WithDecryption = true;
    in.NextToken = token;
    return c.GetParametersByPath(in);
  }

  FakeAws fake;
  std::vector<base::Duration> sleeps;
};

TEST_F(SsmTest, PagesThroughSignedRequests) {
  for (int i = 1; i <= 5; ++i) fake.PutParameter("/zq/prod/opt-" + std::to_string(i), "v" + std::to_string(i));
  // This and the next parameter must not appear in the result: one lies a level too deep, the
  // other outside the path.
  fake.PutParameter("/zq/prod/deeper/x", "not a direct child");
  fake.PutParameter("/zq/other", "elsewhere");
  fake.SetPageSize(2);
  SsmClient ssm(MakeConfig());

  std::vector<std::string> names;
  std::string token;
  // The bound stops the loop if the token never runs out. Five parameters at two per page need
  // three pages, of 2, 2 and 1.
  for (int page = 0; page < 10; ++page) {
    auto out = Page(ssm, "/zq/prod/", token);
    ASSERT_TRUE(out.ok()) << out.error().text();
    for (const auto& p : out->Parameters) names.push_back(p.Name + "=" + p.Value);
    token = out->NextToken;
    if (token.empty()) break;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"/zq/prod/opt-1=v1", "/zq/prod/opt-2=v2", "/zq/prod/opt-3=v3",
                                             "/zq/prod/opt-4=v4", "/zq/prod/opt-5=v5"}));
  auto calls = fake.SsmCalls();
  ASSERT_EQ(calls.size(), 3u);
  // The first request carries no token, and each later one hands back the token from the reply
  // before it.
  EXPECT_EQ(calls[0].next_token, "");
  EXPECT_EQ(calls[1].next_token, "tok-1");
  EXPECT_EQ(calls[2].next_token, "tok-2");
  for (const auto& c : calls) {
    EXPECT_TRUE(c.signature_ok);
    EXPECT_TRUE(c.with_decryption);
    EXPECT_FALSE(c.recursive);
    EXPECT_EQ(c.region, "eu-west-1");
  }
}

TEST_F(SsmTest, WrongSecretIsRefusedWithoutRetryOrLeak) {
  // Only the client's secret differs, so the key id is known to the fake and the signature is what
  // fails.
  SsmClient ssm(MakeConfig({{"AWS_SECRET_ACCESS_KEY", "wrong-secret"}}));
  auto out = Page(ssm, "/zq/");
  ASSERT_FALSE(out.ok());
  const std::string& t = out.error().text();
  EXPECT_TRUE(t.starts_with("SSM GetParametersByPath: status 400, InvalidSignatureException: ")) << t;
  EXPECT_NE(t.find("(request id fake-request-id)"), std::string::npos) << t;
  // Neither the secret nor the session token may show up in the error text.
  EXPECT_EQ(t.find("wrong-secret"), std::string::npos);
  EXPECT_EQ(t.find("test-session"), std::string::npos);
  // A signature error is final: one call, where throttling with the same status 400 gets further
  // attempts.
  EXPECT_EQ(fake.SsmCalls().size(), 1u);
  EXPECT_FALSE(fake.SsmCalls()[0].signature_ok);
}

TEST_F(SsmTest, ThrottlingIsTriedAgain) {
  fake.PutParameter("/zq/a", "1");
  fake.FailNext(400, "ThrottlingException", "Rate exceeded", 2);
  SsmClient ssm(MakeConfig());
  auto out = Page(ssm, "/zq/");
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_EQ(out->Parameters.size(), 1u);
  EXPECT_EQ(fake.SsmCalls().size(), 3u);
  // One pause between each pair of attempts: three calls, two sleeps.
  EXPECT_EQ(sleeps.size(), 2u);

  fake.FailNext(500, "InternalServerError", "boom", 5);
  out = Page(ssm, "/zq/");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "SSM GetParametersByPath: status 500, InternalServerError: boom (request id fake-request-id)");
  // The call log is not reset between requests, so these are the 3 calls from before plus 3 new
  // ones. Two of the five queued failures are never reached.
  EXPECT_EQ(fake.SsmCalls().size(), 6u);  // three attempts in all
}

TEST_F(SsmTest, EmptyReplyIsUnexpectedEof) {
  fake.ReplyEmptyOnce();
  SsmClient ssm(MakeConfig());
  auto out = Page(ssm, "/zq/");
  ASSERT_FALSE(out.ok());
  // An empty reply has to surface as an error, not as a page without parameters, which a caller
  // would take for the end of the list.
  EXPECT_EQ(out.error().text(), "SSM GetParametersByPath: unexpected EOF");
}

TEST_F(SsmTest, RegionFromInstanceMetadataWhenNoneConfigured) {
  fake.SetInstanceRegion("eu-west-1");
  fake.PutParameter("/p/x", "1");
  // With the region blank, the metadata endpoint, which also points at the fake, is the remaining
  // source. The shared config ends up holding the region found there.
  auto cfg = MakeConfig({{"AWS_REGION", ""}});
  SsmClient ssm(cfg);
  auto out = Page(ssm, "/p/");
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(cfg->region, "eu-west-1");

  // Loading still succeeds without a region. The error comes from the request, and its text names
  // the variable to set.
  auto none = MakeConfig({{"AWS_REGION", ""}, {"AWS_EC2_METADATA_DISABLED", "true"}});
  SsmClient ssm2(none);
  auto err = Page(ssm2, "/p/");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text(), "SSM GetParametersByPath: missing AWS region: set AWS_REGION");
}

TEST_F(SsmTest, EndpointVariablesAndDefault) {
  auto cfg = MakeConfig({{"AWS_ENDPOINT_URL_SSM", ""}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:1/"}});
  // The general variable applies once the one for the service is blank, and its trailing slash is
  // dropped.
  EXPECT_EQ(cfg->Endpoint("SSM", "ssm").value(), "http://127.0.0.1:1");
  cfg = MakeConfig({{"AWS_ENDPOINT_URL_SSM", ""}});
  EXPECT_EQ(cfg->Endpoint("SSM", "ssm").value(), "https://ssm.eu-west-1.amazonaws.com");
  cfg = MakeConfig({{"AWS_ENDPOINT_URL_SSM", ""}, {"AWS_REGION", "cn-north-1"}});
  // Regions of the China partition use a different domain suffix, so the host cannot be built from
  // the region name alone.
  EXPECT_EQ(cfg->Endpoint("SSM", "ssm").value(), "https://ssm.cn-north-1.amazonaws.com.cn");
  // The variable name comes from the service name, in upper case with the space turned into an
  // underscore.
  cfg = MakeConfig({{"AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", "http://logs.test"}});
  EXPECT_EQ(cfg->Endpoint("CloudWatch Logs", "logs").value(), "http://logs.test");
}

}  // namespace
}  // namespace zq::platform::aws
