/*
 * Tests the connection loop against a fake service, a scripted connector and a fake clock. Tests
 * that need waits run the loop on a task through Start and move the clock with the Drive helpers;
 * those that connect in the first cycle call ConnectToDB directly, as no wait comes up. The
 * service handler records requests and the connector records attempts, each under its own mutex,
 * and the tests compare these records with the logs, the check-in state and the feature. The call
 * counter is process-wide, so a test that checks first-call behaviour more than once has to reset
 * it in between.
 */
#include "agents/metricagent/connect.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/checkin/checkin.h"
#include "agents/features/features.h"
#include "base/task.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/tempdir.h"

namespace zq::agents::metricagent {
namespace {

using namespace std::chrono_literals;
using common::CredValue;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Records what the loop hands it and answers from its settings.
class FakeConnector final : public Connector {
 public:
  std::string HostType() override { return "mysql"; }

  base::Result<Creds> SetupUser(const Creds& root, std::string_view) override {
    // The root credentials are recorded before the error is returned, so Setups() counts failed
    // tries as well. The user returned carries over the address but neither "root" nor "source".
    std::lock_guard<std::mutex> lock(mu_);
    setups_.push_back(root);
    if (setupError) return setupError;
    return Creds{{"user", "kavrimot"}, {"pass", "generated"}, {"host", CredValue(root, "host")},
                 {"port", CredValue(root, "port")}};
  }

  Attempt TryConnecting(const Creds& creds, std::string_view) override {
    // Runs before the mutex is taken, so the callback may itself call Tried() or Setups() without
    // a deadlock.
    if (onTry) onTry();
    std::lock_guard<std::mutex> lock(mu_);
    tried_.push_back(creds);
    // The current attempt is already counted: with connectOn at 2 the first attempt sees size 1
    // and fails, the second sees 2 and connects.
    if (connectOn > 0 && static_cast<int>(tried_.size()) >= connectOn) return {std::make_shared<int>(1), {}, creds};
    return {nullptr, base::Error("dial tcp 127.0.0.1:3306: connect: connection refused"), {}};
  }

  std::vector<Creds> Tried() {
    std::lock_guard<std::mutex> lock(mu_);
    return tried_;
  }
  std::vector<Creds> Setups() {
    std::lock_guard<std::mutex> lock(mu_);
    return setups_;
  }

  // The attempt (from 1) that connects, and every later one; 0: none.
  std::atomic<int> connectOn{0};
  // Called at the start of every attempt.
  std::function<void()> onTry;
  // The failure of every SetupUser; none: it succeeds.
  base::Error setupError;

 private:
  // Guards both records, which the loop's task writes while the test thread reads them.
  std::mutex mu_;
  std::vector<Creds> tried_;
  std::vector<Creds> setups_;
};

// The 7 is the host id that the fixture puts in env; the two must stay equal or Answer won't
// recognise the requests.
constexpr char kCredsPath[] = "/v2/hosts/7/credentials";

class ConnectLoop : public testing::Test {
 protected:
  // Check-in, feature and call-count state belong to the process, so they are cleared before the
  // fixture registers its own feature and points the API at the fake service.
  ConnectLoop() {
    checkin::ResetForTest();
    features::ResetForTest();
    ResetConnectForTest();
    api_client::SetApiURI(svc.url());
    feature = features::Register("DB Connection", "DB Connection");
    env.client = &client;
    env.hostId = 7;
    env.clock = &clock;
    env.binding = "127.0.0.1:3306";
    env.feature = feature;
    // Uptime follows the fake clock and starts at 0, so a test reaches the critical limit by
    // advancing time.
    env.uptime = [this] { return static_cast<uint32_t>(Elapsed()); };
    svc.SetHandler([this](const tests::RecordedRequest& r) { return Answer(r); });
  }
  ~ConnectLoop() override {
    // A loop parked on the fake clock would never return by itself, so it has to be cancelled
    // before the join. The join must come before the members it uses are destroyed.
    if (!cancel.Fired()) cancel.Fire();
    task.Join();
    ResetConnectForTest();
    checkin::ResetForTest();
    features::ResetForTest();
    api_client::SetApiURI(std::string(api_client::kDefaultApiURI));
  }

