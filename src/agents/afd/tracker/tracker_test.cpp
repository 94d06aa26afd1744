/*
 * Drives a Tracker over a temporary directory and checks what it writes there, which events it
 * passes on and which files it removes. Times are offsets from T0 handed to RecordFault and
 * DetectFaults, and peer files get their mtime set to match, so ages do not depend on the real
 * clock. The TrackerTest cases call those methods directly on the test thread and look at the
 * directory, the received_ channel and the tracker's memory of seen files. The TrackerTasksTest
 * cases start the real tasks with StartTracker and feed them ticks by hand.
 */
#include "agents/afd/tracker/tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/time.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/tempdir.h"

namespace zq::agents::afd::tracker {
namespace {

using namespace std::chrono_literals;
using api_client::Event;

const base::WallTime T0 = base::FakeClock::DefaultStart();
// The prefix before the last part differs from the tracker's "zq-mysql-metrics", so this counts as
// another agent's file.
constexpr const char* kPeer = "zq-other-0123456789abcdef0123456789abcdef.fault";

// Whole seconds, as Event.Start holds them; the fraction of a second is dropped.
uint32_t UnixSeconds(base::WallTime t) { return uint32_t(base::UnixNano(t) / 1000000000); }

// A file that cannot be opened reads as an empty string, so a missing file fails the text
// comparison rather than stopping the test.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat so that a symbolic link counts as itself, whether or not its target exists.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Sets access and modification time alike, and stamps a symbolic link itself rather than its
// target. ASSERT_EQ in a helper returns only from the helper; the calling test goes on.
void SetMtime(const std::string& path, base::WallTime t) {
  const int64_t ns = base::UnixNano(t);
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The message holds <, > and & on purpose, so that tests can see how the JSON escapes them and
// that they survive a round trip. Start equals T0, so such a fault is recent for the first two
// minutes of test time.
Event Sample(std::string uuid) {
  Event e;
  e.Start = UnixSeconds(T0);
  e.UUID = std::move(uuid);
  e.Host = 42;
  e.Type = "MySQL Server Stall";
  e.Category = "stall";
  e.Duration = 1;
  e.Score = 7.5;
  e.Level = "warn";
  e.Message = "a<b>&c";
  return e;
}

std::string Json(const Event& e) { return base::json::Marshal(e).value(); }

class TrackerTest : public ::testing::Test {
 protected:
  // The umask is process-wide and would alter the mode of new files. Fixing it at 022 makes the
  // mode test independent of the caller's shell: 0640 with 022 masked out is still 0640.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override {
    ::umask(old_umask_);
    // Clears the recorded task statuses, so that Status in a later test cannot find those of an
    // earlier one.
    checkin::ResetForTest();
  }

  // Another agent's file, modified at `mtime`.
  std::string Peer(const std::string& name, const std::string& text, base::WallTime mtime = T0) {
    // Write first, stamp second: writing sets the mtime to the real present, which bears no
    // relation to T0.
    std::string p = dir_.Write(name, text);
    SetMtime(p, mtime);
    return p;
  }
  // Sorted because directory iteration has no fixed order.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Runs one detection pass. The offset counts from T0, not from the previous tick, so Tick(1s)
  // and then Tick(3s) are two seconds apart.
  void Tick(base::Duration after) { ASSERT_TRUE(tracker_->DetectFaults(T0 + after, received_).ok()); }

  // Must stay declared before tracker_, whose initialiser reads its path; members are initialised
  // in order of declaration.
  tests::TempDir dir_;
  std::unique_ptr<Tracker> tracker_ = NewTracker(dir_.path(), 2min, "zq-mysql-metrics", 42);
  // The capacity of five matters to the full-queue test, which fills the channel with exactly five
  // events.
  base::Chan<Event> received_{5};
  mode_t old_umask_ = 0;
};

TEST_F(TrackerTest, NewTrackerNamesFilesAfterTheAgent) {
  EXPECT_EQ(tracker_->FaultFileName, "zq-mysql-metrics-%s.fault");
  EXPECT_EQ(tracker_->AgentName, "zq-mysql-metrics");
  EXPECT_EQ(tracker_->Host, 42u);
  EXPECT_EQ(tracker_->Interlude, 2min);
  EXPECT_EQ(FaultFilePath(*tracker_, Sample("abc")), dir_.path() + "/zq-mysql-metrics-abc.fault");
  // A directory that ends in a slash must not give a doubled slash in the path.
  tracker_->NotifyDir = dir_.path() + "/";
  EXPECT_EQ(FaultFilePath(*tracker_, Sample("abc")), dir_.path() + "/zq-mysql-metrics-abc.fault");
}

// The fault is written to a ".tmp" file and renamed, so a reader that goes by the ".fault" ending
// cannot see half a line. The stale file here is longer than the new text; without truncation its
// x's would trail the JSON.
TEST_F(TrackerTest, RecordedFaultIsOneJsonLineRenamedIntoPlace) {
  const Event e = Sample("0123456789abcdef0123456789abcdef");
  // A stale, longer ".tmp" of an earlier attempt is truncated.
  dir_.Write("zq-mysql-metrics-0123456789abcdef0123456789abcdef.fault.tmp", std::string(5000, 'x'));
  tracker_->RecordFault(e, T0 + 1s);
  const std::string path = FaultFilePath(*tracker_, e);
  const std::string text = ReadText(path);
  EXPECT_EQ(text, Json(e) + "\n");
  EXPECT_NE(text.find(R"("message":"a\u003cb\u003e\u0026c")"), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Exactly one name is left, which shows that the ".tmp" was renamed and not copied.
  EXPECT_EQ(Names(), std::vector<std::string>{"zq-mysql-metrics-0123456789abcdef0123456789abcdef.fault"});

  Event back;
  ASSERT_TRUE(base::json::Unmarshal(text, back).ok());
  EXPECT_EQ(back.UUID, e.UUID);
  EXPECT_EQ(back.Score, 7.5);
  EXPECT_EQ(back.Category, "stall");
  EXPECT_EQ(back.Message, "a<b>&c");
}

// The age limit is inclusive: with an interlude of 120 s, a fault started at T0 is still written
// when the last tick was T0 + 120 s and is dropped at T0 + 121 s.
TEST_F(TrackerTest, RecordedFaultMustBeRecentAtTheLastTick) {
  struct Case {
    const char* name;
    // Empty stands for a tracker that has not ticked yet; it then has no time to compare with, so
    // even a start of 0 is accepted.
    std::optional<base::WallTime> lastTick;
    uint32_t start;
    bool written;
  };
  const uint32_t t0 = UnixSeconds(T0);
  const Case cases[] = {
      {"before the first tick nothing is too old", std::nullopt, 0, true},
      {"start plus interlude at the last tick", T0 + 2min, t0, true},
      {"a second older", T0 + 2min + 1s, t0, false},
      {"recent", T0 + 1s, t0, true},
  };
  tests::LogCapture logs(log::kDebug);
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own UUID and so its own file; otherwise a file left by an earlier case
    // would satisfy Exists. The third case becomes "uuid2", which the log check below looks for.
    Event e = Sample("uuid" + std::to_string(n++));
    e.Start = c.start;
    tracker_->RecordFault(e, c.lastTick);
    EXPECT_EQ(Exists(FaultFilePath(*tracker_, e)), c.written) << c.name;
  }
  EXPECT_EQ(logs.Count("fault is too old, ignoring: api_client.Event{Start:" + std::to_string(t0) +
                       ", UUID:\"uuid2\""),
            1u);
  // Three of the four cases are written, and the one without a last tick is logged as recent too.
  EXPECT_EQ(logs.Count("fault is recent ("), 3u);
}

TEST_F(TrackerTest, WriteFailuresAreWarnings) {
  // Captured from warning level up, so the line count below counts failures and not the debug
  // messages.
  tests::LogCapture logs(log::kWarn);
  tests::TempDir elsewhere;
  const std::string target = elsewhere.Write("target", "keep");
  const Event e = Sample("linked");
  // A ".tmp" that is a symbolic link is not followed.
  ASSERT_EQ(::symlink(target.c_str(), (FaultFilePath(*tracker_, e) + ".tmp").c_str()), 0);
  tracker_->RecordFault(e, T0);
  // Opening through the link with truncation would have emptied the target.
  EXPECT_EQ(ReadText(target), "keep");
  EXPECT_FALSE(Exists(FaultFilePath(*tracker_, e)));

  tracker_->NotifyDir = dir_.Join("missing");
  tracker_->RecordFault(Sample("x"), T0);
  // RecordFault returns nothing, so the log is the only place where a failure shows: one line for
  // the link, one for the missing directory.
  ASSERT_EQ(logs.Lines().size(), 2u);
  EXPECT_NE(logs.Lines()[0].find("[WARN] open " + dir_.path()), std::string::npos) << logs.Text();
  EXPECT_NE(logs.Lines()[1].find("No such file or directory"), std::string::npos) << logs.Text();
}

// The five seconds run from the tick that first saw the file, here 1 s. At 6 s the file is exactly
// 5 s old in that sense and stays; at 7 s it is past the limit and goes.
TEST_F(TrackerTest, PeerFaultIsAcknowledgedOnceAndRemovedAfterFiveSeconds) {
  tests::LogCapture logs(log::kInfo);
  const Event e = Sample("0123456789abcdef0123456789abcdef");
  const std::string path = Peer(kPeer, Json(e) + "\n");
  Tick(1s);
  std::optional<Event> got = received_.TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UUID, e.UUID);
  EXPECT_EQ(got->Message, "a<b>&c");
  EXPECT_EQ(logs.Count(std::string("acknowledged fault ") + kPeer), 1u);
  Tick(3s);
  Tick(6s);  // exactly 5 s after the first sight
  EXPECT_TRUE(Exists(path));
  // Later ticks find the file still there but must not deliver its event again.
  EXPECT_FALSE(received_.TryReceive());
  Tick(7s);
  EXPECT_FALSE(Exists(path));
  // The entry goes in the same tick as the file, so the memory does not grow with every fault ever
  // seen.
  EXPECT_TRUE(tracker_->FaultsSeenForTest().empty());
  EXPECT_FALSE(received_.TryReceive());
}

// Each name fails the filter in its own way: the agent's own prefix, something in front of "zq-",
// a ".tmp" still being written, and a different ending.
TEST_F(TrackerTest, OwnFilesAndOtherNamesAreLeftAlone) {
  Peer("zq-mysql-metrics-0123.fault", Json(Sample("own")));
  Peer("x-zq-mysql-metrics.fault", Json(Sample("own too")));
  Peer("zq-other-1.fault.tmp", Json(Sample("partial")));
  Peer("zq-other.log", Json(Sample("log")));
  // Ticks from 0 to 11 s, well past the five-second limit, so a file wrongly taken for a peer's
  // would be gone by the end.
  for (int i = 0; i < 12; ++i) Tick(i * 1s);
  EXPECT_FALSE(received_.TryReceive());
  EXPECT_EQ(Names().size(), 4u);
  EXPECT_TRUE(tracker_->FaultsSeenForTest().empty());
}

TEST_F(TrackerTest, OldPeerFileIsNotAcknowledgedButRemoved) {
  // The file is 121 s old at the first tick, one second over the interlude. The event's own Start
  // is still T0, so it is the mtime that rules the fault out.
  const std::string path = Peer(kPeer, Json(Sample("old")), T0 - 2min - 1s);
  Tick(0s);
  EXPECT_FALSE(received_.TryReceive());
  // First seen at 0 s, so 5 s is the last tick that keeps it.
  Tick(5s);
  EXPECT_TRUE(Exists(path));
  Tick(6s);
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(received_.TryReceive());
}

// A file that cannot be loaded is warned about once, then kept and removed like a good one, so a
// broken file neither stays for good nor fills the log.
TEST_F(TrackerTest, FilesThatAreNotLoadedGoByTheFiveSecondRule) {
  tests::TempDir elsewhere;
  const std::string target = elsewhere.Write("target.fault", Json(Sample("linked")));
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string warning;
  };
  const Case cases[] = {
      {"undecodable", [&](const std::string& p) { dir_.Write(std::filesystem::path(p).filename(), "{\"uuid\":"); },
       "[WARN] Couldn't unmarshall JSON for fault file zq-other-undecodable.fault: "},
      {"wrong kind", [&](const std::string& p) { dir_.Write(std::filesystem::path(p).filename(), R"({"score":"x"})"); },
       "[WARN] Couldn't unmarshall JSON for fault file zq-other-wrong kind.fault: json: field score"},
      {"symlink", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }, "[WARN] open "},
      {"fifo", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0640), 0); }, "not a regular file"},
      {"huge",
       [&](const std::string& p) {
         // Valid JSON padded with a full limit's worth of blanks, so size alone can be the reason
         // for refusing it.
         dir_.Write(std::filesystem::path(p).filename(), Json(Sample("huge")) + std::string(kMaxFaultFileSize, ' '));
       },
       "larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    tests::LogCapture logs(log::kWarn);
    const std::string path = dir_.Join(std::string("zq-other-") + c.name + ".fault");
    // For the FIFO, a plain blocking open for reading would wait for a writer and hang the next
    // tick.
    c.make(path);
    SetMtime(path, T0);
    // Every case starts again at 10 s, although the case before ended at 16 s. That works because
    // the first sight is kept per file name and the names differ.
    Tick(10s);
    EXPECT_FALSE(received_.TryReceive()) << c.name;
    EXPECT_EQ(logs.Count(c.warning), 1u) << c.name << ": " << logs.Text();
    Tick(15s);
    EXPECT_TRUE(Exists(path)) << c.name;
    Tick(16s);
    EXPECT_FALSE(Exists(path)) << c.name;
    // Still a single line after three ticks: the warning belongs to the first sight only.
    EXPECT_EQ(logs.Lines().size(), 1u) << c.name << ": " << logs.Text();
  }
  // Removing the linked fault file took away the link and left its target whole.
  EXPECT_EQ(ReadText(target), Json(Sample("linked")));
}

