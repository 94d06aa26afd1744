/*
 * Feeds hand-made slow log events and small log files through the slow log driver, the monitor and
 * the file reader, and checks the samples, statuses, resets and line batches that come out.
 * DriverRun runs the sampling loop on a task of its own and turns the flushed samples into short
 * strings. Steps calls the driver's Handle directly on buffered channels, so that a test decides
 * when the fake clock moves. Event times are seconds after one fixed base, which keeps
 * expectations such as "101:2" readable. The file tests write into a temporary directory and look
 * at what the reader puts on its channel.
 */
#include "agents/zq-mysql-metrics/slowlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "agents/checkin/checkin.h"
#include "base/task.h"
#include "base/time.h"
#include "log/log.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/tempdir.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using slowlog::parser::EventForTest;
using slowlog::parser::EventPtr;
using slowlog::parser::TsReliability;

constexpr int64_t kBase = 1703671200;  // 2023-12-27 10:00:00 UTC

base::WallTime At(double secondsAfterBase) {
  // The base stays in integer nanoseconds and only the offset goes through a double, which could
  // not hold the full count exactly.
  return base::FromUnixNano(kBase * 1000000000 + static_cast<int64_t>(secondsAfterBase * 1e9));
}

// The statuses a handle was given, in order.
class RecordingState final : public checkin::State {
 public:
  // A true condition and a plain Ok both leave "OK", and messages are dropped, so tests compare
  // the sequence of states and not the texts.
  void CondOk(bool ok) override { put(ok ? "OK" : "Error"); }
  void Error(std::string_view) override { put("Error"); }
  void Exit() override { put("Exited"); }
  std::string Get() override {
    std::lock_guard<std::mutex> l(mu_);
    return all_.empty() ? "" : all_.back();
  }
  const std::string& Name() const override { return name_; }
  void Ok() override { put("OK"); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(std::string_view) override { put("Unfinished"); }
  void Warn(std::string_view) override { put("Warn"); }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> l(mu_);
    return all_;
  }

 private:
  void put(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    all_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::string name_ = "sampleMetricsSL";
  std::vector<std::string> all_;
};

// One driver run over hand-made events; `between` runs after each send.
struct DriverRun {
  base::FakeClock clock{At(0)};
  // Read only after the driver has ended, so it needs room for everything one run flushes.
  dbagent::SamplesQueue samples{1000};
  dbagent::SampleQueue querySamples{1000};
  base::Chan<bool> reset{1};
  RecordingState state;

