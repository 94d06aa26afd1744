/*
 * Runs real links over unix sockets in temporary directories and checks how they start, replace
 * connections, restart, stop and carry records. Scripted workers block until a test hands them an
 * exit code or the restart signal fires, and their atomic counters show which of them ran on which
 * connection. The link works on other tasks, so tests wait for each state with Eventually before
 * taking the next step. Whatever a worker or hook refers to is declared before the link, so that
 * it is destroyed only after the link has been joined. The last tests need no link: they check the
 * sample encoding, the conninfo parser and PathDir.
 */
#include "agents/common/agentcomm.h"

#include "agents/checkin/checkin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/json.h"
#include "platform/gob/decoder.h"
#include "platform/gob/encoder.h"
#include "tests/peers/gobpeer/peer.h"
#include "tests/fixtures/eventually.h"

namespace zq::agents::common {
namespace {

using namespace std::chrono_literals;
namespace gob = platform::gob;
namespace peer = tests::peers::gobpeer;

using tests::Eventually;

// A fresh directory per test, removed with all its contents. Tests declare it before the link, so
// the link has let go of its socket by the time the directory goes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/agentcommXXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Check-in states as the link reports them.
class Checkins {
 public:
  Checkins() {
    // The hook holds this object's address and is called from the link's tasks, hence the mutex.
    // The destructor takes the hook away again, so a Checkins must outlive the link it watches.
    SetCheckinHook([this](const std::string& name, const std::string& status) {
      std::lock_guard<std::mutex> l(mu_);
      states_.push_back(name + ":" + status);
    });
  }
  ~Checkins() { SetCheckinHook(nullptr); }
  std::vector<std::string> states() {
    std::lock_guard<std::mutex> l(mu_);
    return states_;
  }
  std::string last() {
    std::lock_guard<std::mutex> l(mu_);
    return states_.empty() ? "" : states_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> states_;
};

// A worker told from the test what to return; it returns 0 on its own when
// the restart signal fires.
class Scripted {
 public:
  CommFunc fn() {
    // The worker captures the Scripted object itself, which therefore has to stay alive until the
    // link has joined its workers.
    return [this](Conn& conn, MulticloseChan& restart) -> CommFuncExitcode {
      starts.fetch_add(1);
      last_fd.store(conn.fd());
      running.fetch_add(1);
      base::Select sel;
      std::optional<int> code;
      const int kCode = sel.AddReceive(commands, &code);
      sel.AddSignal(restart.Ch);
      int k = sel.Wait();
      // The count drops before the code is returned, so a test that sees running at 0 knows the
      // worker is leaving, not that the link has already acted on its code.
      running.fetch_sub(1);
      return k == kCode && code ? static_cast<CommFuncExitcode>(*code) : kCommRestart;
    };
  }
  void Return(int code) { commands.Send(code); }