TEST_F(TrackerTest, FileOfExactlyTheLimitIsRead) {
  std::string text = Json(Sample("full"));
  // Blanks after a JSON value are allowed, so the padding brings the file to the limit without
  // changing the event. The JSON must be shorter than the limit, or the unsigned subtraction would
  // wrap.
  text += std::string(kMaxFaultFileSize - text.size(), ' ');
  Peer(kPeer, text);
  Tick(1s);
  std::optional<Event> got = received_.TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UUID, "full");
}

TEST_F(TrackerTest, FullQueueDefersTheFileToTheNextTick) {
  tests::LogCapture logs(log::kDebug);
  Peer(kPeer, Json(Sample("later")));
  for (int i = 0; i < 5; ++i) received_.Send(Event{});
  Tick(1s);
  EXPECT_EQ(logs.Count("couldn't send fault notification to channel"), 1u);
  // A file whose event found no room is not marked as seen; if it were, the next tick would skip
  // it and the fault would be lost.
  EXPECT_TRUE(tracker_->FaultsSeenForTest().empty());
  // Empties the channel of the five filler events, so that the next event received can only be the
  // peer's.
  while (received_.TryReceive()) {
  }
  Tick(2s);
  std::optional<Event> got = received_.TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UUID, "later");
  // First sight counts from the tick that delivered the event, 2 s, not from the failed attempt at
  // 1 s.
  EXPECT_EQ(tracker_->FaultsSeenForTest().at(kPeer), T0 + 2s);
}