  // Per flushed sample: "second:count of statements".
  std::vector<std::string> Play(std::vector<EventPtr> events, bool withReset,
                                const std::function<void(size_t)>& between = {}) {
    checkin::ResetForTest();
    base::Chan<EventPtr> in(0);
    base::Task driver = base::Spawn("sampleMetricsSL", [&] {
      sampleMetricsSL(in, samples, querySamples, withReset ? &reset : nullptr, nullptr, state, {.clock = &clock});
    });
    for (size_t i = 0; i < events.size(); ++i) {
      in.Send(events[i]);
      if (between) between(i);
    }
    // Closing the channel ends the driver, which flushes its last second on the way out. The join
    // therefore has to come before the samples are drained, and it also keeps the captured locals
    // alive long enough.
    in.Close();
    driver.Join();
    std::vector<std::string> out;
    while (auto s = samples.TryReceive()) {
      // A sample without the throughput metric shows as "none", so it cannot pass for a count of
      // zero.
      auto it = s->Points.find("host.totals.queries.tput");
      out.push_back(std::to_string(int64_t{s->Timestamp} - kBase) + ":" +
                    (it == s->Points.end() ? "none" : std::to_string(static_cast<int>(it->second.Value))));
    }
    return out;
  }
};

// Every event lasts 100 ms, which lets a test see whether the start moves along with a changed
// completion time.
EventPtr Ev(double at, TsReliability r = TsReliability::kTimeLine) { return EventForTest::Make(At(at), r, 100ms); }

TEST(SlowlogDriver, FlushesEachSecondOfTheLogWhenTheNextOneBeginsAndTheLastOneAtTheEnd) {
  // 100.2 and 100.7 leave when 101.1 arrives, giving 101:2. No event falls into second 102, so
  // second 101 leaves only when 103.4 arrives and is stamped 103; no empty sample fills the gap.
  DriverRun run;
  // The last second (103) is flushed when the events end, stamped 104.
  EXPECT_THAT(run.Play({Ev(100.2), Ev(100.7), Ev(101.1), Ev(103.4)}, false),
              ElementsAre("101:2", "103:1", "104:1"));
  // Two statuses for three samples: a flush caused by a new second reports OK, the one at the end
  // reports nothing.
  EXPECT_THAT(run.state.All(), ElementsAre("OK", "OK"));
}

TEST(SlowlogDriver, ALogOfNoPlacedEventFlushesNothingAtTheEnd) {
  DriverRun run;
  EXPECT_THAT(run.Play({}, false), ElementsAre());
  // An agent-clock event before any placed one is dropped.
  EXPECT_THAT(run.Play({Ev(100.2, TsReliability::kAgentClock)}, false), ElementsAre());
}

TEST(SlowlogDriver, PlacesEventsOfTheSecondBeforeAndDropsThoseItCannotPlace) {
  for (auto r : {TsReliability::kTimeLine, TsReliability::kSetTimestamp}) {
    DriverRun run;
    EventPtr late = Ev(99.3, r);
    EXPECT_THAT(run.Play({Ev(100.1), late, Ev(101.0)}, false), ElementsAre("101:2", "102:1")) << static_cast<int>(r);
    // 99.3 lies one second before the current second 100, so the event is moved to the middle of
    // that second and counted in 101:2. Its start moves to 100.4, which keeps the duration.
    EXPECT_EQ(late->CompletionTimestamp(), At(100.5));
    EXPECT_EQ(late->CompletionTimestamp() - late->Timestamp(), 100ms);
  }
  // An agent-clock time does not open a new second: 900.7 is put at the start of the current one,
  // 100. The event at 50 comes when there is no current second yet.
  DriverRun clock;
  EventPtr before = Ev(50, TsReliability::kAgentClock), after = Ev(900.7, TsReliability::kAgentClock);
  EXPECT_THAT(clock.Play({before, Ev(100.1), after, Ev(101.2)}, false), ElementsAre("101:2", "102:1"));
  EXPECT_EQ(after->CompletionTimestamp(), At(100));
  EXPECT_EQ(before->CompletionTimestamp(), At(50)) << "dropped untouched";
}

TEST(SlowlogDriver, TimeGoingBackwardsIsReportedForTimeLinesAndDroppedForSetLines) {
  tests::LogCapture logs(log::kWarn);
  DriverRun timeLine;
  // Five seconds back is more than the driver evens out. As a time-line event it still counts in
  // the current second, hence 101:2; the same time from a set line further down is dropped and
  // leaves 101:1.
  EventPtr old = Ev(95.2);
  EXPECT_THAT(timeLine.Play({Ev(100.1), old, Ev(101.0)}, false), ElementsAre("101:2", "102:1"));
  EXPECT_EQ(old->CompletionTimestamp(), At(95.2)) << "delivered unchanged";
  // The Error comes from the step backwards, the OK from the flush that 101.0 causes.
  EXPECT_THAT(timeLine.state.All(), ElementsAre("Error", "OK"));
  EXPECT_EQ(logs.Count("sampleMetricsSL: CompletionTs decreased from 1703671300 to 1703671295 ("), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("QueryID=0000000000000001 TsReliability=0"), 1u) << logs.Text();

  DriverRun setLine;
  EXPECT_THAT(setLine.Play({Ev(100.1), Ev(95.2, TsReliability::kSetTimestamp), Ev(101.0)}, false),
              ElementsAre("101:1", "102:1"));
}

// The driver alone, on buffered channels, one step at a time.
struct Steps {
  base::FakeClock clock{At(1300)};
  // Handle and the test share one thread and nobody receives meanwhile, so each channel must hold
  // all that a test sends.
  base::Chan<queryagent::query::EventRef> metrics{1000}, stats{1000};
  base::Chan<base::WallTime> flushes{1000};
  base::Chan<bool> reset{1};
  RecordingState state;
  SlowLogDriver driver{metrics, flushes, stats, &reset, state, clock};
  int resets = 0;

