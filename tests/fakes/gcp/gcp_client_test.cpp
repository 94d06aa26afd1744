// The Google client of platform/gcp against the fake: credentials, the
// metadata server, Monitoring pages and errors, cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/task.h"
#include "platform/gcp/credentials.h"
#include "platform/gcp/monitoring.h"
#include "platform/gcp/status.h"
#include "tests/fakes/gcp/fake_gcp.h"
#include "tests/fixtures/tempdir.h"

namespace zq::platform::gcp {
namespace {

using namespace std::chrono_literals;
using tests::TempDir;
using tests::fakes::gcp::FakeGoogle;
using tests::fakes::gcp::GenerateRSAKey;
using tests::fakes::gcp::LoopbackTransport;
using tests::fakes::gcp::RSAKey;

// The pair is made once per process and kept for its whole run, because generating a 2048-bit key
// for each test would be slow. The fixture registers the public half with the fake and the JSON
// files carry the private half, so both must come from this one function for signatures to verify.
const RSAKey& Key() {
  static const RSAKey* k = new RSAKey(GenerateRSAKey());
  return *k;
}

// The map moves into the returned function, which therefore owns it and can outlive the caller. A
// name that is not in the map gives nullopt, which stays distinct from a variable set to an empty
// text.
Getenv MapEnv(std::map<std::string, std::string> m) {
  return [m = std::move(m)](const std::string& k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// Fractions of a second are cut off. The fake judges JWT times by this value, taken from the same
// clock the client runs on, so advancing the clock moves both sides together.
int64_t UnixSeconds(base::Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
}

// The email and key id must equal those the GcpClient constructor registers, and token_uri points
// at the fake, so the port differs between fixtures. An empty project leaves project_id out
// altogether.
std::string ServiceAccountJSON(const FakeGoogle& g, const std::string& project) {
  nlohmann::json j = {{"type", "service_account"},
                      {"client_email", "agent@p.iam.gserviceaccount.com"},
                      {"private_key", Key().private_pem},
                      {"private_key_id", "kid-1"},
                      {"token_uri", g.TokenUrl()}};
  if (!project.empty()) j["project_id"] = project;
  return j.dump();
}

// The id, secret and refresh token match the AcceptRefresh call in the fixture. Unlike project_id
// above, quota_project_id is written even when it is empty.
std::string AuthorizedUserJSON(const FakeGoogle& g, const std::string& quota_project) {
  return nlohmann::json{{"type", "authorized_user"},
                        {"client_id", "cid"},
                        {"client_secret", "csecret"},
                        {"refresh_token", "1//refresh-secret"},
                        {"token_uri", g.TokenUrl()},
                        {"quota_project_id", quota_project}}
      .dump();
}

class GcpClient : public ::testing::Test {
 protected:
  GcpClient() : g_([this] { return UnixSeconds(clock_); }) {
    g_.AcceptServiceAccount("agent@p.iam.gserviceaccount.com", Key().public_pem, "kid-1");
    g_.AcceptRefresh("cid", "csecret", "1//refresh-secret");
    g_.SetMetadata("meta-project", "meta-instance");
  }
  // The lookup knows only the names in vars, so the variables of the machine running the tests do
  // not reach it. Each call builds a new Rest, but all of them read clock_.
  CredentialsEnv Env(std::map<std::string, std::string> vars) {
    return CredentialsEnv{MapEnv(std::move(vars)), std::make_shared<Rest>(LoopbackTransport(), clock_)};
  }

  // The order of these members matters: the fake's server threads read clock_ through the lambda
  // given to g_, so the clock must be built before the fake and destroyed after it.
  base::FakeClock clock_;
  FakeGoogle g_;
  TempDir dir_;
};

TEST_F(GcpClient, ServiceAccountJWTIsAcceptedAndOneTokenServesManyCalls) {
  auto env = Env({});
  auto creds = CredentialsFromFile(env, dir_.Write("sa.json", ServiceAccountJSON(g_, "sa-project")));
  ASSERT_TRUE(creds.ok()) << creds.error().text();
  EXPECT_EQ((*creds)->project_id, "sa-project");
  // Five calls with the clock standing still must lead to a single grant, which shows that the
  // token is kept and reused.
  for (int i = 0; i < 5; ++i) {
    auto t = (*creds)->tokens->Token(base::Context());
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(*t, "ya29.fake");
  }
  EXPECT_EQ(g_.TokenRequests(), 1);
  EXPECT_TRUE(g_.TokenRefusals().empty());

  // Shortly before it expires the token is renewed, once.
  clock_.Advance(3600s - TokenSource::kRenewBefore + 1s);
  // The token lives 3600 s, so the clock now stands one second inside the renewal window, with
  // kRenewBefore minus 1 s left. The first call fetches a second token and the next reuses it,
  // which brings the count to 2.
  ASSERT_TRUE((*creds)->tokens->Token(base::Context()).ok());
  ASSERT_TRUE((*creds)->tokens->Token(base::Context()).ok());
  EXPECT_EQ(g_.TokenRequests(), 2);
  EXPECT_TRUE(g_.TokenRefusals().empty());
}

TEST_F(GcpClient, AJWTOfAnotherKeyIsRefusedWithoutTheKeyInTheError) {
  RSAKey other = GenerateRSAKey();
  nlohmann::json j = nlohmann::json::parse(ServiceAccountJSON(g_, "p"));
  // Only the private key is swapped. Email, key id, audience and times stay right, so the
  // signature is the one check left to fail, and the refusal list must hold just that. The key
  // itself is well-formed, so loading succeeds and the refusal first shows when a token is asked
  // for.
  j["private_key"] = other.private_pem;
  auto creds = CredentialsFromJSON(Env({}), j.dump(), "/etc/sa.json");
  ASSERT_TRUE(creds.ok()) << creds.error().text();
  auto t = (*creds)->tokens->Token(base::Context());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().code(), kUnauthenticated);
  EXPECT_NE(t.error().text().find("status 400"), std::string::npos) << t.error().text();
  EXPECT_EQ(t.error().text().find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(g_.TokenRefusals(), std::vector<std::string>{"signature"});
}

TEST_F(GcpClient, RefreshGrantGivesATokenAndAWrongSecretStaysOutOfTheError) {
  auto creds = CredentialsFromJSON(Env({}), AuthorizedUserJSON(g_, "quota-p"), "adc.json");
  ASSERT_TRUE(creds.ok()) << creds.error().text();
  EXPECT_EQ((*creds)->project_id, "quota-p");
  EXPECT_TRUE((*creds)->tokens->Token(base::Context()).ok());

  // From here on the fake expects another refresh token, so the one in the file is refused.
  g_.AcceptRefresh("cid", "csecret", "1//another");
  // A second set of credentials is needed because the first already holds a valid token and would
  // answer without asking the endpoint.
  auto refused = CredentialsFromJSON(Env({}), AuthorizedUserJSON(g_, ""), "adc.json");
  ASSERT_TRUE(refused.ok());
  auto t = (*refused)->tokens->Token(base::Context());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text().find("refresh-secret"), std::string::npos) << t.error().text();
  EXPECT_EQ(t.error().text().find("csecret"), std::string::npos) << t.error().text();
}

TEST_F(GcpClient, BadFilesAreNamedByPathNeverByContent) {
  // Each case pairs a file's text with a fragment its error must contain. The first text is cut
  // off in the middle of a string, where a parser's own message might quote the input. The third
  // carries a real key, so that loading gets past the key and fails on the plain http address of a
  // host that is not local.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{\"type\":\"service_account\",\"private_key\":\"SECRET-KEY-TEXT", "not a JSON object"},
      {nlohmann::json{{"type", "service_account"}, {"client_email", "a@b"}, {"private_key", "SECRET-KEY-TEXT"},
                      {"token_uri", g_.TokenUrl()}}
           .dump(),
       "not a PEM private key"},
      {nlohmann::json{{"type", "service_account"}, {"client_email", "a@b"}, {"private_key", Key().private_pem},
                      {"token_uri", "http://tokens.example.com/token"}}
           .dump(),
       "neither https nor local"},
      {nlohmann::json{{"type", "authorized_user"}, {"client_id", "c"}, {"refresh_token", "SECRET-KEY-TEXT"}}.dump(),
       "no client_secret"},
      {nlohmann::json{{"type", "external_account"}}.dump(), "unsupported type \"external_account\""},
  };
  for (const auto& c : cases) {
    std::string path = dir_.Write("bad.json", c.text);
    auto creds = CredentialsFromFile(Env({}), path);
    ASSERT_FALSE(creds.ok()) << c.want;
    EXPECT_NE(creds.error().text().find(c.want), std::string::npos) << creds.error().text();
    EXPECT_NE(creds.error().text().find(path), std::string::npos) << creds.error().text();
    // "SECRET" catches the planted texts, and "BEGIN" below catches the real PEM key of the third
    // case.
    EXPECT_EQ(creds.error().text().find("SECRET"), std::string::npos) << creds.error().text();
    EXPECT_EQ(creds.error().text().find("BEGIN"), std::string::npos) << creds.error().text();
  }
  EXPECT_FALSE(CredentialsFromFile(Env({}), dir_.Join("missing.json")).ok());
}

TEST_F(GcpClient, ApplicationDefaultStepsInOrder) {
  std::string named = dir_.Write("named.json", ServiceAccountJSON(g_, "from-variable"));
  std::filesystem::create_directories(dir_.Join("sdk"));
  dir_.Write("sdk/application_default_credentials.json", AuthorizedUserJSON(g_, "from-cloudsdk-config"));
  std::filesystem::create_directories(dir_.Join("home/.config/gcloud"));
  dir_.Write("home/.config/gcloud/application_default_credentials.json", AuthorizedUserJSON(g_, "from-home"));
  std::string meta = g_.MetadataHost();
  // Each of the first three cases offers two sources at once, and the project id tells which one
  // won. Together they prove the order: named file, CLOUDSDK_CONFIG, HOME, metadata server. The
  // fourth has a HOME without a file, so the search goes on to the metadata server. The last
  // points the metadata host at a port where no server is expected, which leaves nothing to find.
  struct Case {
    std::map<std::string, std::string> vars;
    std::string project;  // empty: no credentials
  } cases[] = {
      {{{"GOOGLE_APPLICATION_CREDENTIALS", named}, {"CLOUDSDK_CONFIG", dir_.Join("sdk")}}, "from-variable"},
      {{{"CLOUDSDK_CONFIG", dir_.Join("sdk")}, {"HOME", dir_.Join("home")}}, "from-cloudsdk-config"},
      {{{"HOME", dir_.Join("home")}, {"GCE_METADATA_HOST", meta}}, "from-home"},
      {{{"HOME", dir_.Join("nohome")}, {"GCE_METADATA_HOST", meta}}, "meta-project"},
      {{{"HOME", dir_.Join("nohome")}, {"GCE_METADATA_HOST", "127.0.0.1:1"}}, ""},
  };
  for (const auto& c : cases) {
    auto creds = FindDefaultCredentials(Env(c.vars));
    if (c.project.empty()) {
      ASSERT_FALSE(creds.ok());
      EXPECT_NE(creds.error().text().find("could not find default credentials"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(creds.ok()) << c.project << ": " << creds.error().text();
    EXPECT_EQ((*creds)->project_id, c.project);
    // Fetching a token shows that the source found is usable, not just readable: the named file
    // goes through the JWT grant, the two gcloud files through the refresh grant.
    auto t = (*creds)->tokens->Token(base::Context());
    EXPECT_TRUE(t.ok()) << c.project << ": " << t.error().text();
  }
  EXPECT_EQ(g_.MetadataWithoutHeader(), 0);
  EXPECT_GE(g_.MetadataRequests(), 2);

  // A variable naming a file that does not work is an error, not a fallback.
  auto broken = FindDefaultCredentials(Env({{"GOOGLE_APPLICATION_CREDENTIALS", dir_.Join("none.json")}}));
  // This environment holds no other source, so a fallback would fail as well. Only the variable's
  // name in the text tells the two outcomes apart.
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().text().find("GOOGLE_APPLICATION_CREDENTIALS"), std::string::npos);
}

TEST_F(GcpClient, MetadataServerRefusesRequestsWithoutItsHeader) {
  httplib::Client plain("127.0.0.1", std::stoi(g_.MetadataHost().substr(10)));
  auto r = plain.Get("/computeMetadata/v1/project/project-id");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  Metadata m(Env({{"GCE_METADATA_HOST", g_.MetadataHost()}}));
  auto name = m.InstanceName(base::Context());
  ASSERT_TRUE(name.ok()) << name.error().text();
  EXPECT_EQ(*name, "meta-instance");
}

class Monitoring : public GcpClient {
 protected:
  // Goes the whole way from a credentials file to a client, with the endpoint variable sending
  // Monitoring calls to the fake. The client gets a pointer to clock_, so it must not outlive the
  // fixture. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  std::unique_ptr<MetricClient> Client() {
    ClientOptions o;
    o.credentials_file = dir_.Write("sa.json", ServiceAccountJSON(g_, "p"));
    o.getenv = MapEnv({{kMonitoringEndpointVar, g_.MonitoringUrl()}});
    o.transport = LoopbackTransport();
    o.clock = &clock_;
    auto c = MetricClient::New(o);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return std::move(*c);
  }
  // Next() has three outcomes: an error, an empty optional at the end of the listing, or an item.
  // An error drops the items read so far.
  static base::Result<std::vector<MetricDescriptor>> All(Iterator<MetricDescriptor> it) {
    std::vector<MetricDescriptor> out;
    while (true) {
      auto d = it.Next();
      if (!d.ok()) return d.error();
      if (!*d) return out;
      out.push_back(**d);
    }
  }
};

TEST_F(Monitoring, DescriptorsArePagedByPrefixAndARepeatedTokenEndsTheListing) {
  for (int i = 0; i < 5; ++i) {
    g_.AddDescriptor({"cloudsql.googleapis.com/database/m" + std::to_string(i), "1", "INT64", "GAUGE"});
  }
  g_.AddDescriptor({"compute.googleapis.com/instance/cpu", "1", "DOUBLE", "GAUGE"});
  // Five descriptors match the prefix, so pages of two come as 2, 2 and 1, which is three
  // requests. The compute descriptor must be filtered out.
  g_.SetDescriptorPageSize(2);
  auto client = Client();
  ListMetricDescriptorsRequest req{"projects/p", "metric.type=starts_with(\"cloudsql.googleapis.com/\")"};
  auto all = All(client->ListMetricDescriptors(base::Context(), req));
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ((*all)[4].type, "cloudsql.googleapis.com/database/m4");
  EXPECT_EQ((*all)[4].value_type, "INT64");
  EXPECT_EQ(g_.DescriptorRequests(), 3);

  g_.RepeatDescriptorToken(true);
  auto looped = All(client->ListMetricDescriptors(base::Context(), req));
  ASSERT_TRUE(looped.ok());
  EXPECT_EQ(looped->size(), 4u);  // the first page, then the page of token "0" once
  // Three requests came from the first listing and two from this one. Meeting the same token again
  // ends the listing, where following it would loop forever.
  EXPECT_EQ(g_.DescriptorRequests(), 5);
  EXPECT_EQ(g_.BadBearer(), 0);
  EXPECT_EQ(g_.TokenRequests(), 1);
}

TEST_F(Monitoring, ErrorsCarryCanonicalCodes) {
  auto client = Client();
  // A case with a status name gets an error body built from it, and one without gets the raw body.
  // The 503 therefore has only its HTTP status to derive a code from, and the two 200 answers fail
  // in decoding.
  struct Case {
    int http;
    std::string status, body;
    int code;
    std::string text;
  } cases[] = {
      {404, "NOT_FOUND", "", kNotFound, "rpc error: code = NotFound desc = scripted"},
      {400, "INVALID_ARGUMENT", "", kInvalidArgument, "code = InvalidArgument"},
      {499, "CANCELLED", "", kCanceled, "code = Canceled"},
      {429, "RESOURCE_EXHAUSTED", "", kResourceExhausted, "code = ResourceExhausted desc = scripted"},
      {503, "", "<html>busy</html>", kUnavailable, "desc = HTTP status 503"},
      {200, "", "{\"timeSeries\": 7}", kUnknown, "malformed answer"},
      {200, "", "not json", kUnknown, "malformed answer"},
  };
  for (const auto& c : cases) {
    // The failure is scripted for one request, so it is used up by the Next() of its own round.
    // Creating the iterator reports nothing; the error arrives with the first Next().
    g_.FailNext(c.http, c.status, "scripted", 1, c.body);
    auto it = client->ListTimeSeries(base::Context(), {"projects/p", "metric.type=\"x\"", clock_.Now(), clock_.Now()});
    auto s = it.Next();
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().code(), c.code) << s.error().text();
    EXPECT_NE(s.error().text().find(c.text), std::string::npos) << s.error().text();
    auto after = it.Next();  // an error ends the iterator
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(*after);
  }
}

TEST_F(Monitoring, PointsKeepWhatCanBeReadAndTheRequestNamesTheInterval) {
  // The first value is 2^53 + 1, which a double cannot hold, so it survives only if the text is
  // parsed as an integer. The other points cover a double, a start that is no time and a number
  // with trailing text. All four ends lie inside the requested interval, so the fake returns every
  // point.
  g_.AddSeries("cloudsql.googleapis.com/database/x",
               {{"", "2024-01-01T00:00:30.5Z", {{"int64Value", "9007199254740993"}}},
                {"2024-01-01T00:00:00Z", "2024-01-01T00:01:00Z", {{"doubleValue", 2.5}}},
                {"yesterday", "2024-01-01T00:01:10Z", {{"boolValue", true}}},
                {"", "2024-01-01T00:01:20Z", {{"int64Value", "12x"}}}});
  auto client = Client();
  auto it = client->ListTimeSeries(base::Context(), {"projects/p", "metric.type=\"cloudsql.googleapis.com/database/x\"",
                                                     clock_.Now() - 1min, clock_.Now() + 5min});
  auto s = it.Next();
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE(*s);
  const auto& p = (*s)->points;
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].value->int64_value, 9007199254740993);
  // A point without a start takes its end as the start. A start that is present but unreadable, as
  // in p[2], stays empty instead.
  EXPECT_EQ(p[0].interval->start_time, p[0].interval->end_time);
  EXPECT_EQ(p[1].value->double_value, 2.5);
  EXPECT_FALSE(p[2].interval->start_time);
  // "12x" is not read as 12: the value is left empty, but the point keeps its place in the series.
  EXPECT_FALSE(p[3].value);
  auto calls = g_.SeriesCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The fake clock starts at 2024-01-01T00:00:00Z, so one minute before and five minutes after
  // give these two texts.
  EXPECT_EQ(calls[0].start, "2023-12-31T23:59:00Z");
  EXPECT_EQ(calls[0].end, "2024-01-01T00:05:00Z");
  EXPECT_TRUE(calls[0].bearer_ok);
}

TEST_F(GcpClient, ACancelledContextEndsARequestAtOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  httplib::Server slow;
  slow.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // The cap of 20 s lets the test finish even if cancelling does nothing, and lies above the 10
    // s limit checked at the end, so such a client fails the test rather than hanging it.
    released.wait_for(std::chrono::seconds(20));
    res.set_content("late", "text/plain");
  });
  int port = slow.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { slow.listen_after_bind(); });
  for (int i = 0; i < 5000 && !slow.is_running(); ++i) std::this_thread::sleep_for(1ms);

  Rest rest(LoopbackTransport(), base::RealClock());
  base::Context ctx = base::Context().WithCancel();
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/slow";
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    // The delay gives the request time to reach the handler, so that the cancel hits a transfer in
    // progress.
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto r = rest.Do(ctx, req);
  auto took = std::chrono::steady_clock::now() - start;
  // All threads are joined before the first ASSERT, because a failing ASSERT returns at once and
  // destroying a joinable std::thread ends the process. The handler must be released before the
  // server's thread is joined, or the join would wait for its 20 s cap.
  canceller.join();
  release.set_value();
  slow.stop();
  serve.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kCanceled) << r.error().text();
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace zq::platform::gcp
