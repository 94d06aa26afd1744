/*
 * Checks the credential sources one by one, then the default chain that tries them in order and
 * the cache that wraps a provider. Settings come from MapEnv and files from a TempDir, so the
 * variables and profiles of the machine running the tests play no part. Container and instance
 * role credentials are fetched over HTTP from a FakeAws on the loopback address. Where time
 * matters the clock is a function passed in, so expiry is tested without waiting.
 */
#include "platform/aws/credentials.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/aws/config.h"
#include "tests/fakes/aws/fake_aws.h"
#include "tests/fixtures/tempdir.h"

namespace zq::platform::aws {
namespace {

using namespace std::chrono_literals;
using zq::tests::fakes::aws::FakeAws;
using zq::tests::fakes::aws::FakeKeys;

using zq::tests::fakes::aws::MapEnv;

using tests::TempDir;

TEST(Credentials, EnvironmentGivesKeysAndToken) {
  auto p = EnvironmentCredentials(
      MapEnv({{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"AWS_SESSION_TOKEN", "T"}}));
  auto c = p->Retrieve();
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->access_key_id, "AKID");
  EXPECT_EQ(c->secret_access_key, "S");
  EXPECT_EQ(c->session_token, "T");
  EXPECT_EQ(c->provider, "environment");

  // The older variable names work too when the usual ones are absent.
  auto alt = EnvironmentCredentials(MapEnv({{"AWS_ACCESS_KEY", "A2"}, {"AWS_SECRET_KEY", "S2"}}))->Retrieve();
  ASSERT_TRUE(alt.ok());
  EXPECT_EQ(alt->access_key_id, "A2");
  // A key id without its secret is a failure, not half a set of credentials.
  EXPECT_FALSE(EnvironmentCredentials(MapEnv({{"AWS_ACCESS_KEY_ID", "AKID"}}))->Retrieve().ok());
}

TEST(Credentials, SharedFilesFollowTheProfile) {
  TempDir dir;
  // The prod section has CRLF line ends, an upper-case key name and no spaces around some equals
  // signs; the parser has to take all of these.
  std::string creds = dir.Write("credentials",
                                "# comment\n[default]\naws_access_key_id = DEF\naws_secret_access_key = DS\n"
                                "[prod]\r\nAWS_ACCESS_KEY_ID=PROD\r\naws_secret_access_key=PS\r\n"
                                "aws_session_token = PT\r\n");
  // In this file a named profile needs the "profile " prefix, which the credentials file does not
  // use. The indented block under "s3 =" must not disturb the settings around it.
  std::string config = dir.Write("config",
                                 "[default]\nregion = eu-west-1\n[profile prod]\nregion = us-east-2\n"
                                 "s3 =\n  max_concurrent_requests = 10\n"
                                 "[profile cfgonly]\naws_access_key_id = CFG\naws_secret_access_key = CS\n"
                                 "[other]\naws_access_key_id = IGNORED\naws_secret_access_key = X\n");
  // An empty profile stands for AWS_PROFILE not being set and must lead to "default". The cfgonly
  // profile has its keys in the config file alone and no region, so its region stays empty.
  struct Case {
    std::string profile;
    std::string key;
    std::string region;
  } cases[] = {{"", "DEF", "eu-west-1"}, {"prod", "PROD", "us-east-2"}, {"cfgonly", "CFG", ""}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars = {{"AWS_SHARED_CREDENTIALS_FILE", creds}, {"AWS_CONFIG_FILE", config}};
    if (!c.profile.empty()) vars["AWS_PROFILE"] = c.profile;
    Getenv env = MapEnv(vars);
    // The keys are checked through the file provider alone, the region through the complete config
    // load further down.
    auto files = LoadSharedFiles(env);
    ASSERT_TRUE(files.ok()) << files.error().text();
    auto got = SharedFileCredentials(*files, ProfileName(env))->Retrieve();
    ASSERT_TRUE(got.ok()) << c.profile << ": " << got.error().text();
    EXPECT_EQ(got->access_key_id, c.key);
    auto cfg = LoadDefaultConfig(env);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    EXPECT_EQ((*cfg)->region, c.region) << c.profile;
  }
  auto files = LoadSharedFiles(MapEnv({{"AWS_SHARED_CREDENTIALS_FILE", creds}, {"AWS_CONFIG_FILE", config}}));
  ASSERT_TRUE(files.ok());
  EXPECT_FALSE(SharedFileCredentials(*files, "other")->Retrieve().ok());  // "[other]" is not a config profile

  // A profile asked for by name must exist; missing files are no error.
  auto missing = LoadDefaultConfig(MapEnv({{"AWS_SHARED_CREDENTIALS_FILE", creds}, {"AWS_PROFILE", "nope"}}));
  ASSERT_FALSE(missing.ok());
  // The text is compared in full, so rewording the message breaks this test.
  EXPECT_EQ(missing.error().text(), "failed to get shared config profile, nope");
  // With no profile asked for, loading succeeds although neither file exists; a lack of
  // credentials is not reported at this point.
  EXPECT_TRUE(LoadDefaultConfig(MapEnv({{"AWS_SHARED_CREDENTIALS_FILE", dir.path() + "/none"},
                                        {"AWS_CONFIG_FILE", dir.path() + "/none"}}))
                  .ok());
}

TEST(Credentials, ContainerEndpointWithTokenFile) {
  FakeAws fake;
  fake.SetContainerCredentials("Bearer abc", {"CKEY", "CSECRET", "CTOKEN"}, "2024-01-02T04:00:00Z");
  TempDir dir;
  // The file ends in a newline, while the fake compares the Authorization header exactly with
  // "Bearer abc". The provider has to trim what it reads.
  std::string token_file = dir.Write("token", "Bearer abc\n");
  auto http = std::make_shared<http::Client>();
  auto p = ContainerCredentials(MapEnv({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.Url() + FakeAws::ContainerPath()},
                                        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file}}),
                                http);
  auto c = p->Retrieve();
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->access_key_id, "CKEY");
  EXPECT_EQ(c->session_token, "CTOKEN");
  ASSERT_TRUE(c->expires.has_value());
  // 1704168000 is 2024-01-02T04:00:00Z, the expiration given to the fake above.
  EXPECT_EQ(*c->expires, std::chrono::system_clock::from_time_t(1704168000));

  // Without the right token the endpoint refuses.
  auto wrong = ContainerCredentials(MapEnv({{"AWS_CONTAINER_CREDENTIALS_FULL_URI",
                                             fake.Url() + FakeAws::ContainerPath()},
                                            {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer other"}}),
                                    http)
                   ->Retrieve();
  ASSERT_FALSE(wrong.ok());
  // The error text must not repeat the token that was sent.
  EXPECT_EQ(wrong.error().text().find("Bearer"), std::string::npos);
}

TEST(Credentials, ContainerTokenIsNotSentInTheClearToOtherHosts) {
  auto http = std::make_shared<http::Client>();
  // A private address, a public name and a link-local address other than loopback. Checking the
  // message proves that the URL rule refused them, not a failed connection.
  for (const char* url : {"http://10.1.2.3/creds", "http://example.com/creds", "http://169.254.169.254/x"}) {
    auto c = ContainerCredentials(MapEnv({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", url},
                                          {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "secret-token"}}),
                                  http)
                 ->Retrieve();
    ASSERT_FALSE(c.ok()) << url;
    EXPECT_NE(c.error().text().find("plain http is only allowed"), std::string::npos) << c.error().text();
  }
}

TEST(Credentials, InstanceRoleThroughSessionToken) {
  FakeAws fake;
  fake.SetInstanceRole("app-role", {"IKEY", "ISECRET", "ITOKEN"}, "2024-01-02T09:00:00Z");
  auto http = std::make_shared<http::Client>();
  // 1704164645 is 2024-01-02T03:04:05Z, almost six hours before the role's keys expire.
  auto now = [] { return std::chrono::system_clock::from_time_t(1704164645); };
  auto imds = std::make_shared<ImdsClient>(MapEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.Url()}}), http, now);
  // Takes two metadata requests: one for the role's name, one for the keys stored under that name.
  auto c = InstanceRoleCredentials(imds)->Retrieve();
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->access_key_id, "IKEY");
  EXPECT_EQ(c->session_token, "ITOKEN");
  EXPECT_EQ(c->provider, "instance role");
  // One token serves both requests; nothing was asked without it.
  EXPECT_EQ(fake.ImdsTokenRequests(), 1);
  EXPECT_EQ(fake.ImdsRequestsWithoutToken(), 0);

  auto off = std::make_shared<ImdsClient>(
      MapEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.Url()}, {"AWS_EC2_METADATA_DISABLED", "true"}}), http, now);
  EXPECT_FALSE(InstanceRoleCredentials(off)->Retrieve().ok());
  // Still one: the disabled client did not even ask for a token.
  EXPECT_EQ(fake.ImdsTokenRequests(), 1);
}

