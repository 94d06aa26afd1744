/*
 * Checks exact log output, from the bare line writer through the process-wide logging operations
 * to files and syslog sockets. A logging call builds a line and hands it to the installed
 * destination; the capturing one stores it in a buffer that the test shares and empties between
 * assertions. A fixed clock and time-zone rule make whole lines comparable, stamps included.
 * Level, flags and destination are global state, so the fixture sets them before its tests and
 * restores defaults afterwards. Several tests compute expected locations from __LINE__, which ties
 * them to the layout of the calls below it.
 */
#include "log/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "log/syslog.h"
#include "tests/fixtures/tempdir.h"

namespace zq::log {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2021-08-05 12:03:09 UTC, 14:03:09 in Berlin (summer time).
base::WallTime When() { return base::WallTime(std::chrono::seconds(1628164989)); }

// Changes the environment of the whole process, so tests that compare local times call this
// themselves instead of relying on an earlier test. The sign in a POSIX rule is reversed: "CET-1"
// is one hour ahead of UTC, and summer time adds another, which turns 12:03:09 into 14:03:09 in
// August.
void UseBerlinTime() {
  // A rule rather than a zone name: no time-zone database needed.
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
}

std::string Pid() { return std::to_string(::getpid()); }

// Kept apart from the destination because the line writer takes sole ownership of that; the test
// holds on to this buffer through a shared pointer.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  // Hands over the lines and leaves the buffer empty in one locked step, so each assertion sees
  // just what was written since the previous call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(lines, {});
  }
};

