/*
 * Runs the API client against a fake HTTP service inside the test process and checks what was
 * sent, what came back and what was counted. The ClientTest cases share one pattern: register a
 * canned answer under a method and path, call a client method, then compare the Reply, the
 * requests the fake recorded and the client's statistics. The program's operator new and delete
 * are replaced by counting versions, which PeakGrowth reads to bound the memory spent on one
 * oversized or malformed answer. The API address is process-wide, so the fixture sets it before
 * each test and restores it afterwards.
 */
#include "api-client/client.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/codec.h"
#include "tests/fakes/service/service.h"

// Every allocation of this test program is counted, so that a test can say
// how much memory reading one answer took at its peak.
namespace {
// Usable bytes of the blocks handed out by the operator new below and not yet deleted. Direct
// malloc calls are not seen.
std::atomic<int64_t> live_bytes{0};
// High-water mark of live_bytes since PeakGrowth last reset it.
std::atomic<int64_t> peak_bytes{0};

// Counts the usable size rather than the requested one, because delete can ask for the same figure
// again without storing it. fetch_add returns the total before the addition, so the size is added
// once more to get the total with this block in it.
void CountAllocation(void* p) {
  int64_t now = live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = peak_bytes.load();
  // A failed exchange reloads peak with the stored value, so the loop ends once this total is
  // stored or another thread has stored one at least as high.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(size_t n) {
  // malloc(0) may return null, which would look like a failure here, while new must return a real
  // pointer even for zero bytes.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  CountAllocation(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free, while the block still exists.
  live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
// The size argument is dropped so that both forms subtract the usable size that was added. Using
// the requested size would leave live_bytes drifting upwards.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace zq::api_client {
namespace {

// The peak of live allocations while fn runs, above what was live before.
template <class F>
int64_t PeakGrowth(F fn) {
  int64_t before = live_bytes.load();
  // Forgets earlier, higher peaks, so only growth during fn shows. The counters are global: what
  // other threads allocate meanwhile is included, and calls must not be nested or run side by
  // side.
  peak_bytes.store(before);
  fn();
  return peak_bytes.load() - before;
}

using tests::CannedAnswer;
using tests::FakeService;

// Keeps the warnings in order, so a test can check both their text and how many there were.
class CapturingLog : public Logger {
 public:
  void Warnf(const std::string& m) override { lines.push_back(m); }
  std::vector<std::string> lines;
};

class ClientTest : public ::testing::Test {
 protected:
  // The client member is already built when this runs. That works because the engine asks for the
  // URL prefix at each request and not at construction.
  void SetUp() override { SetApiURI(svc.url()); }
  void TearDown() override { SetApiURI(std::string(kDefaultApiURI)); }
  // Declared before client, so it is built first and outlives it.
  FakeService svc;
  Client client{"tok"};
};

TEST_F(ClientTest, JsonBodiesGoGzippedWithTheFiveHeaders) {
  TextMap out;
  svc.Answer("GET", "/v2/hosts/7/agents/zq-mysql-metrics/config", {200, R"({"log-level":"6"})"});
  Reply r = client.Agents.GetConfig(7, "zq-mysql-metrics", &out);
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(out.at("log-level"), "6");
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  // The fake's HTTP server does not read GET bodies; the size shows it was {}.
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  EXPECT_EQ(q.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(q.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(q.Header("Accept"), "application/json");
  EXPECT_EQ(q.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(q.Header("Pragma"), "no-cache");
  EXPECT_EQ(q.Header("User-Agent"), "kavrimot-go-api-client/v0.2.4");
  EXPECT_EQ(q.wire_size, base::GzipCompress("{}").value().size());
}

// In read-only mode a changing call gets a made-up success of the kind Engine::DryRun builds, and
// neither the fake nor the request counter notices it. A GET still goes out, as it changes
// nothing.
TEST_F(ClientTest, DryRunMutesChangingCallsButSendsGets) {
  client.SetReadOnly(true);
  Reply r = client.Hosts.ReportVariables(7, {{"a", "b"}});
  EXPECT_TRUE(r.ok());
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 200);
  EXPECT_EQ(r.response->Status, "200 OK");
  EXPECT_EQ(svc.RequestCount(), 0u);
  EXPECT_EQ(client.GetStats().requests, 0u);
  TextMap out;
  // No answer is registered for this path, so the fake's default answer has to be one the client
  // accepts.
  EXPECT_TRUE(client.Agents.GetConfig(7, "a", &out).ok());
  EXPECT_EQ(svc.RequestCount(), 1u);
  EXPECT_EQ(client.GetStats().requests, 1u);
}

TEST_F(ClientTest, StatusBoundariesAndTheStatusError) {
  // The limit is StatusCode > 299, so 299 is the last success and 300 the first error. 300 is not
  // among the codes treated as redirects and gets the plain status text. A delete has no body,
  // hence 0 bytes.
  struct Case {
    int status;
    bool ok;
    const char* err;
  } cases[] = {
      {200, true, ""},
      {299, true, ""},
      {300, false, "HTTP Status Code: 300 Multiple Choices [sending 0 bytes]"},
      {404, false, "HTTP Status Code: 404 Not Found [sending 0 bytes]"},
  };
  for (const auto& c : cases) {
    svc.Answer("DELETE", "/v2/hosts/5", {c.status, ""});
    Reply r = client.Hosts.Delete(5);
    EXPECT_EQ(r.ok(), c.ok) << c.status;
    ASSERT_TRUE(r.response) << c.status;
    EXPECT_EQ(r.response->StatusCode, c.status);
    if (!c.ok) {
      EXPECT_EQ(r.error.text(), c.err);
    }
  }
  svc.Answer("PUT", "/v2/hosts/5/variables", {500, ""});
  Reply r = client.Hosts.ReportVariables(5, {{"k", "v"}});
  // The deletes above sent no body bytes, so the total under "hosts" is exactly the compressed
  // size of this one PUT, the number the error text must show.
  uint64_t sent = client.GetStats().bytesPerKey.at("hosts");
  EXPECT_EQ(r.error.text(), base::Sprintf("HTTP Status Code: 500 Internal Server Error [sending %d bytes]", sent));
}

TEST_F(ClientTest, RedirectIsReturnedWithAnError) {
  CannedAnswer a{302, ""};
  // The single recorded request shows that this target was not fetched. 302 is also above 299, but
  // the redirect error is set first and the status error does not replace it.
  a.headers["Location"] = "http://127.0.0.1:1/elsewhere";
  svc.Answer("POST", "/v2/events", a);
  Event e;
  Reply r = client.Events.Create(e);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 302);
  EXPECT_NE(r.error.text().find("api-client does not follow HTTP redirects"), std::string::npos) << r.error.text();
  EXPECT_EQ(svc.RequestCount(), 1u);
  EXPECT_EQ(client.GetStats().requests, 1u);
}

TEST_F(ClientTest, DeclaredLengthsDecideDecoding) {
  // Declared empty: the result stays as it was, no error.
  HostID id{5, "keep", 1};
  CannedAnswer zero{200, ""};
  // A ContentLength of 0 makes Exchange skip the decoder, which leaves the fields of id untouched.
  zero.declared_length = 0;
  svc.Answer("GET", "/v2/installtokens", zero);
  Reply r = client.Tokens.GetHostID(&id);
  EXPECT_EQ(id.Hash, "keep");
  // Declared longer than what arrives: an error.
  CannedAnswer liar{200, ""};
  // Nothing arrives although ten bytes are promised. Were the length unknown, an empty body would
  // pass, since running out of input counts as an error only when the declared length is above
  // zero.
  liar.declared_length = 10;
  svc.Answer("GET", "/v2/hosts/1/config", liar);
  TextMap cfg;
  EXPECT_FALSE(client.Hosts.GetConfig(1, &cfg).ok());
  // A bad body is the decoder's error, with the answer.
  svc.Answer("GET", "/v2/hosts/2/config", {200, "[1,2"});
  Reply bad = client.Hosts.GetConfig(2, &cfg);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.response);
}

TEST_F(ClientTest, UnexpectedPayloadIsLoggedOnce) {
  CapturingLog log;
  client.SetLog(&log);
  // 120 bytes in all, of which the log shows 50: the newline as a dot and then 49 of the x's. The
  // logged path lacks "/v2" because that belongs to the engine's prefix.
  std::string body = "\n" + std::string(119, 'x');
  svc.Answer("POST", "/v2/hosts/3/agents/a/checkin", {200, body, {}, "text/plain"});
  AgentStatus st;
  EXPECT_TRUE(client.Agents.CheckIn(3, "a", st).ok());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "POST /hosts/3/agents/a/checkin unexpected payload[120] \"." + std::string(49, 'x') + "\"");
  // An error answer is not reported.
  svc.Answer("POST", "/v2/hosts/3/agents/a/checkin", {500, body});
  client.Agents.CheckIn(3, "a", st);
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(ClientTest, StatisticsPerFirstPathSegment) {
  Event e;
  client.Events.Create(e);
  client.Queries.AddSamples({QuerySample{}});
  client.Hosts.ModifyTags(7, TagsPayload{});
  client.Ping.Ping();
  // The fake lists requests in the order they were sent: event, samples, tags, ping. The indexes
  // below rely on that order.
  Stats s = client.GetStats();
  EXPECT_EQ(s.requests, 4u);
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(s.bytesPerKey.at("events"), reqs[0].wire_size);
  EXPECT_EQ(s.bytesPerKey.at("queries"), reqs[1].wire_size);
  EXPECT_EQ(s.bytesPerKey.at("hosts"), reqs[2].wire_size);
  EXPECT_EQ(s.bytesPerKey.size(), 3u);  // HEAD counts only as a request
  EXPECT_EQ(s.bytes, reqs[0].wire_size + reqs[1].wire_size + reqs[2].wire_size);
  EXPECT_EQ(e.Group, "system");

}

TEST_F(ClientTest, ProcessStatisticsSumEveryClientAndKeepTheDestroyedOnes) {
  // Earlier tests in the same process have already added to these totals, so only differences from
  // this snapshot can be compared.
  Stats before = GetStats();
  Event e;
  client.Events.Create(e);
  uint64_t other_events = 0;
  {
    // Lives in its own block so that it is destroyed before the second look at the totals.
    Client other("t2");
    other.Events.Create(e);
    other.Ping.Ping();
    other_events = other.GetStats().bytesPerKey.at("events");
    Stats all = GetStats();
    // One request from client and two from other, the event and the ping.
    EXPECT_EQ(all.requests, before.requests + 3);
    // The snapshot is read with [] because "events" may be missing when this test runs first; that
    // gives 0, where at() would throw.
    EXPECT_EQ(all.bytesPerKey.at("events"),
              before.bytesPerKey["events"] + client.GetStats().bytesPerKey.at("events") + other_events);
  }
  // The totals are cumulative counters: a client going away must not lower them.
  Stats after = GetStats();
  EXPECT_EQ(after.requests, before.requests + 3);
  EXPECT_EQ(after.bytesPerKey.at("events"),
            before.bytesPerKey["events"] + client.GetStats().bytesPerKey.at("events") + other_events);
  // The ping adds no bytes, so the event is all that other contributes.
  EXPECT_EQ(after.bytes, before.bytes + client.GetStats().bytes + other_events);
}

TEST(StatsKey, FirstSegmentOrUnderscore) {
  // The key is the text between the leading slash and the next one. A query is not cut off, so
  // "/hosts?multi=true" is a key of its own. A missing leading slash or an empty first segment
  // gives "_".
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {{"/events", "events"},          {"/queries/samples", "queries"}, {"/hosts/7/tags", "hosts"},
               {"/hosts?multi=true", "hosts?multi=true"}, {"/", "_"},         {"", "_"},
               {"x/y", "_"},                    {"//x", "_"}};
  for (const auto& c : cases) EXPECT_EQ(statsKey(c.path), c.key) << c.path;
}

TEST(BuildQueryString, FormEncodesInKeyOrder) {
  // The entries are listed out of order and come out sorted, a before id. A space becomes "+", and
  // the "&" and "=" inside a value become %26 and %3D so they cannot be read as separators.
  QueryMap q{{"id", "43"}, {"a", "b c"}, {"z", "&="}};
  EXPECT_EQ(buildQueryString(&q), "?a=b+c&id=43&z=%26%3D");
  QueryMap empty;
  EXPECT_EQ(buildQueryString(&empty), "");
  EXPECT_EQ(buildQueryString(nullptr), "");
}

TEST(CanonicalHeaderKey, CapitalisesEachWord) {
  EXPECT_EQ(CanonicalHeaderKey("x-zq-meta-credential-type"), "X-Zq-Meta-Credential-Type");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  // A space is not allowed in a header name, so the name comes back unchanged and not half
  // converted.
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
  ApiResponse r;
  // The same name twice checks that the first value is kept, and "Other" that names without the
  // prefix are left out.
  r.Header = {{"X-Zq-Meta-Credential-Type", "managed"}, {"X-Zq-Meta-Credential-Type", "second"}, {"Other", "x"}};
  auto meta = r.Meta();
  EXPECT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta.at("Credential-Type"), "managed");
}

TEST_F(ClientTest, HostListFiltersAndCredentials) {
  svc.Answer("GET", "/v2/hosts", {200, R"({"data":[{"id":43,"description":"mine"}]})"});
  std::vector<Host> hosts;
  // The query that arrives carries the second set's id, 43; nothing of 42 is sent.
  ASSERT_TRUE(client.Hosts.List({{{"id", "42"}}, {{"id", "43"}, {"a", "b c"}}}, &hosts).ok());
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].Description, "mine");
  EXPECT_EQ(svc.Requests()[0].query, "a=b+c&id=43");