  // Whole fake seconds since the fixture was built; dividing one duration by another gives a plain
  // number.
  int64_t Elapsed() { return (clock.Monotonic() - start) / 1s; }

  // The answers to the credentials requests in turn; the last one repeats.
  void ScriptCreds(std::vector<tests::CannedAnswer> answers) {
    std::lock_guard<std::mutex> lock(mu);
    credAnswers = std::move(answers);
  }
  static tests::CannedAnswer Creds200(const std::string& body, const std::string& type) {
    return tests::CannedAnswer(200, body, {{"X-Zq-Meta-Credential-Type", type}});
  }

  // Handles every request to the fake service: credential reads and writes and asserts are
  // recorded, and whatever isn't a credentials request gets an empty 200.
  tests::CannedAnswer Answer(const tests::RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    if (r.method == "GET" && r.path == kCredsPath) {
      credTimes.push_back(Elapsed());
      credQueries.push_back(r.query);
      // This request is already in credTimes, so the third request with one scripted answer gives
      // min(3, 1) - 1 = 0, the last answer again. With no script the subtraction wraps, but the
      // next line then answers "{}" without using the index.
      size_t i = std::min(credTimes.size(), credAnswers.size()) - 1;
      return credAnswers.empty() ? tests::CannedAnswer(200, "{}") : credAnswers[i];
    }
    if (r.method == "PUT" && r.path == kCredsPath) {
      puts.push_back(r.body);
      return putAnswer;
    }
    if (r.method == "POST" && r.path == "/v2/asserts/asserts") asserts.push_back(r.body);
    return tests::CannedAnswer(200, "");
  }

  void Start(Creds base = {}) {
    // The base credentials are captured by copy because the task outlives this call.
    task = base::Spawn("connectTest", [this, base] {
      result = ConnectToDB(conn, base, cancel, env);
      // Set after result is stored, so whoever sees done may read result.
      done = true;
    });
  }

  // Moves the fake clock a second at a time while the loop waits, until the
  // condition holds or the loop has returned.
  bool DriveUntil(const std::function<bool()>& until) {
    // Measured in real time, so a loop that never gets there fails the test and doesn't hang it.
    const base::MonoTime limit = base::RealClock().Monotonic() + 20s;
    while (!until()) {
      // The condition may have come true between the check above and the loop's return, so it is
      // evaluated once more.
      if (done) return until();
      if (base::RealClock().Monotonic() > limit) return false;
      // Parked, the loop changes nothing: test again before moving the clock.
      if (clock.AwaitPending(1, 20ms) && !until()) clock.Advance(1s);
    }
    return true;
  }
  // Until the loop is waiting again after the condition holds.
  bool DriveUntilWaiting(const std::function<bool()>& until) {
    // Waiting for the loop to park matters because a cycle still does work after the attempt or
    // request is recorded: its asserts and warnings are complete only then.
    return DriveUntil(until) && clock.AwaitPending(1);
  }
  bool DriveToEnd() {
    bool ok = DriveUntil([this] { return done.load(); });
    // After the join, result can be read without a lock.
    task.Join();
    return ok;
  }

  std::vector<int64_t> CredTimes() {
    std::lock_guard<std::mutex> lock(mu);
    return credTimes;
  }
  // The posted asserts, each body an array of one.
  std::vector<nlohmann::json> Asserts() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<nlohmann::json> out;
    for (const auto& b : asserts) {
      auto j = nlohmann::json::parse(b);
      EXPECT_TRUE(j.is_array() && j.size() == 1) << b;
      out.push_back(j.at(0));
    }
    return out;
  }
  std::vector<std::string> Puts() {
    std::lock_guard<std::mutex> lock(mu);
    return puts;
  }
  std::string CheckinStatus() {
    for (const auto& t : checkin::TasksForTest()) {
      if (t.Name == "connectToDB") return t.Status;
    }
    return "";
  }
  api_client::AgentFeature Feature() {
    for (const auto& f : features::ListForTest()) {
      if (f.Name == "DB Connection") return f;
    }
    return {};
  }
  std::string WriteCredsFile(const std::string& content, mode_t mode = 0600) {
    std::string p = dir.Write("creds.json", content);
    ::chmod(p.c_str(), mode);
    env.credentialsFile = p;
    return p;
  }

