// The event detectors in the agent's loops against a real MariaDB 10.11 server.
#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/action/action.h"
#include "agents/afd/tracker/tracker.h"
#include "agents/checkin/checkin.h"
#include "agents/zq-mysql-metrics/checkers.h"
#include "agents/zq-mysql-metrics/detectors.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/replica.h"
#include "agents/zq-mysql-metrics/status.h"
#include "agents/zq-mysql-metrics/variables.h"
#include "base/task.h"
#include "base/text.h"
#include "core/polytick/ticker.h"
#include "tests/fixtures/tempdir.h"
#include "tests/fixtures/mariadb/mariadb.h"
#include "tests/fixtures/mariadb_replica/mariadb_replica.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

namespace mysql = platform::mysql;

class LiveDetectors : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    ResetCheckerStateForTest();
    checkin::ResetForTest();
    action::ResetForTest();
  }
};

TEST_F(LiveDetectors, ChangedMaxConnectionsIsAConfigurationChangeEvent) {
  auto& server = tests::MariaDb::Shared();
  const std::string before = server.QueryValue("SELECT @@GLOBAL.max_connections");
  server.Exec("SET GLOBAL max_connections = 151");
  EventsQueue checkerEvents(40);
  auto pool = mysql::Pool::Open(server.RootRecord());
  ASSERT_TRUE(pool.ok());
  SetVariablesChecker(std::make_shared<MySQLVariables>(util::PoolDb(*pool), &checkerEvents, 2));
  SetLoopDetectors(EventDetectors());
  HighAlert().Set(true);  // a reading on every tick

  VarsQueue vars(10);
  EventsQueue events(40);
  SamplesQueue samples(1);
  TickChannel ticks(1);
  base::Task loop = base::Spawn("getVariables", [&] { getVariables(vars, events, samples, ticks, *pool, nullptr); });
  ticks.Send(core::ts::Time(500));
  auto first = vars.ReceiveFor(std::chrono::seconds(30));  // the first reading primes the detector
  server.Exec("SET GLOBAL max_connections = 200");
  ticks.Send(core::ts::Time(501));
  auto second = vars.ReceiveFor(std::chrono::seconds(30));
  ticks.Close();
  loop.Join();
  server.Exec("SET GLOBAL max_connections = " + before);

  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at("max_connections"), "151");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->at("max_connections"), "200");
  std::vector<api_client::Event> raised;
  while (auto e = events.TryReceive()) raised.push_back(std::move(*e));
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].Type, "Database Configuration Change");
  EXPECT_EQ(raised[0].Start, 501u);
  EXPECT_EQ(raised[0].Message, "MySQL Configuration Change: max_connections changed from '151' to '200'");
  pool->Close();
}

// The status loop on its own thread, fed one tick at a time. New faults go
// to `faults`, the fault tracker's queue, when one is given.
class statusLoop {
 public:
  explicit statusLoop(EventsQueue* faults = nullptr)
      : faults_(faults ? *faults : ownFaults_),
        task_(base::Spawn("getStatus", [this] {
          getStatus(samples_, events_, faults_, ticks_, false, platform::mysql::Pool());
        })) {}
  ~statusLoop() {
    ticks_.Close();
    task_.Join();
  }
  // The events of one tick at `t`, once its sample was sent.
  std::vector<api_client::Event> tick(Ts t) {
    ticks_.Send(core::ts::Time(t));
    std::vector<api_client::Event> raised;
    last_ = samples_.ReceiveFor(std::chrono::seconds(30));
    if (!last_) return raised;
    while (auto e = events_.TryReceive()) raised.push_back(std::move(*e));
    return raised;
  }
  // The sample of the last tick.
  const std::optional<core::telemetry::Sample>& last() const { return last_; }

 private:
  SamplesQueue samples_{10};
  EventsQueue events_{40};
  EventsQueue ownFaults_{5};
  EventsQueue& faults_;
  TickChannel ticks_{1};
  std::optional<core::telemetry::Sample> last_;
  base::Task task_;
};

std::vector<std::string> typesOf(const std::vector<api_client::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Type);
  return out;
}