// The memory follows the directory: an entry whose file has gone is dropped at the next tick, long
// before its five seconds are over.
TEST_F(TrackerTest, VanishedFilesAreForgotten) {
  const std::string path = Peer(kPeer, Json(Sample("gone")));
  Tick(1s);
  EXPECT_EQ(tracker_->FaultsSeenForTest().size(), 1u);
  ::unlink(path.c_str());  // another reader removed it
  Tick(2s);
  EXPECT_TRUE(tracker_->FaultsSeenForTest().empty());
}

TEST_F(TrackerTest, UnreadableDirectoryIsAnError) {
  tracker_->NotifyDir = dir_.Join("missing");
  base::Error e = tracker_->DetectFaults(T0, received_);
  EXPECT_EQ(e.text(), "open " + dir_.Join("missing") + ": No such file or directory");
}

// The two tasks on a hand-driven ticker.
class TrackerTasksTest : public TrackerTest {
 protected:
  // Delivers ticks until the detector has acknowledged a fault.
  std::optional<Event> TickUntilReceived() {
    // The detector runs on its own task, so each tick is followed by a short real wait for its
    // answer. At most 199 ticks are sent, which bounds the wait at about four seconds.
    for (int i = 1; i < 200; ++i) {
      ticker_->Deliver(T0 + i * 1s);
      if (auto e = received_.ReceiveFor(20ms, base::RealClock())) return e;
    }
    return std::nullopt;
  }
  bool WaitForFile(const std::string& path) {
    // Polls for at most about five seconds. The check after the loop also catches a file that
    // appears during the last sleep.
    for (int i = 0; i < 500 && !Exists(path); ++i) base::RealClock().SleepFor(10ms);
    return Exists(path);
  }
  // An unknown task gives an empty string, which matches none of the expected statuses.
  std::string Status(const std::string& task) {
    for (const auto& t : checkin::TasksForTest()) {
      if (t.Name == task) return t.Status;
    }
    return "";
  }