  // The buffer lets a test post a code without waiting for the worker to take it. A code not yet
  // taken stays queued for the worker's next run.
  base::Chan<int> commands{8};
  std::atomic<int> starts{0};
  std::atomic<int> running{0};
  std::atomic<int> last_fd{-1};
};

// The socket file exists from the listener's bind, a moment before it
// listens: a refused connect is tried again for a while.
int DialUnix(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The struct starts zeroed and at most size minus one bytes are copied, so the path stays
  // terminated even when it is cut.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    // Each attempt uses a new socket, since the state of one whose connect failed is not portable
    // to rely on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err != ECONNREFUSED || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(1ms);
  }
}

// True when the peer closed the connection within the limit.
bool SeesEof(int fd, std::chrono::milliseconds limit = 5s) {
  pollfd p{fd, POLLIN, 0};
  // The end of the stream counts as readable, so poll wakes for it as well as for data. Only a
  // recv of 0 is the peer's close; a timeout, a data byte or a read error all give false.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

// Two directory levels below the temporary one are missing at first, so a link on this path has to
// create both.
std::string SocketIn(const TempDir& t) { return t.path() + "/run/zq-mysql-metrics_4711/ipc"; }

// ---- Set-up and the socket ------------------------------------------------------------

TEST(ConnectAgents, WithoutWorkersCompletesAtOnceAndCreatesNothing) {
  TempDir tmp;
  AgentLink link = ConnectAgents(SocketIn(tmp), "connectToSniffer", false, nullptr, {});
  EXPECT_TRUE(link.exit_completed().isClosed());
  // The missing run directory shows that the call returned before any set-up of the socket path.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/run"));
}

TEST(ConnectAgents, CreatesTheRunDirAndAPrivateSocket) {
  TempDir tmp;
  Checkins checkins;
  Scripted w;
  std::string path = SocketIn(tmp);
  {
    AgentLink link = ConnectAgents(path, "connectToSniffer", false, nullptr, {w.fn()});
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(path); }));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 07777 strips the file type and keeps the permission bits with setuid, setgid and
    // sticky. The socket must be open to its owner only, while both new directories can be entered
    // by others.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((tmp.path() + "/run/zq-mysql-metrics_4711").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((tmp.path() + "/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    link.exit_request().close();
    EXPECT_TRUE(link.exit_completed().Ch.WaitFor(5s));
  }
  // Leaving the block joined the link's own task, so the removal of the socket file and the last
  // check-in state are both settled here.
  EXPECT_FALSE(std::filesystem::exists(path));
  auto states = checkins.states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "connectToSniffer:Started");
  EXPECT_EQ(states.back(), "connectToSniffer:Exited");
}

TEST(ConnectAgents, ReportsToTheCheckinTableWithoutAHook) {
  // The check-in table outlives a single test, so it is emptied before and after, to keep entries
  // from leaking either way.
  checkin::ResetForTest();
  TempDir tmp;
  Scripted w;
  {
    AgentLink link = ConnectAgents(SocketIn(tmp), "connectToSniffer", false, nullptr, {w.fn()});
    // The request may come before the link has begun to listen; it must still run to its end and
    // report that it exited.
    link.exit_request().close();
    EXPECT_TRUE(link.exit_completed().Ch.WaitFor(5s));
  }
  bool found = false;
  for (const auto& t : checkin::TasksForTest()) {
    if (t.Name == "connectToSniffer") {
      found = true;
      EXPECT_TRUE(t.Status.starts_with("Exited")) << t.Status;
    }
  }
  EXPECT_TRUE(found);
  checkin::ResetForTest();
}

TEST(ConnectAgents, ReplacesAStaleSocketFile) {
  TempDir tmp;
  std::string path = tmp.path() + "/ipc";
  std::ofstream(path) << "left behind";
  Scripted w;
  AgentLink link = ConnectAgents(path, "", false, nullptr, {w.fn()});
  // The path exists from the start as a regular file, so waiting for mere existence would prove
  // nothing. The file type tells when the link has put its socket there.
  ASSERT_TRUE(Eventually([&] {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }));
  int c = DialUnix(path);
  ASSERT_GE(c, 0);
  EXPECT_TRUE(Eventually([&] { return w.starts.load() == 1; }));
  ::close(c);
}

using ConnectAgentsDeathTest = ::testing::Test;

TEST(ConnectAgentsDeathTest, SocketPathWithoutADirectoryIsFatal) {
  // In this style the child process runs the test binary afresh instead of going on from a fork,
  // which matters because other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The directory parts of these two paths are "." and "/", and the link refuses both.
  for (const char* path : {"ipc", "/ipc"}) {
    EXPECT_EXIT(
        {
          Scripted w;
          AgentLink link = ConnectAgents(path, "", false, nullptr, {w.fn()});
          link.exit_completed().Ch.WaitFor(10s);
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), std::string("invalid socket path ") + path)
        << path;
  }
}