  // Captures from debug level up, as the masked credentials are logged as a debug line.
  tests::LogCapture logs{log::kDebug, true};
  tests::FakeService svc;
  api_client::Client client{"tok"};
  base::FakeClock clock;
  // Has to stay below clock, since members are initialised in the order they are declared.
  const base::MonoTime start = clock.Monotonic();
  tests::TempDir dir;
  FakeConnector conn;
  std::shared_ptr<features::Feature> feature;
  ConnectEnv env;
  base::Signal cancel;
  base::Task task;
  std::atomic<bool> done{false};
  Connection result;

  // Guards the script and the records that the service handler fills while the test reads them.
  std::mutex mu;
  std::vector<tests::CannedAnswer> credAnswers;
  std::vector<int64_t> credTimes;
  std::vector<std::string> credQueries;
  tests::CannedAnswer putAnswer{200, ""};
  std::vector<std::string> puts;
  std::vector<std::string> asserts;
};

TEST_F(ConnectLoop, RequestsBackOffAndACancelDuringAWaitReturnsAtOnce) {
  ScriptCreds({{500, "{}"}});
  Start();
  ASSERT_TRUE(DriveUntilWaiting([this] { return CredTimes().size() >= 6; }));
  // The gaps are 5, 10, 30, 61 and again 61 s: the last wait repeats.
  EXPECT_THAT(CredTimes(), ElementsAre(0, 5, 15, 45, 106, 167));
  EXPECT_EQ(credQueries.at(0), "type=mysql");
  // The same failure is warned once within 600 s.
  EXPECT_EQ(logs.Count("[WARN] ConnectToDB: HTTP 500 can't get credentials: HTTP Status Code: 500"), 1u);

  // Real time is measured here because the fake clock stands still: only the signal itself can
  // wake the wait, and the fake time remains 167.
  const base::MonoTime before = base::RealClock().Monotonic();
  cancel.Fire();
  task.Join();
  EXPECT_LT(base::RealClock().Monotonic() - before, 2s);
  EXPECT_EQ(Elapsed(), 167);
  EXPECT_FALSE(result.handle);
  EXPECT_THAT(result.info, IsEmpty());
  // A 500 never leaves the request loop, so the connector isn't asked even once.
  EXPECT_THAT(conn.Tried(), IsEmpty());
  EXPECT_EQ(CheckinStatus(), "ExitedOK");
}

TEST_F(ConnectLoop, ACancelDuringAnAttemptIsSeenAtTheNextWait) {
  // The signal fires inside the attempt. That cycle still finishes, and the wait before the second
  // request then returns at once, which is why the test can join without moving the clock.
  conn.onTry = [this] { cancel.Fire(); };
  Start({{"user", "base"}});
  task.Join();
  EXPECT_FALSE(result.handle);
  EXPECT_EQ(conn.Tried().size(), 1u);
  EXPECT_THAT(CredTimes(), ElementsAre(0));
  EXPECT_EQ(Elapsed(), 0);
}

TEST_F(ConnectLoop, NotFoundWithFileCredentialsUsesTheFile) {
  WriteCredsFile("{\"user\":\"fu\",\"pass\":\"filepw\"}");
  ScriptCreds({{404, "{}"}});
  // The first cycle, at 0 s, fails with the file's credentials and the second, at 5 s, connects
  // with the same ones.
  conn.connectOn = 2;
  Start({{"user", "base"}});
  ASSERT_TRUE(DriveUntilWaiting([this] { return conn.Tried().size() >= 1; }));
  // Between cycles the loop says it lacks credentials.
  EXPECT_EQ(CheckinStatus(), "Unfinished");
  EXPECT_EQ(Feature().State, "SetupRequired");
  EXPECT_EQ(Feature().Severity, "error");
  EXPECT_EQ(Feature().StateExtra, "Can't connect to DB; check credentials");

  ASSERT_TRUE(DriveToEnd());
  // The base user is absent because the file supplied a set, and there is no source_db because the
  // service supplied nothing.
  const Creds want = {{"user", "fu"}, {"pass", "filepw"}, {"source", "file"}};
  EXPECT_THAT(conn.Tried(), ElementsAre(want, want));
  EXPECT_TRUE(result.handle);
  EXPECT_EQ(result.info, want);
  // The 404 shows up as the note "[api] no creds" and not as a warning.
  EXPECT_EQ(logs.Count("can't get credentials"), 0u);
  // Logged once: the second cycle's sources are the same.
  EXPECT_EQ(logs.Count("[INFO] credentials sources: [file] 1 credentials, [file] binding 127.0.0.1:3306 matches "
                       "(pass,user), [api] no creds"),
            1u);
  EXPECT_EQ(logs.Count("[DEBUG] base credentials: map[string]string{\"pass\":\"****\", \"source\":\"file\", "
                       "\"user\":\"fu\"}"),
            1u);
  EXPECT_EQ(logs.Count("filepw"), 0u);
  EXPECT_EQ(CheckinStatus(), "ExitedOK");
  EXPECT_EQ(Feature().State, "Ok");

  auto posted = Asserts();
  // The failure is critical although the uptime is 0, because credentials were found and didn't
  // work.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["severity"], "crit");
  EXPECT_EQ(posted[0]["passed"], false);
  EXPECT_EQ(posted[0]["message"],
            "Could not connect to database using provided file credentials: dial tcp 127.0.0.1:3306: connect: "
            "connection refused");
  EXPECT_EQ(posted[1]["severity"], "warn");
  EXPECT_EQ(posted[1]["passed"], true);
  EXPECT_EQ(posted[1]["message"], "Connected to the database successfully.");
  EXPECT_EQ(posted[1]["condition"], "agent.db.connection");
  EXPECT_EQ(posted[1]["host"], 7);
  EXPECT_EQ(posted[1]["checkTs"], core::ts::FromTime(clock.Now()));
}

TEST_F(ConnectLoop, NotFoundWithoutFileCredentialsIsWarnedAndEndsTheAsking) {
  ScriptCreds({{404, "{}"}});
  conn.connectOn = 1;
  Start({{"user", "base"}});
  ASSERT_TRUE(DriveToEnd());
  // The 404 ends the asking for this cycle, and the base credentials connect within it, so no
  // second request follows.
  EXPECT_THAT(CredTimes(), ElementsAre(0));
  EXPECT_EQ(logs.Count("[WARN] ConnectToDB: HTTP 404 can't get credentials: HTTP Status Code: 404 Not Found"), 1u);
  EXPECT_THAT(conn.Tried(), ElementsAre(Creds{{"user", "base"}}));
}

TEST_F(ConnectLoop, FileKeysOfTheServiceAddressWin) {
  WriteCredsFile("{\"db1:3306\":{\"user\":\"fu\",\"pass\":\"filepw\"}}");
  // Without a binding, and with no catch-all in the file, the only way to its entry is the address
  // that the service returns.
  env.binding = "";
  ScriptCreds({Creds200("{\"host\":\"db1\",\"port\":\"3306\",\"user\":\"svc\",\"pass\":\"svcpw\",\"db\":\"app\","
                        "\"awsRegion\":\"eu-west-1\"}",
                        "api")});
  conn.connectOn = 1;
  Start();
  ASSERT_TRUE(DriveToEnd());
  // The file replaces user and pass, while awsRegion and db remain from the service. The source
  // turns to "file", but source_db still holds the service's db.
  EXPECT_THAT(conn.Tried(), ElementsAre(Creds{{"host", "db1"},
                                              {"port", "3306"},
                                              {"user", "fu"},
                                              {"pass", "filepw"},
                                              {"db", "app"},
                                              {"awsRegion", "eu-west-1"},
                                              {"source", "file"},
                                              {"source_db", "app"}}));
  EXPECT_EQ(logs.Count("[INFO] credentials sources: [file] 1 credentials, [api] api "
                       "(awsRegion,db,host,pass,port,user), [file] API db1:3306 matches (pass,user)"),
            1u);
  EXPECT_EQ(logs.Count("svcpw"), 0u);
  EXPECT_EQ(logs.Count("filepw"), 0u);
}

TEST_F(ConnectLoop, MalformedAnswersAreReportedWithoutTheirBytes) {
  // An array, broken JSON and a number where a text belongs: all three arrive with status 200 and
  // fail to decode.
  for (const std::string body : {"[\"hunter2\"]", "{\"pass\": hunter2}", "{\"pass\": 12}"}) {
    SCOPED_TRACE(body);
    ResetConnectForTest();
    logs.Clear();
    {
      std::lock_guard<std::mutex> lock(mu);
      credTimes.clear();
    }
    done = false;
    ScriptCreds({Creds200(body, "mysql")});
    FakeConnector c;
    c.connectOn = 1;
    base::Signal never;
    // Can run on the test thread: the first request has no wait before it, and the base
    // credentials connect in the same cycle.
    Connection got = ConnectToDB(c, {{"user", "base"}}, never, env);
    EXPECT_TRUE(got.handle);
    EXPECT_THAT(CredTimes(), ElementsAre(0));
    // Each call has its own error logger, so the 600 s limit doesn't swallow the warning on the
    // second and third pass.
    EXPECT_EQ(logs.Count("[WARN] ConnectToDB: HTTP 200 can't get credentials: the answer is not a JSON object of "
                         "texts"),
              1u);
    EXPECT_EQ(logs.Count("hunter2"), 0u);
    EXPECT_THAT(c.Tried(), ElementsAre(Creds{{"user", "base"}}));
  }
}

class MonitoringUser : public ConnectLoop, public testing::WithParamInterface<int> {};

// The parameter is the status with which the service answers the request to store the user.
TEST_P(MonitoringUser, RootCredentialsBecomeAStoredMonitoringUser) {
  putAnswer = tests::CannedAnswer(GetParam(), "");
  ScriptCreds({Creds200("{\"root\":\"true\",\"user\":\"root\",\"pass\":\"rootpw\",\"host\":\"h\",\"port\":\"3306\"}",
                        "mysql")});
  conn.connectOn = 1;
  Start();
  if (GetParam() == 500) {
    // The user exists but wasn't stored, so the cycle ends without an attempt and the loop parks
    // before its second request.
    ASSERT_TRUE(DriveUntilWaiting([this] { return Puts().size() >= 1; }));
    EXPECT_THAT(conn.Tried(), IsEmpty());
    EXPECT_EQ(logs.Count("[WARN] error setting monitoring user credentials in the API (http status 500): HTTP "
                         "Status Code: 500"),
              1u);
  } else {
    ASSERT_TRUE(DriveToEnd());
    // The new user replaces the whole merged set, so neither "root" nor "source" reaches the
    // attempt.
    const Creds user = {{"user", "kavrimot"}, {"pass", "generated"}, {"host", "h"}, {"port", "3306"}};
    EXPECT_THAT(conn.Tried(), ElementsAre(user));
    EXPECT_EQ(result.info, user);
  }
  // Holds for the 500 as well, because the clock isn't moved past the first wait and no second
  // cycle begins.
  ASSERT_EQ(conn.Setups().size(), 1u);
  // The connector sees the root credentials with the source already added from the answer's
  // header.
  EXPECT_EQ(CredValue(conn.Setups()[0], "source"), "mysql");
  EXPECT_THAT(Puts(), ElementsAre("{\"host\":\"h\",\"pass\":\"generated\",\"port\":\"3306\",\"user\":\"kavrimot\"}"));
  EXPECT_EQ(logs.Count("rootpw"), 0u);
  EXPECT_EQ(logs.Count("generated"), 0u);
}

TEST_F(ConnectLoop, AFailedMonitoringUserSkipsTheAttempt) {
  conn.setupError = base::Error("error creating user in SetupUser: Operation CREATE USER failed");
  ScriptCreds({Creds200("{\"root\":\"true\",\"user\":\"root\",\"pass\":\"rootpw\"}", "mysql")});
  Start();
  // Two full cycles, at 0 and 5 s. Each one sets up the user afresh, and each failure is warned
  // and asserted, as this warning has no repeat limit.
  ASSERT_TRUE(DriveUntilWaiting([this] { return CredTimes().size() >= 2; }));
  EXPECT_EQ(conn.Setups().size(), 2u);
  EXPECT_THAT(conn.Tried(), IsEmpty());
  // Storing comes only after a successful setup.
  EXPECT_THAT(Puts(), IsEmpty());
  EXPECT_EQ(logs.Count("[WARN] error creating user in SetupUser: Operation CREATE USER failed"), 2u);
  auto posted = Asserts();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["severity"], "warn");
  EXPECT_EQ(posted[0]["passed"], false);
  EXPECT_EQ(posted[0]["message"],
            "Could not setup monitoring-user using provided root credentials: error creating user in SetupUser: "
            "Operation CREATE USER failed");
}