TEST(Credentials, ChainTakesFirstWorkingLinkAndReportsAllFailures) {
  FakeAws fake;
  fake.SetInstanceRole("r", {"IKEY", "IS", "IT"}, "2024-01-02T09:00:00Z");
  TempDir dir;
  auto now = [] { return std::chrono::system_clock::from_time_t(1704164645); };
  auto http = std::make_shared<http::Client>();
  // Paths to files that do not exist keep the file link empty, and the metadata endpoint leads to
  // the fake. This makes the instance role the one link that works by default.
  std::map<std::string, std::string> base = {{"AWS_SHARED_CREDENTIALS_FILE", dir.path() + "/none"},
                                             {"AWS_CONFIG_FILE", dir.path() + "/none"},
                                             {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.Url()}};
  auto chain_for = [&](std::map<std::string, std::string> extra) {
    // insert leaves keys that are already there alone, so a value in extra wins over the same name
    // in base.
    for (auto& kv : base) extra.insert(kv);
    Getenv env = MapEnv(extra);
    auto files = LoadSharedFiles(env);
    // The metadata client gets the same environment, which is how AWS_EC2_METADATA_DISABLED
    // reaches it in the last case.
    return DefaultCredentialsChain(env, *files, http, std::make_shared<ImdsClient>(env, http, now), now);
  };

  auto from_env = chain_for({{"AWS_ACCESS_KEY_ID", "EKEY"}, {"AWS_SECRET_ACCESS_KEY", "ES"}})->Retrieve();
  ASSERT_TRUE(from_env.ok());
  EXPECT_EQ(from_env->access_key_id, "EKEY");
  // Environment, files and container have nothing to give here, so the chain has to go on to the
  // instance role.
  auto from_role = chain_for({})->Retrieve();
  ASSERT_TRUE(from_role.ok()) << from_role.error().text();
  EXPECT_EQ(from_role->access_key_id, "IKEY");

  auto none = chain_for({{"AWS_EC2_METADATA_DISABLED", "true"}})->Retrieve();
  ASSERT_FALSE(none.ok());
  // The message names each link with its own reason, starting with the environment, which is tried
  // first.
  const std::string& t = none.error().text();
  EXPECT_TRUE(t.starts_with("no AWS credentials found: environment:")) << t;
  EXPECT_NE(t.find("shared files:"), std::string::npos) << t;
  EXPECT_NE(t.find("container credentials:"), std::string::npos) << t;
  EXPECT_NE(t.find("instance metadata is disabled"), std::string::npos) << t;
}