TEST(ConnectAgentsDeathTest, RunDirThatCannotBeMadeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  std::string blocker = tmp.path() + "/file";
  std::ofstream(blocker) << "x";
  // A regular file stands where a directory is needed, so creating the run directory fails. If the
  // link went on regardless, the child would wait ten seconds and exit with 0, which does not
  // match the expected code 1.
  EXPECT_EXIT(
      {
        Scripted w;
        AgentLink link = ConnectAgents(blocker + "/sub/ipc", "", false, nullptr, {w.fn()});
        link.exit_completed().Ch.WaitFor(10s);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "error creating run dir:");
}

// ---- Passive mode ---------------------------------------------------------------------------

TEST(PassiveLink, ASecondConnectionReplacesTheFirst) {
  TempDir tmp;
  std::string path = tmp.path() + "/d/ipc";
  Scripted a, b;
  AgentLink link = ConnectAgents(path, "", false, nullptr, {a.fn(), b.fn()});
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(path); }));
  int first = DialUnix(path);
  ASSERT_TRUE(Eventually([&] { return a.starts.load() == 1 && b.starts.load() == 1; }));
  int second = DialUnix(path);
  // The first socket is still open on the test's side, so the end of stream can only come from the
  // link dropping it for the second.
  EXPECT_TRUE(SeesEof(first));
  // Two starts with one worker running mean that the first run has ended and was not merely joined
  // by another.
  ASSERT_TRUE(Eventually([&] { return a.starts.load() == 2 && b.starts.load() == 2 && a.running.load() == 1; }));
  // The workers now run on the second connection: it stays open.
  pollfd p{second, POLLIN, 0};
  // A result of 0 after 50 ms means neither data nor a hangup arrived.
  EXPECT_EQ(::poll(&p, 1, 50), 0);
  ::close(first);
  ::close(second);
}

TEST(PassiveLink, DoneWorkerIsNotRestartedOnTheNextConnection) {
  TempDir tmp;
  std::string path = tmp.path() + "/d/ipc";
  Scripted a, b;
  AgentLink link = ConnectAgents(path, "", false, nullptr, {a.fn(), b.fn()});
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(path); }));
  int c1 = DialUnix(path);
  ASSERT_TRUE(Eventually([&] { return a.running.load() == 1 && b.running.load() == 1; }));
  a.Return(kCommDone);
  // The connection and the other worker carry on.
  ASSERT_TRUE(Eventually([&] { return a.running.load() == 0; }));
  pollfd p{c1, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0);
  EXPECT_EQ(b.running.load(), 1);
  // Only b asks for a restart, yet the connection that a had left is closed as a whole. On the
  // next one b starts again and a stays at one start.
  b.Return(kCommRestart);
  EXPECT_TRUE(SeesEof(c1));
  int c2 = DialUnix(path);
  ASSERT_TRUE(Eventually([&] { return b.starts.load() == 2 && b.running.load() == 1; }));
  EXPECT_EQ(a.starts.load(), 1);
  EXPECT_FALSE(link.exit_completed().isClosed());
  ::close(c1);
  ::close(c2);
}

// Each case gives one code per worker, in order. With {1, 1} the second return leaves nobody to
// run and the link stops; with {1, 0} the restart keeps the link waiting for a new connection.
TEST(PassiveLink, ExitCodesDecideWhetherTheLinkStops) {
  struct Case {
    const char* what;
    std::vector<int> codes;  // returned by the workers, in this order
    bool stops;
  } cases[] = {
      {"one worker asks to stop", {kCommStop}, true},
      {"a code above 2 stops too", {7}, true},
      {"the last worker is done", {kCommDone, kCommDone}, true},
      {"one restarts", {kCommRestart}, false},
      {"one done, one restarts", {kCommDone, kCommRestart}, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    Checkins checkins;
    std::string path = tmp.path() + "/d/ipc";
    std::vector<std::unique_ptr<Scripted>> ws;
    std::vector<CommFunc> fns;
    for (size_t i = 0; i < c.codes.size(); ++i) {
      ws.push_back(std::make_unique<Scripted>());
      fns.push_back(ws.back()->fn());
    }
    AgentLink link = ConnectAgents(path, "link", false, nullptr, fns);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(path); })) << c.what;
    int conn = DialUnix(path);
    ASSERT_TRUE(Eventually([&] {
      for (auto& w : ws) {
        if (w->running.load() != 1) return false;
      }
      return true;
    })) << c.what;
    for (size_t i = 0; i < c.codes.size(); ++i) {
      ws[i]->Return(c.codes[i]);
      // Waiting for each worker to leave before the next code is sent keeps the returns in the
      // order of the table.
      ASSERT_TRUE(Eventually([&] { return ws[i]->running.load() == 0; })) << c.what;
    }
    // Completion without any exit request.
    EXPECT_EQ(link.exit_completed().Ch.WaitFor(c.stops ? 5s : 100ms), c.stops) << c.what;
    EXPECT_FALSE(link.exit_request().isClosed()) << c.what;
    if (c.stops) {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    }
    ::close(conn);
    // Assigning an empty handle stops and joins the old link, also in the cases where it was still
    // running, so "Exited" is the last state in all of them.
    link = AgentLink();
    EXPECT_EQ(checkins.last(), "link:Exited") << c.what;
  }
}