// 200 and 204 both count as stored and lead to a connection; 500 takes the other branch.
INSTANTIATE_TEST_SUITE_P(Statuses, MonitoringUser, testing::Values(200, 204, 500));

TEST_F(ConnectLoop, EnvironmentAndUpperCaseRootsAreUsedAsTheyAre) {
  struct Case {
    std::string body, type;
  };
  // The first root set is exempt because of its source, the second because only the exact text
  // "true" counts.
  const Case cases[] = {{"{\"root\":\"true\",\"user\":\"root\"}", "environment"},
                        {"{\"root\":\"TRUE\",\"user\":\"root\"}", "mysql"}};
  for (const auto& c : cases) {
    ResetConnectForTest();
    ScriptCreds({Creds200(c.body, c.type)});
    FakeConnector fc;
    fc.connectOn = 1;
    base::Signal never;
    Connection got = ConnectToDB(fc, {}, never, env);
    EXPECT_TRUE(got.handle) << c.type;
    EXPECT_THAT(fc.Setups(), IsEmpty()) << c.type;
    ASSERT_EQ(fc.Tried().size(), 1u);
    EXPECT_EQ(CredValue(fc.Tried()[0], "root"), CredValue(got.info, "root"));
    // The source is still the one from the header, which shows that the set was passed on and not
    // replaced by a monitoring user.
    EXPECT_EQ(CredValue(fc.Tried()[0], "source"), c.type);
  }
  EXPECT_THAT(Puts(), IsEmpty());
}