TEST_F(LiveDetectors, StopAndStartSlaveOnMariaDbAreReplicationEvents) {
  tests::MariaDbReplication repl;
  EventsQueue checkerEvents(40);
  auto pool = mysql::Pool::Open(repl.replica().RootRecord());
  ASSERT_TRUE(pool.ok());
  auto db = util::PoolDb(*pool);
  SetStatusChecker(std::make_shared<MySQLStatus>(db, &checkerEvents));
  SetSlaveChecker(std::make_shared<SlaveStatus>(db, &checkerEvents, 15));
  SetLoopDetectors(EventDetectors());
  std::vector<api_client::Event> stopped, started;
  {
    statusLoop loop;
    EXPECT_TRUE(loop.tick(1800000000).empty());  // the first reading
    repl.StopReplica();
    stopped = loop.tick(1800000001);
    repl.StartReplica();
    started = loop.tick(1800000002);
  }
  EXPECT_EQ(typesOf(stopped),
            (std::vector<std::string>{"Seconds_Behind_Master is NULL or empty", "MySQL Replication Stopped"}));
  if (stopped.size() == 2) {
    EXPECT_EQ(stopped[1].Message, "MySQL slave has stopped because STOP SLAVE was executed");
    EXPECT_NE(stopped[1].Meta.find("\"Slave_SQL_Running\":\"No\""), std::string::npos) << stopped[1].Meta;
  }
  EXPECT_EQ(typesOf(started), (std::vector<std::string>{"MySQL Replication Started"}));
  if (started.size() == 1) {
    EXPECT_EQ(started[0].Message, "MySQL slave has started because START SLAVE was executed");
  }
  pool->Close();
}

TEST_F(LiveDetectors, SessionsFillingMaxConnectionsApproachThenReachIt) {
  auto& server = tests::MariaDb::Shared();
  const std::string before = server.QueryValue("SELECT @@GLOBAL.max_connections");
  server.Exec("SET GLOBAL max_connections = 10");
  maxDbConnsThreshold = 50;  // a threshold of 5
  EventsQueue checkerEvents(40);
  auto pool = mysql::Pool::Open(server.RootRecord());
  ASSERT_TRUE(pool.ok());
  auto db = util::PoolDb(*pool);
  SetStatusChecker(std::make_shared<MySQLStatus>(db, &checkerEvents));
  auto variables = std::make_shared<MySQLVariables>(db, &checkerEvents, 15);
  ASSERT_FALSE(variables->Update(100, nullptr, true).err);
  SetVariablesChecker(variables);
  SetLoopDetectors(EventDetectors());

  std::vector<mysql::Pool> sessions;
  auto openUntil = [&](int64_t total) {
    for (int64_t n = std::stoll(*StatusChecker()->GetVariable("Threads_connected")); n < total; ++n) {
      auto p = mysql::Pool::Open(server.RootRecord());
      if (!p.ok() || p->Ping()) return;
      sessions.push_back(std::move(*p));
    }
  };
  std::vector<api_client::Event> approaching, reached, again;
  {
    statusLoop loop;
    EXPECT_TRUE(loop.tick(1800000000).empty());
    const int64_t baseline = std::stoll(*StatusChecker()->GetVariable("Threads_connected"));
    EXPECT_LE(baseline, 5);
    openUntil(7);
    approaching = loop.tick(1800000001);
    openUntil(10);
    reached = loop.tick(1800000002);
    again = loop.tick(1800000003);
  }
  for (auto& p : sessions) p.Close();
  pool->Close();
  server.Exec("SET GLOBAL max_connections = " + before);

  EXPECT_EQ(typesOf(approaching), (std::vector<std::string>{"Approaching Max MySQL Connections"}));
  if (approaching.size() == 1) {
    EXPECT_EQ(approaching[0].Message, "Threads connected (7) exceeds 50% of max connections (10)");
  }
  EXPECT_EQ(typesOf(reached), (std::vector<std::string>{"Max MySQL Connections Reached"}));
  if (reached.size() == 1) {
    EXPECT_EQ(reached[0].Message, "Threads connected (10) reached MySQL max connections limit (10)");
  }
  EXPECT_TRUE(again.empty());
}


// One session of its own, as root over the socket, on any one thread.
class session {
 public:
  explicit session(const tests::MariaDb& db) : h_(mysql_init(nullptr)) {
    unsigned protocol = MYSQL_PROTOCOL_SOCKET;
    mysql_optionsv(h_, MYSQL_OPT_PROTOCOL, &protocol);
    if (!mysql_real_connect(h_, "localhost", "root", "", nullptr, 0, db.socket().c_str(), 0)) {
      std::string why = mysql_error(h_);
      mysql_close(h_);
      throw std::runtime_error("session: " + why);
    }
  }
  ~session() { mysql_close(h_); }
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Runs a statement and drops its result; false on an error.
  bool run(const std::string& sql) {
    if (mysql_real_query(h_, sql.data(), sql.size()) != 0) return false;
    if (MYSQL_RES* r = mysql_store_result(h_)) mysql_free_result(r);
    return true;
  }
  unsigned long id() const { return mysql_thread_id(h_); }