  TextMap creds;
  uint64_t before = client.GetStats().requests;
  // An empty host type is refused before anything is sent, so there is no response and the request
  // count stands still.
  Reply r = client.Hosts.GetCredentials(7, "", &creds);
  EXPECT_EQ(r.error.text(), "empty host type");
  EXPECT_FALSE(r.response);
  EXPECT_EQ(client.GetStats().requests, before);

  CannedAnswer a{200, R"({"user":"u"})"};
  a.headers["X-Zq-Meta-Credential-Type"] = "managed";
  svc.Answer("GET", "/v2/hosts/7/credentials", a);
  r = client.Hosts.GetCredentials(7, "mysql", &creds);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(creds.at("user"), "u");
  EXPECT_EQ(r.response->Get("X-Zq-Meta-Credential-Type"), "managed");
  EXPECT_EQ(svc.Requests().back().query, "type=mysql");
}

TEST_F(ClientTest, ReportConfigMasksSecretsAndSensitiveOptions) {
  ConfigData d;
  // The fields are value, source and the sensitive flag. Here the name's "secret-" prefix alone
  // causes masking, while api-token is masked for its flag. A missing value stays null, and an
  // empty source or a false flag is left out of the JSON.
  d.Elems["secret-x"] = {std::string("v"), "cmdline", false};
  d.Elems["secret-empty"] = {std::nullopt, "", false};
  d.Elems["api-token"] = {std::string("abc"), "environ", true};
  d.Elems["log-level"] = {std::string("4"), "", false};
  ASSERT_TRUE(client.Agents.ReportConfig(1, "a", d).ok());
  // The fake's body is the text after gzip is undone; wire_size is the length that travelled.
  auto body = svc.Requests()[0].body;
  EXPECT_EQ(body,
            R"({"Elems":{"api-token":{"value":"secret","source":"environ","sensitive":true},)"
            R"("log-level":{"value":"4"},"secret-empty":{"value":null},"secret-x":{"value":"secret","source":"cmdline"}}})");
  EXPECT_EQ(svc.Requests()[0].path, "/v2/hosts/1/agents/a/config/current");
  EXPECT_EQ(svc.Requests()[0].query, "version=1");
  // Masking must work on a copy: the caller's own value is still "v".
  EXPECT_EQ(*d.Elems["secret-x"].Value, "v");
}