TEST_F(ConnectLoop, MissingCredentialsAreCriticalOnlyAfter300SecondsOfUptime) {
  // An empty object means that the service has no credentials. That ends the asking for the cycle
  // without a warning, so each cycle makes one request and one attempt.
  ScriptCreds({{200, "{}"}});
  Start();
  // Cycles at 0, 5, 15, 45, 106, 167, 228, 289 s: no assert yet.
  ASSERT_TRUE(DriveUntilWaiting([this] { return conn.Tried().size() >= 8; }));
  EXPECT_THAT(Asserts(), IsEmpty());
  ASSERT_TRUE(DriveUntilWaiting([this] { return conn.Tried().size() >= 9; }));
  // The eighth cycle ran at 289 s, below the limit; 61 s later, at 350 s, the uptime exceeds 300
  // for the first time.
  EXPECT_EQ(Elapsed(), 350);
  auto posted = Asserts();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["message"], "Did not find any credentials for connecting to the database.");
  EXPECT_EQ(posted[0]["severity"], "crit");
  EXPECT_EQ(posted[0]["passed"], false);
  EXPECT_EQ(posted[0]["checkTs"], core::ts::FromTime(clock.Now()));
  // With no base credentials either, the connector is still asked, with an empty set.
  EXPECT_THAT(conn.Tried()[0], IsEmpty());
}