 private:
  MYSQL* h_;
};

// Sessions each running a statement on a thread of its own until the
// statement ends or `stop` is set: `repeat` runs it again after `pause`.
class sessions {
 public:
  sessions(const tests::MariaDb& db, int n, std::string sql, bool repeat = false,
           std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : db_(db) {
    for (int i = 0; i < n; ++i) all_.push_back(std::make_unique<session>(db));
    for (auto& s : all_) {
      threads_.emplace_back([this, s = s.get(), sql, repeat, pause] {
        do {
          s->run(sql);
          std::this_thread::sleep_for(pause);
        } while (repeat && !stop_);
      });
    }
  }
  // Running statements are killed, so that no one waits for a SLEEP.
  ~sessions() {
    stop_ = true;
    for (auto& s : all_) {
      try {
        db_.Exec("KILL QUERY " + std::to_string(s->id()));
      } catch (const std::exception&) {
      }
    }
    for (auto& t : threads_) t.join();
  }

 private:
  const tests::MariaDb& db_;
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<session>> all_;
  std::vector<std::thread> threads_;
};

// Ticks at consecutive seconds from `t`, handed over one per `period` of
// real time, so that each stands for the same share of the server's work.
class pacedTicks {
 public:
  pacedTicks(statusLoop& loop, Ts t, core::polytick::ManualTicker* tracker = nullptr,
             std::chrono::milliseconds period = std::chrono::milliseconds(50))
      : loop_(loop), tracker_(tracker), t_(t), period_(period), next_(std::chrono::steady_clock::now()) {}

  std::vector<api_client::Event> next() {
    next_ += period_;
    std::this_thread::sleep_until(next_);
    if (tracker_) tracker_->Deliver(core::ts::Time(t_));
    return loop_.tick(t_++);
  }
  Ts at() const { return t_; }

 private:
  statusLoop& loop_;
  core::polytick::ManualTicker* tracker_;
  Ts t_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_;
};

// The fault files in `dir`.
std::vector<std::string> faultFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".fault") out.push_back(e.path().string());
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The status checker on `server` and the fault tracker writing its files
// into a temporary directory, on ticks handed over by the test (pacedTicks
// gives each tick to both). Gone with the object, after the loop.
class faultRig {
 public:
  explicit faultRig(const tests::MariaDb& server) {
    auto p = mysql::Pool::Open(server.RootRecord());
    if (!p.ok()) throw std::runtime_error(p.error().text());
    pool_ = std::move(*p);
    SetStatusChecker(std::make_shared<MySQLStatus>(util::PoolDb(pool_), &checkerEvents_));
    SetLoopDetectors(EventDetectors());
    afd::tracker::StartTracker(*tracker_, *ticker_, faults_, received_);
  }
  ~faultRig() {
    ticker_->Stop();
    tracker_->Join();
    pool_.Close();
  }
  faultRig(const faultRig&) = delete;
  faultRig& operator=(const faultRig&) = delete;

  EventsQueue& faults() { return faults_; }
  core::polytick::ManualTicker* ticker() { return ticker_.get(); }
  // The events of the fault files written so far.
  std::vector<nlohmann::json> files() const {
    std::vector<nlohmann::json> out;
    for (const std::string& path : faultFiles(dir_.path())) {
      out.push_back(nlohmann::json::parse(readFile(path), nullptr, false));
    }
    return out;
  }

 private:
  EventsQueue checkerEvents_{40};
  mysql::Pool pool_;
  tests::TempDir dir_;
  std::unique_ptr<core::polytick::ManualTicker> ticker_ = core::polytick::NewManual();
  std::unique_ptr<afd::tracker::Tracker> tracker_ =
      afd::tracker::NewTracker(dir_.path(), std::chrono::minutes(2), "zq-mysql-metrics", 42);
  EventsQueue faults_{5};
  EventsQueue received_{5};
};