class CaptureDest final : public Destination {
 public:
  explicit CaptureDest(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> l(c_->mu);
    // The view is copied into a string, so the stored line does not depend on the writer's buffer.
    c_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<Captured> c_;
};

// The location comes in through a default argument, which is evaluated anew at each call, instead
// of being taken inside the body.
core::log::SourceLocation Here(core::log::SourceLocation l = core::log::SourceLocation::Here()) { return l; }

// Pins the numeric values as well as the names: 0 is DISABLED and 7 is SOURCE, the range that
// SetLevel clamps to.
TEST(LogLevel, NamesAllEightLevels) {
  std::vector<std::string> names;
  for (int l = 0; l <= 7; ++l) names.push_back(String(static_cast<LogLevel>(l)));
  EXPECT_THAT(names, testing::ElementsAre("DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"));
}

// The header order is date, time, then file and line. A newline is added only where the text does
// not end in one: an empty message still yields a terminated line, and "two\n\n" keeps exactly its
// two.
TEST(LineWriter, BuildsHeaderFromFlagsInLocalTime) {
  UseBerlinTime();
  base::FakeClock clock(When());
  const core::log::SourceLocation here = Here();
  // Built from the recorded line number, so edits higher up in the file do not break the
  // expectations.
  const std::string at = "log_test.cpp:" + std::to_string(here.line) + ": ";
  struct Case {
    int flags;
    std::string text;
    std::string want;
  } cases[] = {
      {kDate | kTime, "msg", "2021/08/05 14:03:09 msg\n"},
      {kDate, "msg", "2021/08/05 msg\n"},
      {kTime, "msg", "14:03:09 msg\n"},
      {0, "msg", "msg\n"},
      {kDate | kTime | kShortFile, "msg", "2021/08/05 14:03:09 " + at + "msg\n"},
      {kShortFile, "msg", at + "msg\n"},
      {kDate | kTime, "has newline\n", "2021/08/05 14:03:09 has newline\n"},
      {kDate | kTime, "", "2021/08/05 14:03:09 \n"},
      {0, "two\n\n", "two\n\n"},
  };
  for (const auto& c : cases) {
    auto captured = std::make_shared<Captured>();
    LineWriter w(std::make_unique<CaptureDest>(captured), c.flags, &clock);
    w.Output(c.text, here);
    EXPECT_THAT(captured->Take(), testing::ElementsAre(c.want)) << c.flags << " " << c.text;
  }
}

TEST(LineWriter, UnknownLocationShowsQuestionMarks) {
  base::FakeClock clock(When());
  auto captured = std::make_shared<Captured>();
  LineWriter w(std::make_unique<CaptureDest>(captured), kShortFile, &clock);
  w.Output("x", core::log::SourceLocation{});
  EXPECT_THAT(captured->Take(), testing::ElementsAre("???:0: x\n"));
}

TEST(LineWriter, LoggerOperationsAddNoTagAndReportTheCaller) {
  base::FakeClock clock(When());
  auto captured = std::make_shared<Captured>();
  LineWriter w(std::make_unique<CaptureDest>(captured), kShortFile, &clock);
  // Calls go through the interface type, to show that the caller's location survives that path
  // too.
  core::log::Logger& logger = w;
  // The three calls must stay on the next three lines, one on each and nothing between them: the
  // expected locations are line, line + 1 and line + 2.
  const int line = __LINE__ + 1;
  logger.Printf("Using aggregator URI %s", "udp://127.0.0.1:8125");
  logger.Println("unable to create client for", "x", ":", base::Error("refused"));
  logger.Print("a", 1, 2, "b");
  // Print puts a space only between neighbours of which neither is a string, hence "a1 2b";
  // Println separates all its operands.
  EXPECT_THAT(captured->Take(),
              testing::ElementsAre("log_test.cpp:" + std::to_string(line) + ": Using aggregator URI udp://127.0.0.1:8125\n",
                                   "log_test.cpp:" + std::to_string(line + 1) + ": unable to create client for x : refused\n",
                                   "log_test.cpp:" + std::to_string(line + 2) + ": a1 2b\n"));
  try {
    // Panicf first writes its line and then throws. The exception carries the bare message, while
    // the written line also has the location in front.
    logger.Panicf("boom %d", 7);
    FAIL() << "no failure raised";
  } catch (const base::InternalFailure& f) {
    EXPECT_STREQ(f.what(), "boom 7");
  }
  EXPECT_THAT(captured->Take(), testing::ElementsAre(testing::EndsWith(": boom 7\n")));
}

// Package-level operations write through the current line writer; each test
// starts from the defaults with a captured destination and a fixed clock.
class Log : public testing::Test {
 protected:
  // The members are built before SetUp runs, so the fake clock is already the default one when the
  // destination is installed.
  void SetUp() override {
    UseBerlinTime();
    UseDestination(std::make_unique<CaptureDest>(captured_), kDate | kTime);
    SetLevel(kInfo);
  }
  // Without this, later tests in the same process would go on writing into this test's buffer at
  // whatever level it left behind.
  void TearDown() override {
    SetLevel(kInfo);
    UseDestination(StderrDestination(), kDate | kTime);
  }
  std::vector<std::string> Lines() { return captured_->Take(); }