  // Empties the one-place reset channel, so that the next request finds room.
  void Take() {
    if (reset.TryReceive()) ++resets;
  }
};

TEST(SlowlogDriver, ALogFiveMinutesBehindAsksForAResetEveryTenCountedSeconds) {
  tests::LogCapture logs(log::kWarn);
  Steps run;
  // The first event only opens second 1000, so 26 events make 25 flushes.
  run.driver.Handle(Ev(1000));
  for (int i = 1; i <= 25; ++i) {
    run.driver.Handle(Ev(1000 + i));  // a flush, 5 minutes late
    run.Take();
    // Log and clock advance together, so the lag stays at 1300 - 1001 = 299 s, the 4m59s of the
    // message.
    run.clock.Advance(1s);  // each in a wall-clock second of its own
  }
  EXPECT_EQ(run.flushes.size(), 25u);
  EXPECT_EQ(run.resets, 2) << logs.Text();
  EXPECT_EQ(logs.Count("slowlog delayed 4m59s; resetting read pointer"), 2u) << logs.Text();
  // Only the 10th and the 20th late second report a status; the late flushes between them report
  // none.
  EXPECT_THAT(run.state.All(), ElementsAre("Error", "Error"));
}

TEST(SlowlogDriver, LateFlushesCountOncePerWallSecondAndAnOnTimeOneStartsOver) {
  Steps run;
  int s = 1000;
  run.driver.Handle(Ev(s));
  auto late = [&](int n, bool advance) {
    for (int i = 0; i < n; ++i) {
      run.driver.Handle(Ev(++s));
      if (advance) run.clock.Advance(1s);
    }
  };
  // Leaves the count one short of a reset and the clock at 1309.
  late(9, true);
  late(30, false);  // thirty flushes within one wall-clock second: the 10th count
  EXPECT_EQ(run.reset.size(), 1u);
  // s is 1039 here, so the clock goes to 1070 and the next flush is stamped 1040.
  run.clock.Set(At(s + 1 + 30));
  late(1, false);  // 30 s behind: on time, the count starts over
  run.clock.Set(At(s + 300));
  late(12, true);  // a reset would be due at the 10th; the first is still pending
  EXPECT_EQ(run.reset.size(), 1u);
  // The last Error shows that a due reset is reported even when the channel has no room for the
  // request.
  EXPECT_THAT(run.state.All(), ElementsAre("Error", "OK", "Error"));
}

TEST(SlowlogDriver, TheLocalFileNeverAsksForAReset) {
  Steps run;
  // Without a reset channel lateness has no effect: the log runs about 1200 s behind the clock,
  // and still each of the 14 flushes reports OK.
  SlowLogDriver local{run.metrics, run.flushes, run.stats, nullptr, run.state, run.clock};
  for (int i = 0; i < 15; ++i) {
    local.Handle(Ev(100 + i));
    run.clock.Advance(1s);
  }
  EXPECT_EQ(run.reset.size(), 0u);
  EXPECT_EQ(run.state.All(), std::vector<std::string>(14, "OK"));
}

TEST(SlowlogDriver, TheStatsPathDropsWhatDoesNotFitAndTheMetricsPathGetsAll) {
  Steps run;
  base::Chan<queryagent::query::EventRef> stats(2);
  SlowLogDriver d{run.metrics, run.flushes, stats, nullptr, run.state, run.clock};
  // All five events fall into one second, so nothing is flushed. Handle must not wait on the full
  // stats channel, since a blocking send on this single thread would hang the test.
  for (int i = 0; i < 5; ++i) d.Handle(Ev(100.1));
  EXPECT_EQ(run.metrics.size(), 5u);
  EXPECT_EQ(stats.size(), 2u);
}

TEST(SlowlogDriver, MonitorRunsParserAndDriverToTheEndOfTheLines) {
  checkin::ResetForTest();
  base::FakeClock clock(At(0));
  dbagent::SamplesQueue samples(100);
  dbagent::SampleQueue querySamples(100);
  base::Chan<base::LineBatch> lines(100);
  auto monitor = startMonitoringSlowLog(lines, nullptr, samples, querySamples, nullptr,
                                        {.clock = &clock, .noTicker = true, .noFeature = true});
  for (int s : {0, 0, 1, 2}) {
    base::LineBatch b;
    b.Add("# Time: " + base::FormatRFC3339(At(s)));
    b.Add("# User@Host: u[u] @ h []  Id: 3");
    b.Add("# Query_time: 0.1  Lock_time: 0 Rows_sent: 0  Rows_examined: 0");
    b.Add("select " + std::to_string(s) + ";");
    lines.Send(b.Take());
  }
  // Closing the lines ends the parser and then the driver, so after Wait the last second has been
  // flushed too, stamped 3.
  lines.Close();
  monitor->Wait();
  std::vector<int64_t> seconds;
  while (auto s = samples.TryReceive()) seconds.push_back(int64_t{s->Timestamp} - kBase);
  EXPECT_THAT(seconds, ElementsAre(1, 2, 3));
}

// The lines of every batch on `lines`, in order; `sizes` gets each batch's
// line and byte counts.
std::vector<std::string> Drain(base::Chan<base::LineBatch>& lines,
                               std::vector<std::pair<size_t, size_t>>* sizes = nullptr) {
  std::vector<std::string> out;
  // TryReceive does not wait, so call this after the reader has returned, or later batches are
  // missed.
  while (auto b = lines.TryReceive()) {
    out.insert(out.end(), b->begin(), b->end());
    if (sizes) sizes->emplace_back(b->size(), b->bytes());
  }
  return out;
}

TEST(SlowlogFile, ReadsLinesAndRefusesWhatIsNoRegularFile) {
  tests::TempDir dir;
  const std::string path = dir.path() + "/slow.log";
  std::ofstream(path) << "# Time: x\n\nselect 1;\nlast without newline";
  base::Chan<base::LineBatch> lines(10);
  // An Error is true on failure. The blank line is dropped, the last line counts without its
  // newline, and the empty string at the end is the flush marker of a complete read.
  ASSERT_FALSE(ReadSlowLogFile(path, lines));
  EXPECT_THAT(Drain(lines), ElementsAre("# Time: x", "select 1;", "last without newline", ""));

  ASSERT_EQ(::symlink(path.c_str(), (dir.path() + "/link.log").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did not
  // refuse it at once would hang here.
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo.log").c_str(), 0600), 0);
  std::ofstream(dir.path() + "/long.log") << "before\n" << std::string(kMaxSlowLogLine + 1, 'x') << "\n";
  // The empty name leaves the directory itself as the path.
  for (const char* name : {"/link.log", "/fifo.log", "/long.log", "/missing.log", ""}) {
    base::Chan<base::LineBatch> sink(10);
    base::Error err = ReadSlowLogFile(dir.path() + name, sink);
    ASSERT_TRUE(err) << name;
    EXPECT_NE(err.text().find(dir.path() + name), std::string::npos) << err.text();
    // What came before the failure is handed on, without a flush marker.
    if (std::string_view(name) == "/long.log") {
      EXPECT_THAT(Drain(sink), ElementsAre("before"));
    }
  }
  // A relative name is joined with exactly one slash; an absolute one is used as it is.
  EXPECT_EQ(SlowLogPath("slow.log", "/var/lib/mysql/"), "/var/lib/mysql/slow.log");
  EXPECT_EQ(SlowLogPath("slow.log", "/var/lib/mysql"), "/var/lib/mysql/slow.log");
  EXPECT_EQ(SlowLogPath("/log/slow.log", "/var/lib/mysql"), "/log/slow.log");
}

// A shutdown ends a reader that waits for room: no error, nothing more
// sent; the file is opened before its reader starts.
TEST(SlowlogFile, AStopEndsAReaderThatWaitsForRoom) {
  tests::TempDir dir;
  const std::string path = dir.path() + "/slow.log";
  {
    std::ofstream out(path);
    for (int i = 0; i < 20000; ++i) out << "select " << i << ";\n";
  }
  auto file = SlowLogFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_FALSE(SlowLogFile::Open(dir.path() + "/missing.log").ok());
  base::Chan<base::LineBatch> lines(1);
  base::Signal stop;
  base::Error err;
  base::Task reader = base::Spawn("reader", [&] { err = file->Read(lines, &stop); });
  // One batch shows that the reader is under way. Nothing is received after it, so only the stop
  // can release a reader that waits to send.
  ASSERT_TRUE(lines.Receive().has_value());
  stop.Fire();
  reader.Join();
  EXPECT_FALSE(err) << err.text();
}

TEST(SlowlogFile, SendsBoundedBatchesThatKeepEveryLineInOrder) {
  tests::TempDir dir;
  const std::string path = dir.path() + "/slow.log";
  // Lines of growing length cross the reader's 64 KiB reads at many places;
  // the longest is the longest accepted.
  std::vector<std::string> want;
  std::string text;
  for (size_t i = 0; text.size() < 3 * base::LineBatch::kMaxBytes; ++i) {
    want.push_back(std::to_string(i) + std::string(i % 300, 'q'));
    text += want.back() + "\n";
  }
  want.push_back(std::string(kMaxSlowLogLine, 'L'));
  text += want.back() + "\n";
  std::ofstream(path) << text;
  want.push_back("");
  // The whole file is read before Drain takes the first batch, so the channel must hold them all.
  base::Chan<base::LineBatch> lines(1000);
  ASSERT_FALSE(ReadSlowLogFile(path, lines));
  std::vector<std::pair<size_t, size_t>> sizes;
  EXPECT_EQ(Drain(lines, &sizes), want);
  ASSERT_GT(sizes.size(), 3u);
  for (auto [n, bytes] : sizes) {
    EXPECT_LE(n, base::LineBatch::kMaxLines);
    // A batch is closed after the line that fills it: at kMaxBytes - 1 bytes it can still take one
    // line of kMaxSlowLogLine, which stays just below this bound.
    EXPECT_LT(bytes, base::LineBatch::kMaxBytes + kMaxSlowLogLine);
  }
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