// Numbers its keys by call, so a test can tell which Retrieve produced the credentials it holds:
// the first call gives "K1", the second "K2".
class CountingProvider : public CredentialsProvider {
 public:
  int calls = 0;
  bool fail = false;
  std::chrono::system_clock::time_point expires;
  base::Result<Credentials> Retrieve() override {
    // Counted before the failure check, so failed calls use up a number as well.
    ++calls;
    if (fail) return base::Error("down");
    return Credentials{"K" + std::to_string(calls), "S", "", expires, "test"};
  }
};

TEST(Credentials, CacheRefreshesBeforeExpiry) {
  auto t0 = std::chrono::system_clock::from_time_t(1704164645);
  auto now = t0;
  auto inner = std::make_unique<CountingProvider>();
  // The cache takes ownership of the provider below. This pointer lets the test go on steering it
  // and is valid as long as the cache lives.
  CountingProvider* raw = inner.get();
  raw->expires = t0 + 1h;
  // The clock captures now by reference; assigning to now moves the cache's time.
  auto cache = CachedCredentials(std::move(inner), [&] { return now; });

  EXPECT_EQ(cache->Retrieve()->access_key_id, "K1");
  // Six minutes are left, more than the refresh window, so the inner provider is not asked again.
  now = t0 + 54min;
  EXPECT_EQ(cache->Retrieve()->access_key_id, "K1");
  EXPECT_EQ(raw->calls, 1);
  now = t0 + 56min;  // inside the five-minute window
  raw->fail = true;
  auto kept = cache->Retrieve();  // refresh fails, the kept ones still work
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->access_key_id, "K1");
  // One minute past expiry. Call 3 fails as well, and expired credentials are not handed out.
  now = t0 + 61min;
  EXPECT_FALSE(cache->Retrieve().ok());
  raw->fail = false;
  raw->expires = now + 1h;
  // Calls 2 and 3 failed but were counted, so the first success after them is number 4.
  EXPECT_EQ(cache->Retrieve()->access_key_id, "K4");
}

TEST(Credentials, ParsesExpirationTimestamps) {
  auto base = std::chrono::system_clock::from_time_t(1704164645);
  EXPECT_EQ(ParseTimestamp("2024-01-02T03:04:05Z"), base);
  // The fraction of a second is dropped.
  EXPECT_EQ(ParseTimestamp("2024-01-02T03:04:05.123Z"), base);
  // The offset is subtracted: 05:04:05 at +02:00 is 03:04:05 UTC.
  EXPECT_EQ(ParseTimestamp("2024-01-02T05:04:05+02:00"), base);
  EXPECT_FALSE(ParseTimestamp("yesterday").has_value());
  // A time without a zone is refused, not taken to be UTC.
  EXPECT_FALSE(ParseTimestamp("2024-01-02T03:04:05").has_value());
}

}  // namespace
}  // namespace zq::platform::aws