// Ten sessions asleep keep the concurrency over the stall detector's floor,
// eight writers a steady throughput. Once the models have warmed up, a
// write lock on their table stalls the writers: throughput falls below its
// forecast and concurrency rises above its own. The fault reaches the
// tracker while it lasts (a fault file), the service when it ends.
TEST_F(LiveDetectors, AWriteLockStallsTheWritersIntoAStallFault) {
  tests::MariaDb server;
  server.Exec("CREATE DATABASE stall");
  server.Exec("CREATE TABLE stall.t (id INT AUTO_INCREMENT PRIMARY KEY) ENGINE=MEMORY");
  std::vector<api_client::Event> stalls;
  std::optional<core::telemetry::Sample> ended;
  std::vector<nlohmann::json> files;
  bool fileFirst = false;
  // The models learn from a real server's pace; on a machine busy enough to
  // make the writers' throughput erratic through the warm-up, the forecast
  // stays too wide for the lock to fall below it. Such a run starts over
  // with new models, a few times at most.
  std::string attempts;
  for (int attempt = 1; attempt <= 3 && stalls.empty(); ++attempt) {
    ResetCheckerStateForTest();
    faultRig rig(server);
    sessions asleep(server, 10, "SELECT SLEEP(300)");
    sessions writers(server, 8, "INSERT INTO stall.t VALUES ()", true, std::chrono::milliseconds(3));
    statusLoop loop(&rig.faults());
    pacedTicks ticks(loop, 1800000000, rig.ticker(), std::chrono::milliseconds(20));
    // The first throughput is 0 (there is no earlier reading), so the models
    // start far below the writers' rate, and their error below the forecast
    // shrinks only with the readings that fall under it: after 300 the
    // throughput's interval has narrowed enough.
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(ticks.next().empty()) << "tick " << i;
    session locker(server);
    ASSERT_TRUE(locker.run("LOCK TABLES stall.t WRITE"));
    // Held until the fault ends, which it does while the writers still wait:
    // the models widen their intervals as they learn the stalled values.
    // The pace no longer matters (the writers wait), so each tick waits a
    // little for the tracker to write the file of a fault begun before it.
    for (int i = 0; i < 20 && stalls.empty(); ++i) {
      bool filed = false;
      for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
           !filed && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        filed = !rig.files().empty();
      }
      stalls = ticks.next();
      if (!stalls.empty()) {
        ended = loop.last();
        fileFirst = filed;
      }
    }
    files = rig.files();
    attempts += base::Sprintf("attempt %d: %zu events, %zu fault files\n", attempt, stalls.size(), files.size());
    ASSERT_TRUE(locker.run("UNLOCK TABLES"));
  }

  ASSERT_EQ(files.size(), 1u) << attempts;
  EXPECT_TRUE(fileFirst) << "no fault file while the stall lasted";
  const nlohmann::json& fault = files[0];
  EXPECT_EQ(fault.value("type", ""), "MySQL Server Stall");
  EXPECT_EQ(fault.value("category", ""), "stall");
  EXPECT_EQ(fault.value("duration", 0.0), 1);
  ASSERT_EQ(typesOf(stalls), (std::vector<std::string>{"MySQL Server Stall"}));
  EXPECT_EQ(stalls[0].Category, "stall");
  EXPECT_EQ(stalls[0].UUID, fault.value("uuid", ""));
  EXPECT_GE(stalls[0].Duration, 1);
  EXPECT_GE(stalls[0].Score, 6);
  EXPECT_EQ(stalls[0].Message,
            base::Sprintf("MySQL Server Stall - Duration %.2fs, Severity %.2f", stalls[0].Duration, stalls[0].Score));
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(ended->Has("mysql.status.kavrimot_faults"));
  EXPECT_EQ(ended->Get("mysql.status.kavrimot_faults").Value, 1);
  EXPECT_EQ(ended->Get("mysql.status.kavrimot_faults").Type, core::telemetry::kTypeCount);
}

// With the pile-up detector on, a hundred sessions running at once for 60
// readings are a pile-up fault, and the tracker writes its file.
TEST_F(LiveDetectors, AHundredSleepingSessionsForSixtyReadingsAreAPileUp) {
  tests::MariaDb server({.options = {"max-connections=130"}});
  std::vector<nlohmann::json> before, files;
  {
    disablePileupDetector = false;  // read when the loop starts, before its first reading
    faultRig rig(server);
    sessions asleep(server, 100, "SELECT SLEEP(300)");
    statusLoop loop(&rig.faults());
    // Readings as fast as the loop takes them: only the concurrency counts.
    pacedTicks ticks(loop, 1800000000, rig.ticker(), std::chrono::milliseconds(0));
    for (int i = 0; i < 59; ++i) ticks.next();
    disablePileupDetector = true;
    before = rig.files();
    ticks.next();
    // The recorder writes on its next turn; the next tick follows it.
    for (int i = 0; i < 20 && files.empty(); ++i) {
      ticks.next();
      files = rig.files();
    }
  }

  EXPECT_TRUE(before.empty()) << "a pile-up before the 60th reading";
  ASSERT_EQ(files.size(), 1u);
  const nlohmann::json& fault = files[0];
  EXPECT_EQ(fault.value("category", ""), "pile-up");
  EXPECT_EQ(fault.value("type", ""), "MySQL Server Stall");
  EXPECT_GE(fault.value("score", 0.0), 10);
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