TEST(PassiveLink, ExitRequestWhileWaitingForAConnection) {
  TempDir tmp;
  Scripted w;
  std::string path = tmp.path() + "/d/ipc";
  AgentLink link = ConnectAgents(path, "", false, nullptr, {w.fn()});
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(path); }));
  link.exit_request().close();
  EXPECT_TRUE(link.exit_completed().Ch.WaitFor(5s));
  // Nobody dialled, so the wait for a connection has to end on the request alone, without a worker
  // having run.
  EXPECT_EQ(w.starts.load(), 0);
}

TEST(PassiveLink, ExitRequestClosesTheConnectionAndWaitsForTheWorkers) {
  TempDir tmp;
  Scripted w;
  std::string path = tmp.path() + "/d/ipc";
  AgentLink link = ConnectAgents(path, "", false, nullptr, {w.fn()});
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(path); }));
  int c = DialUnix(path);
  ASSERT_TRUE(Eventually([&] { return w.running.load() == 1; }));
  link.exit_request().close();
  EXPECT_TRUE(link.exit_completed().Ch.WaitFor(5s));
  // Completion promises that the workers have returned, so this is read once, without Eventually.
  EXPECT_EQ(w.running.load(), 0);
  EXPECT_TRUE(SeesEof(c));
  ::close(c);
}

TEST(PassiveLink, RunsThroughTheStarter) {
  TempDir tmp;
  Scripted w;
  std::vector<base::Task> started;
  AgentLink link = ConnectAgents(tmp.path() + "/d/ipc", "", false,
                                 [&](std::function<void()> fn) { started.push_back(base::Spawn("starter", fn)); },
                                 {w.fn()});
  // Checked straight after the call: the link body is handed to the starter before ConnectAgents
  // returns.
  ASSERT_EQ(started.size(), 1u);
  link.exit_request().close();
  EXPECT_TRUE(link.exit_completed().Ch.WaitFor(5s));
  // With a starter the handle owns no task, so the test joins the one it spawned.
  started[0].Join();
}

// ---- Active mode ----------------------------------------------------------------------------