  // Declared before the override that refers to it, so it is constructed first and destroyed last.
  base::FakeClock clock_{When()};
  base::ScopedDefaultClock use_clock_{clock_};
  std::shared_ptr<Captured> captured_ = std::make_shared<Captured>();
};

// The pid tag depends on the configured level, not on that of the message: the same warning has no
// tag at level 3 and has one from level 4 up.
TEST_F(Log, FiltersByLevelAndTagsByConfiguredLevel) {
  const std::string stamp = "2021/08/05 14:03:09 ";
  const std::string pid = "pid[" + Pid() + "] ";
  struct Case {
    int level;
    std::vector<std::string> want;
  } cases[] = {
      {0, {}},
      {1, {}},
      {2, {}},
      {3, {stamp + "[WARN] w 1\n"}},
      {4, {stamp + "[WARN] " + pid + "w 1\n", stamp + "[INFO] " + pid + "p 2\n"}},
      {5,
       {stamp + "[WARN] " + pid + "w 1\n", stamp + "[INFO] " + pid + "p 2\n", stamp + "[VERBOSE] " + pid + "v 3\n"}},
      {6,
       {stamp + "[WARN] " + pid + "w 1\n", stamp + "[INFO] " + pid + "p 2\n", stamp + "[VERBOSE] " + pid + "v 3\n",
        stamp + "[DEBUG] " + pid + "d 4\n"}},
  };
  // The messages have levels 3, 4, 5 and 6, and one passes when its number is not above the
  // configured level. At 5, for example, the first three appear and the debug line is dropped.
  for (const auto& c : cases) {
    SetLevel(c.level);
    Warnf("w %d", 1);
    Printf("p %d", 2);
    Writef(kVerbose, "v %d", 3);
    Debugf("d %d", 4);
    EXPECT_EQ(Lines(), c.want) << "level " << c.level;
  }
}

// At kWarn the lines carry no pid tag, and the kError line passes because 2 is below 3. The error
// operand follows a string, so Warn joins it without a space.
TEST_F(Log, SuffixesFormatLikeSprintSprintfAndSprintln) {
  SetLevel(kWarn);
  Warn("a", 1, 2, "b", base::Error("e"));
  Warnf("%s=%q %v", "k", "v", 1500ms);
  Warnln("a", 1, "b");
  Write(kWarn, 3, 4);
  Writeln(kError, "x", 5);
  Warnf("ends with newline\n");
  EXPECT_THAT(Lines(), testing::ElementsAre("2021/08/05 14:03:09 [WARN] a1 2be\n",
                                            "2021/08/05 14:03:09 [WARN] k=\"v\" 1.5s\n",
                                            "2021/08/05 14:03:09 [WARN] a 1 b\n", "2021/08/05 14:03:09 [WARN] 3 4\n",
                                            "2021/08/05 14:03:09 [ERROR] x 5\n",
                                            "2021/08/05 14:03:09 [WARN] ends with newline\n"));
}

// kSource is not stored as a level of its own: it reads back as kDebug and switches on kShortFile,
// which puts the location before the level tag.
TEST_F(Log, SourceLevelIsDebugWithTheCallersFileAndLine) {
  SetLevel(kSource);
  EXPECT_EQ(Level(), kDebug);
  // Keep the three logging calls directly below, one per line; the expected locations count up
  // from here.
  const int line = __LINE__ + 1;
  Debugf("x=%d", 1);
  Println("p");
  Writef(kWarn, "w");
  const std::string loc = "log_test.cpp:" + std::to_string(line);
  const std::string pid = "pid[" + Pid() + "] ";
  EXPECT_THAT(Lines(), testing::ElementsAre("2021/08/05 14:03:09 " + loc + ": [DEBUG] " + pid + "x=1\n",
                                            "2021/08/05 14:03:09 log_test.cpp:" + std::to_string(line + 1) +
                                                ": [INFO] " + pid + "p\n",
                                            "2021/08/05 14:03:09 log_test.cpp:" + std::to_string(line + 2) +
                                                ": [WARN] " + pid + "w\n"));
  SetLevel(kDebug);  // the location goes again
  Debugf("y");
  EXPECT_THAT(Lines(), testing::ElementsAre("2021/08/05 14:03:09 [DEBUG] " + pid + "y\n"));
}

// 9 is cut to 7, which acts as kSource and so reads back as kDebug with the file flag set. -3
// becomes 0, which clears that flag and silences even kFatal.
TEST_F(Log, SetLevelClampsToTheEightLevels) {
  SetLevel(9);
  EXPECT_EQ(Level(), kDebug);
  EXPECT_TRUE(Writer().Flags() & kShortFile);
  SetLevel(-3);
  EXPECT_EQ(Level(), kDisabled);
  EXPECT_FALSE(Writer().Flags() & kShortFile);
  Writef(kFatal, "nothing at level 0");
  EXPECT_TRUE(Lines().empty());
}

// Counts how often it is formatted. The counter lives outside and is reached by pointer, so copies
// of the object add to the same total and String() can stay const.
struct Counted {
  int* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

TEST_F(Log, SuppressedMessagesAreNotFormatted) {
  int calls = 0;
  Counted c{&calls};
  Debug(c);
  Debugln("x", c);
  Debugf("%v", c);
  EXPECT_EQ(calls, 0);
  // An info message passes at the fixture's level. This shows that formatting does go through
  // String(), so the zero above means the work was skipped.
  Print(c);
  EXPECT_EQ(calls, 1);
}

TEST_F(Log, PanicWritesFromErrorUpAndAlwaysRaisesTheBareMessage) {
  for (int level : {1, 2, 3}) {
    SetLevel(level);
    try {
      Panicf("bad %s", "state");
      FAIL() << "no failure raised";
    } catch (const base::InternalFailure& f) {
      EXPECT_STREQ(f.what(), "bad state");
    }
  }
  // Three passes leave two lines: level 1 writes nothing, although the tag is FATAL, yet the
  // exception is raised there as well.
  EXPECT_THAT(Lines(), testing::ElementsAre("2021/08/05 14:03:09 [FATAL] bad state\n",
                                            "2021/08/05 14:03:09 [FATAL] bad state\n"));
}

// A default-constructed Logger follows the level and destination set up by the fixture, so its
// debug line is dropped and the other two are captured.
TEST_F(Log, LoggerValueDoesWhatThePackageDoes) {
  Logger l;
  l.Printf("%d", 1);
  l.Warnln("w");
  l.Debugf("hidden");
  EXPECT_THAT(Lines(), testing::ElementsAre(testing::EndsWith("[INFO] pid[" + Pid() + "] 1\n"),
                                            testing::EndsWith("[WARN] pid[" + Pid() + "] w\n")));
}

TEST_F(Log, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Printf("thread %d line %d %s", t, i, std::string(100, 'x'));
    });
  }
  for (auto& t : threads) t.join();
  // All threads are joined by now, so the list is complete. The count of 8 * 200 = 1600 catches
  // lost lines and the pattern catches damaged ones; the order between threads is left open.
  auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : lines) EXPECT_THAT(l, testing::MatchesRegex(".*thread [0-9] line [0-9]+ x{100}\n"));
}