TEST_F(ClientTest, ConfigAnswersWithNullsAndAnyValuesAreRead) {
  // A null option value reads as an empty one; the report's answer is any
  // object, read and dropped.
  svc.Answer("GET", "/v2/hosts/7/agents/a/config", {200, R"({"log-level":"6","proxy-uri":null})"});
  svc.Answer("PUT", "/v2/hosts/7/agents/a/config/current", {200, R"({"ok":true,"n":[1,null]})"});
  TextMap out;
  Reply r = client.Agents.GetConfig(7, "a", &out);
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(out, (TextMap{{"log-level", "6"}, {"proxy-uri", ""}}));
  Reply report = client.Agents.ReportConfig(7, "a", ConfigData{});
  EXPECT_TRUE(report.ok()) << report.error.text();
}

TEST_F(ClientTest, WaitExclusionRefreshPeriod) {
  // Only a max-age above zero is taken over. Zero, text that is no number and a missing header all
  // fall back to 86400 seconds, one day.
  struct Case {
    const char* field;
    int64_t want;
  } cases[] = {{"max-age=300", 300}, {"max-age=0", 86400}, {"max-age=x", 86400}, {nullptr, 86400}};
  for (const auto& c : cases) {
    CannedAnswer a{200, R"({"data":["x"]})"};
    if (c.field) a.headers["X-ZQ-Wait-Exclusion-Refresh"] = c.field;
    svc.Answer("GET", "/v2/queries/waits/exclusions", a);
    std::vector<std::string> out;
    // No case expects -1, so a call that left refresh unwritten would show.
    int64_t refresh = -1;
    client.Queries.GetWaitTypeExclusions({"mysql", "", "8.0"}, &out, &refresh);
    EXPECT_EQ(refresh, c.want) << (c.field ? c.field : "none");
    EXPECT_EQ(out, std::vector<std::string>{"x"});
  }
  svc.Answer("GET", "/v2/queries/waits/exclusions", {500, ""});
  int64_t refresh = -1;
  client.Queries.GetWaitTypeExclusions({}, nullptr, &refresh);
  // A failed request sets the period to 0, not to the one-day default, and accepts a null result
  // list.
  EXPECT_EQ(refresh, 0);
}