// A listening socket standing in for the capture agent's side.
class TestListener {
 public:
  // Listens as soon as it is built, so a dial can succeed from the backlog before the test calls
  // Accept.
  explicit TestListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~TestListener() { ::close(fd_); }
  // A connection accepted within the limit, or -1.
  int Accept(std::chrono::milliseconds limit = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_;
};

TEST(ActiveLink, RetriesTheDialAndRedialsAfterARestart) {
  TempDir tmp;
  Checkins checkins;
  std::string path = tmp.path() + "/ipc";
  Scripted a, b;
  AgentLink link = ConnectAgents(path, "dialer", true, nullptr, {a.fn(), b.fn()});
  // Nothing listens yet: the dial fails and is retried.
  ASSERT_TRUE(Eventually([&] { return checkins.last() == "dialer:Error"; }));
  // The socket appears only after an "Error" report, so the connection accepted next must come
  // from a later try.
  TestListener l(path);
  int c1 = l.Accept();
  ASSERT_GE(c1, 0);
  ASSERT_TRUE(Eventually([&] { return a.running.load() == 1 && b.running.load() == 1; }));
  EXPECT_EQ(checkins.last(), "dialer:OK");
  a.Return(kCommDone);
  ASSERT_TRUE(Eventually([&] { return a.running.load() == 0; }));
  b.Return(kCommRestart);
  EXPECT_TRUE(SeesEof(c1));
  // Dialled again at once, and only the unfinished worker starts.
  int c2 = l.Accept();
  ASSERT_GE(c2, 0);
  ASSERT_TRUE(Eventually([&] { return b.starts.load() == 2 && b.running.load() == 1; }));
  EXPECT_EQ(a.starts.load(), 1);
  link.exit_request().close();
  EXPECT_TRUE(link.exit_completed().Ch.WaitFor(5s));
  EXPECT_TRUE(SeesEof(c2));
  ::close(c1);
  ::close(c2);
}

TEST(ActiveLink, StopsWhenEveryWorkerIsDoneOrOneAsksToStop) {
  // With a single worker, done and stop have the same effect: no worker is left in the first case,
  // and the link is told to end in the second.
  for (int code : {int(kCommDone), int(kCommStop)}) {
    TempDir tmp;
    std::string path = tmp.path() + "/ipc";
    TestListener l(path);
    Scripted w;
    AgentLink link = ConnectAgents(path, "", true, nullptr, {w.fn()});
    int c = l.Accept();
    ASSERT_GE(c, 0);
    ASSERT_TRUE(Eventually([&] { return w.running.load() == 1; }));
    w.Return(code);
    EXPECT_TRUE(link.exit_completed().Ch.WaitFor(5s)) << code;
    // A link that has stopped must not dial again, unlike one whose worker asked for a restart.
    EXPECT_EQ(l.Accept(100ms), -1) << code;
    ::close(c);
  }
}

// ---- The record sender -------------------------------------------------------------------------

TEST(MetricAgentDataSender, ClosedQueueStopsTheLink) {
  TempDir tmp;
  std::string path = tmp.path() + "/d/ipc";
  base::Chan<MetricAgentData> queue(4);
  queue.Close();
  AgentLink link = ConnectAgents(path, "", false, nullptr, {GetMetricAgentDataSenderFunc(queue)});
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(path); }));
  int c = DialUnix(path);
  EXPECT_TRUE(link.exit_completed().Ch.WaitFor(5s));
  // The queue was closed before the link began, so the sender itself asks for the stop and the
  // caller's exit signal stays unfired.
  EXPECT_FALSE(link.exit_request().isClosed());
  ::close(c);
}

TEST(MetricAgentDataSender, WritesRecordsAsAStreamPerConnection) {
  TempDir tmp;
  Checkins checkins;
  std::string path = tmp.path() + "/d/ipc";
  base::Chan<MetricAgentData> queue(4);
  AgentLink link = ConnectAgents(path, "link", false, nullptr, {GetMetricAgentDataSenderFunc(queue)});
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(path); }));
  // A connect succeeds as soon as the listener queues it, so it does not show that the link has
  // taken the connection. The count of "OK" reports does.
  auto oks = [&] {
    auto s = checkins.states();
    return std::count(s.begin(), s.end(), "link:OK");
  };
  std::vector<int> conns;
  for (int round = 0; round < 2; ++round) {
    int c = DialUnix(path);
    ASSERT_GE(c, 0);
    conns.push_back(c);
    // Once the link reports the new connection, the sender of the replaced
    // one has returned; the record goes out on the new connection.
    ASSERT_TRUE(Eventually([&] { return oks() == round + 1; }));
    if (round > 0) {
      // The first socket is kept open on this side until the end, so its end of stream shows the
      // link replacing it.
      EXPECT_TRUE(SeesEof(conns[0]));
    }
    MetricAgentData rec{MetricAgentDataType::kMetricAgentVariable, "sql_mode", "r" + std::to_string(round)};
    queue.Send(rec);
    // A fresh stream: the definition comes again on every connection.
    gob::FdSource src(c);
    gob::Decoder dec(src);
    MetricAgentData got;
    // Decode returns an error that tests true on failure, so ASSERT_FALSE means success.
    ASSERT_FALSE(dec.Decode(&got)) << round;
    EXPECT_EQ(got, rec);
  }
  for (int c : conns) ::close(c);
}