  std::unique_ptr<core::polytick::ManualTicker> ticker_ = core::polytick::NewManual();
  base::Chan<Event> toSend_{5};
};

TEST_F(TrackerTasksTest, RecordsOwnFaultsReadsPeersAndStopsInOrder) {
  StartTracker(*tracker_, *ticker_, toSend_, received_);
  EXPECT_EQ(Status("faultTracker.Start"), "Started");
  // One subscription for each of the two tasks, under names of their own.
  EXPECT_TRUE(ticker_->IsSubscribed("faultTracker1"));
  EXPECT_TRUE(ticker_->IsSubscribed("faultTracker2"));

  const Event own = Sample("0123456789abcdef0123456789abcdef");
  toSend_.Send(own);
  // No tick has been delivered yet, so this also shows that recording does not wait for the
  // ticker.
  ASSERT_TRUE(WaitForFile(FaultFilePath(*tracker_, own)));

  Peer(kPeer, Json(Sample("peer")));
  std::optional<Event> got = TickUntilReceived();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UUID, "peer");

  // Stop asks the tasks to end and Join waits for them; the subscriptions and exit statuses are
  // settled only after Join.
  tracker_->Stop();
  tracker_->Join();
  EXPECT_FALSE(ticker_->IsSubscribed("faultTracker1"));
  EXPECT_FALSE(ticker_->IsSubscribed("faultTracker2"));
  EXPECT_EQ(Status("tracker.detectFaults"), "ExitedOK");
  EXPECT_EQ(Status("tracker.recordFaults"), "ExitedOK");
  // The agent's own file stays for the other agents to read.
  EXPECT_TRUE(Exists(FaultFilePath(*tracker_, own)));
}

TEST_F(TrackerTasksTest, StoppedTickerEndsBothTasks) {
  StartTracker(*tracker_, *ticker_, toSend_, received_);
  ticker_->Stop();
  // Stop is not called on the tracker here, so Join would hang if either task failed to notice the
  // stopped ticker.
  tracker_->Join();
  EXPECT_TRUE(ticker_->FinishCh().Fired());
}

}  // namespace
}  // namespace zq::agents::afd::tracker