TEST_F(ClientTest, SeriesCompressRoundTripAndProfileBody) {
  std::vector<HostMetrics> series{{1, {{"m", 10, {{1, 2.5}, {2, 3}}}}}};
  auto z = client.Metrics.GetSeriesCompressed(series);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(client.Metrics.UncompressSeries(z.value()).value(), series);
  EXPECT_FALSE(client.Metrics.UncompressSeries("junk").ok());
  // The series are compressed already and must not be compressed twice: the wire size equals that
  // of z, and undoing gzip once gives the JSON back.
  ASSERT_TRUE(client.Metrics.AddSeriesCompressed(z.value()).ok());
  EXPECT_EQ(svc.Requests()[0].body, base::json::Marshal(series).value());
  EXPECT_EQ(svc.Requests()[0].wire_size, z.value().size());
  EXPECT_EQ(svc.Requests()[0].Header("Content-Encoding"), "gzip");

  // The explicit length makes the profile exactly two raw bytes. 01 02 is "AQI=" in base64, sent
  // as a JSON string with its quotes.
  ASSERT_TRUE(client.Agents.SendProfile(1, "a", "cpu", std::string("\x01\x02", 2)).ok());
  EXPECT_EQ(svc.Requests()[1].body, "\"AQI=\"");
  EXPECT_EQ(svc.Requests()[1].path, "/v2/hosts/1/agents/a/profiles/cpu");
}