TEST_F(ConnectLoop, FileNotes) {
  struct Case {
    std::string content;
    mode_t mode;
    std::string binding;
    std::string sources;  // empty: no sources line
    Creds tried;
  };
  // In turn: two bad bindings are noted and the third beats the catch-all; without a binding the
  // catch-all is used, and an empty value is marked with a star in the note; a file that isn't an
  // object falls back to the base credentials with a note; an empty object does so silently; and a
  // file writable by its group is refused.
  const Case cases[] = {
      {"{\"127.0.0.1:3306\":{\"user\":\"a\",\"pass\":\"x\"},\"*:*\":{\"user\":\"b\"}}", 0600,
       "nocolon,:1,127.0.0.1:3306",
       "[file] 2 credentials, invalid binding \"nocolon\", invalid binding \":1\", [file] binding "
       "127.0.0.1:3306 matches (pass,user)",
       {{"user", "a"}, {"pass", "x"}, {"source", "file"}}},
      {"{\"10.0.0.1:3306\":{\"user\":\"a\"},\"*:*\":{\"user\":\"b\",\"db\":\"\"}}", 0600, "",
       "[file] 2 credentials, [file] using catch-all (db*,user)", {{"user", "b"}, {"db", ""}, {"source", "file"}}},
      {"[1]", 0600, "", "[file] invalid json (does not start with '{')", {{"user", "base"}}},
      {"{}", 0600, "", "", {{"user", "base"}}},
      {"{\"user\":\"b\"}", 0660, "", "[file] credentials file {path} is writable by group or others (mode 0660), not read",
       {{"user", "base"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Sources are logged for a first call only, so each case has to count as one.
    ResetConnectForTest();
    logs.Clear();
    std::string path = WriteCredsFile(c.content, c.mode);
    env.binding = c.binding;
    FakeConnector fc;
    fc.connectOn = 1;
    base::Signal never;
    // No answers are scripted, so the service returns "{}" and the notes come from the file alone.
    ConnectToDB(fc, {{"user", "base"}}, never, env);
    EXPECT_THAT(fc.Tried(), ElementsAre(c.tried));
    if (c.sources.empty()) {
      EXPECT_EQ(logs.Count("credentials sources:"), 0u);
    } else {
      // The temporary path is known only at run time, so the table holds a placeholder for it.
      EXPECT_EQ(logs.Count("[INFO] credentials sources: " + base::ReplaceAll(c.sources, "{path}", path)), 1u) << logs.Text();
    }
  }
}

TEST_F(ConnectLoop, AFirstConnectionSendsTheCheckinReportOnce) {
  checkin::Setup("zq-mysql-metrics", "1.0", "build abc", &client);
  auto checkins = [this] {
    size_t n = 0;
    // Adds 1 for each request whose path ends in "/checkin".
    for (const auto& r : svc.Requests()) n += r.path.ends_with("/checkin");
    return n;
  };
  // Both calls connect, but only the first of them may send the report.
  for (int i = 0; i < 2; ++i) {
    FakeConnector fc;
    fc.connectOn = 1;
    base::Signal never;
    EXPECT_TRUE(ConnectToDB(fc, {}, never, env).handle);
  }
  ResetConnectForTest();  // joins the report's task
  // Counting before that join could miss a report still on its way.
  EXPECT_EQ(checkins(), 1u);
}

TEST_F(ConnectLoop, OnlyTheFirstCallLogsItsSources) {
  // With the service switched off, the file alone supplies the credentials, and no request for
  // them is made.
  env.fetchConfig = false;
  WriteCredsFile("{\"user\":\"b\"}");
  for (int i = 0; i < 2; ++i) {
    FakeConnector fc;
    fc.connectOn = 1;
    base::Signal never;
    EXPECT_TRUE(ConnectToDB(fc, {}, never, env).handle);
  }
  // The second call gathers the same notes but isn't the first, so it keeps quiet.
  EXPECT_EQ(logs.Count("credentials sources:"), 1u);
  EXPECT_THAT(CredTimes(), IsEmpty());
}

}  // namespace
}  // namespace zq::agents::metricagent