using tests::TempDir;

// A file that cannot be opened gives an empty string, so a comparison with expected text fails
// rather than the read itself.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file is read while the logger still has it open, so a line must have reached it by the time
// the call returns. The location in it shows that kShortFile survived the change of destination.
TEST_F(Log, UseLogfileWritesLinesToTheFileAndKeepsFlags) {
  TempDir dir;
  SetLevel(kSource);
  ASSERT_TRUE(UseLogfile(dir.path() + "/a.log").ok());
  // The logging call has to remain on the very next line.
  const int line = __LINE__ + 1;
  Printf("to the file");
  EXPECT_EQ(ReadFile(dir.path() + "/a.log"), "2021/08/05 14:03:09 log_test.cpp:" + std::to_string(line) +
                                                 ": [INFO] pid[" + Pid() + "] to the file\n");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Log, FailedUseLogfileKeepsTheDestination) {
  TempDir dir;
  // The directory "missing" is never created, so the open fails and the captured destination must
  // stay installed.
  base::Error err = UseLogfile(dir.path() + "/missing/a.log");
  EXPECT_FALSE(err.ok());
  Printf("still captured");
  EXPECT_EQ(Lines().size(), 1u);
}

// A syslog daemon stand-in: a socket in a temporary directory.
class FakeSyslog {
 public:
  FakeSyslog(const std::string& path, int type) : path_(path), type_(type) { Bind(); }
  ~FakeSyslog() { CloseAll(); }