TEST_F(ClientTest, PingTreatsOtherSuccessCodesAsErrors) {
  // 204 passes as a success in other calls, but a ping accepts only 200. The error text here
  // carries no byte count.
  svc.Answer("HEAD", "/v2/ping", {204, ""});
  Reply r = client.Ping.Ping();
  EXPECT_EQ(r.error.text(), "HTTP Status Code: 204 No Content");
  svc.Answer("HEAD", "/v2/ping", {200, ""});
  EXPECT_TRUE(client.Ping.AuthPing().ok());
  EXPECT_EQ(svc.Requests().back().method, "HEAD");
  EXPECT_EQ(svc.Requests().back().query, "auth=1");
}

TEST_F(ClientTest, SetClusterAndHostIdChecks) {
  svc.Answer("PUT", "/v2/hosts/4/cluster", {200, R"({"cluster":12})"});
  uint64_t cluster = 0;
  ASSERT_TRUE(client.Hosts.SetCluster(4, "  c1 ", &cluster).ok());
  EXPECT_EQ(cluster, 12u);
  // The spaces around the name were trimmed before sending.
  EXPECT_EQ(svc.Requests().back().body, R"({"name":"c1"})");
  svc.Answer("PUT", "/v2/hosts/4/cluster", {200, R"({"other":1})"});
  EXPECT_EQ(client.Hosts.SetCluster(4, "c1", &cluster).error.text(), "cluster field invalid or not present");
  // The 12 from the call before is cleared, so a failed call leaves no old cluster behind.
  EXPECT_EQ(cluster, 0u);

  // The client's token is "tok", so a hash of "tok" marks the token as invariant and requires ID
  // 0. The last case shows that ID 0 is also accepted with another hash, as long as Env is above
  // 0.
  struct Case {
    const char* body;
    const char* err;
  } cases[] = {{R"({"id":1,"hash":"","env":1})", "invalid API response: blank Hash"},
               {R"({"id":1,"hash":"tok","env":1})", "invalid API response: expected ID=0 for invariant token"},
               {R"({"id":0,"hash":"h","env":0})", "invalid API response: expected Env>0"},
               {R"({"id":0,"hash":"h","env":2})", ""}};
  for (const auto& c : cases) {
    svc.Answer("GET", "/v2/installtokens", {200, c.body});
    HostID id;
    EXPECT_EQ(client.Tokens.GetHostID(&id).error.text(), c.err) << c.body;
  }
}

}  // namespace
}  // namespace zq::api_client