TEST(QueryCaptureLink, MalformedStreamRestartsTheLink) {
  TempDir tmp;
  std::string path = tmp.path() + "/d/ipc";
  std::atomic<int> readers{0};
  CommFunc reader = [&readers](Conn& conn, MulticloseChan&) -> CommFuncExitcode {
    readers.fetch_add(1);
    ConnSource src(conn);
    gob::Decoder dec(src);
    api_client::QuerySample s;
    // Samples are thrown away; the loop ends with the first decode error, which may be bad data or
    // the end of the stream.
    while (!dec.Decode(&s)) {
    }
    return kCommRestart;
  };
  AgentLink link = ConnectAgents(path, "", false, nullptr, {reader});
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(path); }));
  int bad = DialUnix(path);
  ASSERT_TRUE(Eventually([&] { return readers.load() == 1; }));
  // A message claiming 2^40 bytes, then junk.
  const char junk[] = "\xfb\x01\x00\x00\x00\x00\xff\xff";
  // The bytes contain zeros, so the length comes from sizeof, less the terminating zero of the
  // literal.
  ASSERT_GT(::send(bad, junk, sizeof junk - 1, MSG_NOSIGNAL), 0);
  EXPECT_TRUE(SeesEof(bad));
  int good = DialUnix(path);
  EXPECT_TRUE(Eventually([&] { return readers.load() == 2; }));
  // Bad input costs one connection, not the link: a second reader has started and no completion
  // was signalled.
  EXPECT_FALSE(link.exit_completed().isClosed());
  ::close(bad);
  ::close(good);
}

// ---- Both record kinds with the Go peer ---------------------------------------------------------