  // Removes a leftover socket file first, since bind refuses a path that exists; this is what lets
  // a second instance take over the path of the first.
  void Bind() {
    fd_ = ::socket(AF_UNIX, type_ | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (type_ == SOCK_STREAM) {
      // With a backlog, a client's connect completes before anyone accepts. The test can therefore
      // connect and write first and call Receive afterwards, all on one thread.
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  // Closes the descriptors but leaves the socket file on disk. Setting both to -1 makes a repeated
  // call harmless.
  void CloseAll() {
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) ::close(fd_);
    conn_ = fd_ = -1;
  }
  // The next datagram, or for a stream the bytes up to and with the next
  // newline.
  std::string Receive() {
    if (type_ == SOCK_DGRAM) {
      char buf[4096];
      // A datagram arrives whole, so one recv returns exactly one frame.
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    }
    // Accepted on the first call and kept, so later calls go on reading the same connection.
    if (conn_ < 0) conn_ = ::accept(fd_, nullptr, nullptr);
    std::string out;
    char c;
    // Reads single bytes so that nothing after the newline is taken from the next frame. End of
    // stream or an error also ends the loop and returns what has arrived.
    while (::recv(conn_, &c, 1, 0) == 1) {
      out += c;
      if (c == '\n') break;
    }
    return out;
  }

 private:
  std::string path_;
  int type_;
  int fd_ = -1;
  int conn_ = -1;
};

// The day fills two columns with a space, as "Aug  5" against "Aug 15". The priority stays <6>
// even when the text is tagged [WARN], and a missing newline is added.
TEST(SyslogFrame, HasPriorityLocalStampTagAndPid) {
  UseBerlinTime();
  struct Case {
    base::WallTime t;
    std::string line;
    std::string want;
  } cases[] = {
      {When(), "[WARN] text\n", "<6>Aug  5 14:03:09 agent_1[4711]: [WARN] text\n"},
      {When(), "no newline", "<6>Aug  5 14:03:09 agent_1[4711]: no newline\n"},
      {When() + 24h * 10, "x\n", "<6>Aug 15 14:03:09 agent_1[4711]: x\n"},
      {When(), "", "<6>Aug  5 14:03:09 agent_1[4711]: \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(SyslogFrame("agent_1", 4711, c.t, c.line), c.want);
}

TEST_F(Log, UseSyslogSendsOneFrameByteForByteWithoutDateAndTime) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    TempDir dir;
    const std::string path = dir.path() + "/log";
    FakeSyslog daemon(path, type);
    SetLevel(kSource);
    // The first path does not exist, so success shows that the list is tried further. Date and
    // time leave the flags because the frame has its own stamp; kShortFile stays.
    ASSERT_TRUE(UseSyslog("zq-mysql-metrics_12345", {dir.path() + "/absent", path}).ok());
    EXPECT_EQ(Writer().Flags(), kShortFile);
    const int line = __LINE__ + 1;
    Warnf("lock wait %s", "5s");
    EXPECT_EQ(daemon.Receive(), "<6>Aug  5 14:03:09 zq-mysql-metrics_12345[" + Pid() + "]: log_test.cpp:" +
                                    std::to_string(line) + ": [WARN] pid[" + Pid() + "] lock wait 5s\n");
    // Moves the logger off the socket before this pass destroys the daemon and its directory, and
    // restores the flags for the next pass.
    UseDestination(std::make_unique<CaptureDest>(captured_), kDate | kTime);
  }
}

TEST(SyslogDestination, ResendsOnceOverANewConnection) {
  UseBerlinTime();
  base::FakeClock clock(When());
  TempDir dir;
  const std::string path = dir.path() + "/log";
  auto daemon = std::make_unique<FakeSyslog>(path, SOCK_DGRAM);
  auto dest = SyslogDestination::Dial("t", {path}, &clock);
  ASSERT_TRUE(dest.ok()) << dest.error().text();
  (*dest)->WriteLine("one\n");
  EXPECT_EQ(daemon->Receive(), "<6>Aug  5 14:03:09 t[" + Pid() + "]: one\n");
  // The new socket is bound before the old object is destroyed. That works because binding
  // replaces the socket file and destruction only closes descriptors, so the new file remains
  // while the sender's connection points at a dead socket.
  daemon = std::make_unique<FakeSyslog>(path, SOCK_DGRAM);  // the daemon restarted
  (*dest)->WriteLine("two\n");
  EXPECT_EQ(daemon->Receive(), "<6>Aug  5 14:03:09 t[" + Pid() + "]: two\n");
}

// Nothing is bound in the fresh directory, so no path in the list can be connected.
TEST(SyslogDestination, NoDaemonIsAnError) {
  TempDir dir;
  auto dest = SyslogDestination::Dial("t", {dir.path() + "/log"});
  ASSERT_FALSE(dest.ok());
  EXPECT_THAT(dest.error().text(), testing::HasSubstr("syslog"));
}

}  // namespace
}  // namespace zq::log