namespace zq::api_client {
namespace {

// Repeats whole pieces until at least the given number of bytes is reached, so the result can run
// over: "{}," for 8388608 bytes gives 8388609. The piece must not be empty, or the loop would not
// end. The reserve leaves room for the overrun and avoids regrowth.
std::string Repeat(std::string_view piece, size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

TEST_F(ClientTest, HostileAnswersFailWithinBoundedMemoryAndAreCounted) {
  constexpr size_t kMiB = size_t(1) << 20;
  // The cases hit four different limits: bytes received, bytes after inflating, nesting, and
  // memory for the decoded values. For the nesting case, the opening text is 8 bytes and its brace
  // is level 1, so the bracket at offset 8 is level 2 and the one at offset 71 is level 65, the
  // first beyond 64.
  struct Case {
    const char* name;
    std::string body;
    bool gzipped;
    std::vector<std::string> error;  // each in the error text
    size_t peak;  // what reading it may take at most, the fake's copies of the answer included
  } cases[] = {
      {"oversize", R"({"data":[)" + std::string(33 * kMiB, ' ') + "]}", false,
       {"/v2/hosts", "larger than 33554432 bytes"}, 120 * kMiB},
      {"gzip bomb", base::GzipCompress(R"({"data":[)" + std::string(100 * kMiB, ' ') + "]}").value(), true,
       {"GET /hosts", "exceeds 67108864 bytes"}, 128 * kMiB},
      {"deep nesting", R"({"data":)" + std::string(8 * kMiB, '['), false,
       {"GET /hosts", "nesting deeper than 64 at offset 71"}, 48 * kMiB},
      {"many small objects", R"({"data":[)" + Repeat("{},", 8 * kMiB) + "{}]}", false,
       {"GET /hosts", "needs more than"}, 128 * kMiB},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken now, because the body is moved away on the next statement.
    size_t size = c.body.size();
    // Not a type the fake's server would compress on its own.
    CannedAnswer a{200, std::move(c.body), {}, "application/octet-stream"};
    if (c.gzipped) a.headers["Content-Encoding"] = "gzip";
    svc.Answer("GET", "/v2/hosts", std::move(a));
    uint64_t before = client.GetStats().requests;
    std::vector<Host> hosts;
    Reply r;
    // The answer already sits in the fake when measuring starts, so the growth covers only the
    // copies and buffers made while serving and reading it.
    int64_t growth = PeakGrowth([&] { r = client.Hosts.List({}, &hosts); });
    EXPECT_FALSE(r.ok());
    for (const auto& want : c.error) EXPECT_NE(r.error.text().find(want), std::string::npos) << r.error.text();
    EXPECT_TRUE(hosts.empty());
    // A request whose answer was rejected still counts as one that was sent.
    EXPECT_EQ(client.GetStats().requests, before + 1);
    EXPECT_LT(growth, static_cast<int64_t>(c.peak)) << growth << " for " << size;
  }
}

TEST_F(ClientTest, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  // The literal is split before "b" because a hex escape takes in every hex digit that follows,
  // and b is one. Neither 0xff nor 0xc3 followed by "b" is valid UTF-8.
  svc.Answer("GET", "/v2/hosts/7/agents/a/config", {200, "{\"log-level\":\"6\",\"x\":\"a\xff\xc3" "b\"}"});
  svc.Answer("GET", "/v2/hosts/7/credentials", {200, "{\"user\":\"u\",\"password\":\"s\xe9" "cret\"}"});
  TextMap config;
  Reply r = client.Agents.GetConfig(7, "a", &config);
  ASSERT_TRUE(r.ok()) << r.error.text();
  // EF BF BD is U+FFFD in UTF-8, once for each of the two bad bytes. The text around them
  // survives.
  EXPECT_EQ(config.at("x"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
  TextMap creds;
  r = client.Hosts.GetCredentials(7, "mysql", &creds);
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(creds.at("password"), "s\xef\xbf\xbd" "cret");
}

TEST_F(ClientTest, DecodeErrorsNameThePathAndOffsetButNoAnswerBytes) {
  // Offsets count from 0 within the body. In the first case the password's text starts at 24, its
  // seven letters end at 30 and the control byte is at 31. In the third, the unquoted value begins
  // at 12.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"{\"user\":\"u\",\"password\":\"hunter2\x01\"}", "GET /hosts/7/credentials?type=mysql: json: syntax error at offset 31"},
      {"{\"user\":\"u\",\"password\":\"hunter2", "GET /hosts/7/credentials?type=mysql: json: unexpected end of input"},
      {"{\"password\":hunter2}", "GET /hosts/7/credentials?type=mysql: json: syntax error at offset 12"},
      {"{\"password\":7}", "GET /hosts/7/credentials?type=mysql: json: field password: json: cannot read number as a string"},
  };
  for (const auto& c : cases) {
    svc.Answer("GET", "/v2/hosts/7/credentials", {200, c.body});
    TextMap creds;
    Reply r = client.Hosts.GetCredentials(7, "mysql", &creds);
    EXPECT_EQ(r.error.text(), c.error) << c.body;
    // Searches for a part of the password, so that a shortened excerpt in the error would be
    // caught as well.
    EXPECT_EQ(r.error.text().find("hunter"), std::string::npos);
  }
}

}  // namespace
}  // namespace zq::api_client