TEST(QueryCaptureLink, ExchangesBothRecordKindsWithTheGoPeer) {
  TempDir tmp;
  std::string path = SocketIn(tmp);
  base::Chan<MetricAgentData> records(512);
  base::Chan<api_client::QuerySample> samples(16);
  CommFunc reader = [&samples](Conn& conn, MulticloseChan&) -> CommFuncExitcode {
    ConnSource src(conn);
    gob::Decoder dec(src);
    for (;;) {
      // A new sample for every record, because gob leaves out zero fields and a reused one would
      // keep values from the record before.
      api_client::QuerySample s;
      if (dec.Decode(&s)) return kCommRestart;
      // Two samples are sent and the channel holds sixteen, so none finds it full.
      samples.TrySend(std::move(s));
    }
  };
  AgentLink link =
      ConnectAgents(path, "connectToSniffer", false, nullptr, {GetMetricAgentDataSenderFunc(records), reader});
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(path); }));

  peer::Process capture({"capture", path});
  // The records wait in the channel until the peer has connected and the sender runs, so no wait
  // for the connection is needed here.
  records.Send({MetricAgentDataType::kMetricAgentVariable, "sql_mode", "STRICT_TRANS_TABLES"});
  // The query id is the largest 64-bit unsigned value, which a signed or floating-point step on
  // the way would damage.
  records.Send({MetricAgentDataType::kMetricAgentConninfo, "10.0.0.5:40522", "12\nbob\nshop\n18446744073709551615\n3"});
  EXPECT_EQ(capture.ReadLine(10s), R"({"Type":1,"Name":"sql_mode","Value":"STRICT_TRANS_TABLES"})") << capture.err();
  EXPECT_EQ(capture.ReadLine(10s),
            R"({"Type":2,"Name":"10.0.0.5:40522","Value":"12\nbob\nshop\n18446744073709551615\n3"})");

  // Byte fields are base64 in this JSON line, while the decoded sample holds the plain bytes, as
  // the checks of Text and Internal show.
  ASSERT_TRUE(capture.WriteStdin(
      R"({"Query":18446744073709551615,"Database":"shop","User":"app","Origin":"10.0.0.7:5501",)"
      R"("ApplicationName":"cli","Host":42,"Ts":1700000000,"Latency":0.25,"Text":"U0VMRUNUIDE=",)"
      R"("Truncated":true,"SampleError":"e","SampleWarnings":3,"Plan":"{\"id\":1}",)"
      R"("FailedRules":[{"Id":"r1","Message":"m"}],"ExplainError":{"Code":1064,"CodeStr":"ER","Message":"bad"},)"
      R"("ConnectionId":"77","Internal":{"k":"AQI="},"TextEmptyReason":"x"})"
      "\n"
      R"({"Query":5})"
      "\n"));
  auto first = samples.ReceiveFor(10s);
  ASSERT_TRUE(first) << capture.err();
  EXPECT_EQ(first->Query, UINT64_MAX);
  EXPECT_EQ(first->Database, "shop");
  EXPECT_EQ(first->ApplicationName, "cli");
  EXPECT_EQ(first->Ts, 1700000000u);
  EXPECT_EQ(first->Latency, 0.25);
  EXPECT_EQ(first->Text, (std::vector<uint8_t>{'S', 'E', 'L', 'E', 'C', 'T', ' ', '1'}));
  EXPECT_TRUE(first->Truncated);
  EXPECT_EQ(first->SampleWarnings, 3u);
  // The plan was sent as a string, so PlanCodec keeps it as a quoted JSON string and not as an
  // object.
  EXPECT_EQ(first->Plan.json, R"("{\"id\":1}")");
  ASSERT_TRUE(first->FailedRules);
  ASSERT_EQ(first->FailedRules->size(), 1u);
  EXPECT_EQ((*first->FailedRules)[0].Id, "r1");
  ASSERT_TRUE(first->ExplainErr);
  EXPECT_EQ(first->ExplainErr->Code, 1064);
  EXPECT_EQ(first->ExplainErr->CodeStr, "ER");
  EXPECT_EQ(first->ConnectionId, "77");
  EXPECT_EQ(first->Internal.at("k"), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(first->TextEmptyReason, "x");
  auto second = samples.ReceiveFor(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Query, 5u);
  // Only Query was set, so the optional fields must stay absent and the plan empty, with nothing
  // carried over from the first sample.
  EXPECT_FALSE(second->Text);
  EXPECT_TRUE(second->Plan.json.empty());
  EXPECT_FALSE(second->FailedRules);
  EXPECT_FALSE(second->ExplainErr);

  // The peer closes its side; the reader restarts the link, and at the
  // exit request the link closes its end and the peer ends cleanly.
  capture.CloseStdin();
  link.exit_request().close();
  EXPECT_TRUE(link.exit_completed().Ch.WaitFor(5s));
  EXPECT_EQ(capture.Wait(10s), 0) << capture.err();
}

TEST(QueryCaptureLink, SampleEncodingIsWhatTheGoSideReads) {
  // The same record through our encoder and decoder: every field survives.
  api_client::QuerySample s;
  s.Query = 9;
  s.Text = std::vector<uint8_t>{'x'};
  s.SetPlanText("plan text");
  s.FailedRules = std::vector<api_client::RuleResult>{{"a", ""}};
  s.ExplainErr = api_client::ExplainError{1, "c", "m"};
  s.Internal = {{"k", {7}}};
  gob::StringSink sink;
  gob::Encoder enc(sink);
  ASSERT_FALSE(enc.Encode(s));
  gob::StringSource src(sink.data());
  gob::Decoder dec(src);
  api_client::QuerySample back;
  ASSERT_FALSE(dec.Decode(&back));
  // Comparing the JSON of both sides covers nested and optional fields at once. The empty Message
  // in the rule also checks that a zero value left off the stream comes back as empty.
  EXPECT_EQ(base::json::Marshal(back).value(), base::json::Marshal(s).value());
}

// ---- Conninfo records ----------------------------------------------------------------------------

TEST(MetricAgentData, DecodeConninfo) {
  using T = MetricAgentDataType;
  // The rejected rows each break one rule and expect a fully empty result, never a partly filled
  // one. The limits are exact: 18446744073709551615 is accepted as a query id and one more is not,
  // while the time 4294967297 is 2^32 + 1 and comes out as 1.
  struct Case {
    const char* what;
    MetricAgentData m;
    Conninfo want;
    bool important;
  } cases[] = {
      {"five good lines",
       {T::kMetricAgentConninfo, "10.0.0.5:40522", "12\nbob\nshop\n18446744073709551615\n3"},
       {"12", "10.0.0.5:40522", "bob", "shop", 18446744073709551615u, 3},
       true},
      {"running time 0", {T::kMetricAgentConninfo, "h:1", "12\nbob\nnull_database\n7\n0"}, {"12", "h:1", "bob", "null_database", 7, 0}, false},
      {"running time kept in 32 bits", {T::kMetricAgentConninfo, "h:1", "1\nu\nd\n7\n4294967297"}, {"1", "h:1", "u", "d", 7, 1}, true},
      {"four parts", {T::kMetricAgentConninfo, "h:1", "12\nbob\nshop\n7"}, {}, false},
      {"six parts", {T::kMetricAgentConninfo, "h:1", "12\nbob\nshop\n7\n3\n"}, {}, false},
      {"empty first part", {T::kMetricAgentConninfo, "h:1", "\nbob\nshop\n7\n3"}, {}, false},
      {"negative running time", {T::kMetricAgentConninfo, "h:1", "12\nbob\nshop\n7\n-3"}, {}, false},
      {"query id not a number", {T::kMetricAgentConninfo, "h:1", "12\nbob\nshop\nx7\n3"}, {}, false},
      {"query id negative", {T::kMetricAgentConninfo, "h:1", "12\nbob\nshop\n-7\n3"}, {}, false},
      {"query id too big", {T::kMetricAgentConninfo, "h:1", "12\nbob\nshop\n18446744073709551616\n3"}, {}, false},
      {"a variable record", {T::kMetricAgentVariable, "sql_mode", "12\nbob\nshop\n7\n3"}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.DecodeConninfo(), c.want) << c.what;
    EXPECT_EQ(c.m.IsConninfoImportant(), c.important) << c.what;
  }
  EXPECT_EQ(DecodeConninfo(nullptr), Conninfo{});
  EXPECT_FALSE(IsConninfoImportant(nullptr));
  EXPECT_EQ(DecodeConninfoHost(nullptr), "");
  EXPECT_EQ((MetricAgentData{T::kMetricAgentVariable, "sql_mode", "x"}.DecodeConninfoHost()), "");
  // The host needs no valid Value: "x" breaks the five-line form, yet Name is still returned
  // because the record is a conninfo one.
  EXPECT_EQ((MetricAgentData{T::kMetricAgentConninfo, "1.2.3.4:5", "x"}.DecodeConninfoHost()), "1.2.3.4:5");
}

TEST(PathDir, CleansTheDirectoryPart) {
  EXPECT_EQ(PathDir("ipc"), ".");
  EXPECT_EQ(PathDir("/ipc"), "/");
  EXPECT_EQ(PathDir("./ipc"), ".");
  EXPECT_EQ(PathDir("/var/run/kavrimot/zq-mysql-metrics_4711/ipc"), "/var/run/kavrimot/zq-mysql-metrics_4711");
  // After "ipc" is dropped, the double slash collapses and "b/.." cancels out, which leaves "a/c".
  EXPECT_EQ(PathDir("a//b/../c/ipc"), "a/c");
}

}  // namespace
}  // namespace zq::agents::common
