/*
 * Runs the tailer on its own thread against a fake RDS service that serves real files, with a fake
 * clock in place of waiting. A test changes the file or the fake's replies, advances the clock by
 * one wait, and lets the tailer park again before it looks at lines, requests and logs; that
 * handshake is what makes the checks repeatable. Expected markers follow from byte counts,
 * starting with the 18 bytes the fixture writes. The last test swaps the handmade file for the log
 * of a running MariaDB server.
 */
#include "agents/aws/slowlog/slowlog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/time.h"
#include "tests/fakes/aws/fake_aws.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/mariadb/mariadb.h"
#include "tests/fixtures/tempdir.h"
#include "tests/fixtures/eventually.h"

namespace zq::agents::aws::slowlog {
namespace {

using namespace std::chrono_literals;
using tests::fakes::aws::FakeAws;
using tests::fakes::aws::QueryCall;
using tests::fakes::aws::RdsLogFile;

constexpr const char kFile[] = "slowquery/mysql-slowquery.log";
// Holds the words "contains binary data", by which the tailer tells this error from others.
const std::string kBinary = "This file contains binary data and should be downloaded instead of viewed.";

// Start launches the tailer, Step plays one wait, and Take and Downloads show what came out. Tests
// that need other files or failures from the first round on set them before Start.
class TailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.AcceptKeys({"AKIDTEST", "test-secret", ""});
    fake.ExpectRegion("eu-west-1");
    path = dir.Join("slow.log");
    // Three lines of 6 bytes, so the first marker is "7:18" and appended text begins at offset 18.
    Write("old-1\nold-2\nold-3\n");
    SetFiles({{kFile, path, NowMs(), "7"}});
    auto cfg = platform::aws::LoadDefaultConfig(tests::fakes::aws::MapEnv(fake.ClientEnv("eu-west-1")));
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    rds = std::make_unique<platform::aws::RdsClient>(*cfg);  // retrying by default
  }

  void TearDown() override {
    // Fired before the join, because the tailer ends for no other reason; it must have ended
    // before the members it refers to are destroyed. Tests that never called Start have nothing to
    // join.
    stop.Fire();
    if (tailer.joinable()) tailer.join();
  }

  int64_t NowMs() { return base::UnixNano(clock.Now()) / 1'000'000; }
  void Write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  void Append(const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::app) << text; }
  void SetFiles(std::vector<RdsLogFile> files) { fake.SetRdsLogFiles(std::move(files)); }

  void Start(int n = 10000) {
    tailer = std::thread([this, n] {
      FetchSlowLogFromRDS({lines, reset, stop}, *rds, "db-1", n, kFile, "mysql-slowquery", clock);
    });
    Settle();
  }
  // Until the tailer waits on the clock again.
  void Settle() { ASSERT_TRUE(clock.AwaitParked(1)); }
  // When it returns, everything the tailer does in that round is finished. A step shorter than the
  // current wait leaves it parked and changes nothing.
  void Step(base::Duration d) {
    clock.Advance(d);
    Settle();
  }
  // Drains the channel without waiting and joins the batches, so batch borders are not visible in
  // the result.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    while (auto b = lines.TryReceive()) out.insert(out.end(), b->begin(), b->end());
    return out;
  }
  std::vector<QueryCall> Downloads() {
    std::vector<QueryCall> out;
    for (auto& c : fake.QueryCalls()) {
      if (c.action == "DownloadDBLogFilePortion") out.push_back(c);
    }
    return out;
  }
  // The placeholder tells a parameter that was not sent from one sent empty.
  static std::string Param(const QueryCall& c, const std::string& k) {
    auto it = c.params.find(k);
    return it == c.params.end() ? "<none>" : it->second;
  }

  tests::TempDir dir;
  std::string path;
  base::FakeClock clock;
  FakeAws fake;
  std::unique_ptr<platform::aws::RdsClient> rds;
  base::Chan<base::LineBatch> lines{1000};  // room for every batch a test leaves unread
  // Room for one value, so a test can queue a reset before the tailer is ready to read it.
  base::Chan<bool> reset{1};
  base::Signal stop;
  std::thread tailer;
};

using Lines = std::vector<std::string>;

// The first read has no marker and brings just "old-3"; the second continues at byte 18. The blank
// line between the new ones must vanish, since an empty line on the channel is a flush marker.
TEST_F(TailerTest, StartsAtTheEndOfTheNewestFileThenFollowsIt) {
  tests::LogCapture logs(log::kInfo);
  Start();
  EXPECT_EQ(Take(), (Lines{"", "old-3"}));
  Append("new-1\n\nnew-2\n");
  Step(5s);
  EXPECT_EQ(Take(), (Lines{"new-1", "new-2"}));
  Step(5s);  // nothing new: no progress, so the next round lists again
  EXPECT_EQ(Take(), Lines{});

  auto d = Downloads();
  ASSERT_GE(d.size(), 3u);
  EXPECT_EQ(Param(d[0], "Marker"), "<none>");
  EXPECT_EQ(Param(d[0], "NumberOfLines"), "1");
  EXPECT_EQ(Param(d[1], "Marker"), "7:18");
  EXPECT_EQ(Param(d[1], "NumberOfLines"), "10000");
  auto listings = fake.QueryCallCount("DescribeDBLogFiles");
  Step(5s);
  EXPECT_EQ(fake.QueryCallCount("DescribeDBLogFiles"), listings + 1);
  auto first = fake.QueryCalls().front();
  EXPECT_EQ(Param(first, "FilenameContains"), "mysql-slowquery");
  EXPECT_EQ(Param(first, "MaxRecords"), "10");
  // Three steps of 5 s have passed since the first listing, hence the 15 s taken off before the
  // six-hour window.
  EXPECT_EQ(Param(first, "FileLastWritten"), std::to_string(NowMs() - 15'000 - 6 * 3600 * 1000));
  EXPECT_EQ(logs.Count("first pass, file=\"slowquery/mysql-slowquery.log\" list=\"slowquery/mysql-slowquery.log\""),
            1u);
  EXPECT_EQ(logs.Text().find("new-1"), std::string::npos);  // portion texts are never logged
}

TEST_F(TailerTest, RotationReadsTheNewFileFromItsStartAfterAFlush) {
  tests::LogCapture logs(log::kInfo);
  Start();
  Take();
  const std::string rotated = dir.Join("slow.log.1");
  std::filesystem::rename(path, rotated);
  Write("fresh-1\nfresh-2\n");
  // The new file gets the expected name and another identifier, and the old one is a millisecond
  // older so that the new one sorts first.
  SetFiles({{kFile, path, NowMs(), "8"}, {std::string(kFile) + ".1", rotated, NowMs() - 1, "7"}});
  Step(5s);  // the old marker makes no progress
  Step(5s);  // listing changed: "0"
  // The flush comes before the new file's lines, and both lines arrive because reading starts at
  // "0", not at the end.
  EXPECT_EQ(Take(), (Lines{"", "fresh-1", "fresh-2"}));
  EXPECT_EQ(Param(Downloads().back(), "Marker"), "0");
  EXPECT_EQ(logs.Count("Slow log rotated, list changed from \"slowquery/mysql-slowquery.log\" to "
                       "\"slowquery/mysql-slowquery.log|slowquery/mysql-slowquery.log.1\""),
            1u)
      << logs.Text();
}

// The cut falls inside "bbbb": its first half must not reach the parser, and the whole line must
// come with the next read.
TEST_F(TailerTest, TruncatedPortionDropsItsPartialLineAndGoesOnAfterTheLastCompleteOne) {
  Start();
  Take();
  Append("aaaa\nbbbb\ncccc\n");
  fake.TruncateNextPortion(7);  // "aaaa\nbb" and the notice
  Step(5s);
  EXPECT_EQ(Take(), Lines{"aaaa"});
  Step(5s);
  EXPECT_EQ(Take(), (Lines{"bbbb", "cccc"}));
  EXPECT_EQ(Param(Downloads().back(), "Marker"), "7:23");  // 18 + 4 + 1
}

TEST_F(TailerTest, BinaryDataHalvesTheLineCountThenSkipsBytes) {
  tests::LogCapture logs(log::kInfo);
  Start();
  Take();
  std::string more;
  // Four-digit numbers keep every line at 10 bytes, which makes the skipped distance easy to
  // convert into lines.
  for (int i = 0; i < 200; ++i) more += "line-" + std::to_string(1000 + i) + "\n";  // 10 bytes each
  Append(more);
  // Five failures: the requests for 10000, 5000, 2500, 1250 and 625 lines. The first four are
  // retried at once; the fifth, at the floor, moves the marker.
  fake.FailNextQuery("DownloadDBLogFilePortion", 400, "InvalidParameterValue", kBinary, 5);
  Step(5s);
  // One step covers all five failures, and the flush after the skip is all that comes out.
  EXPECT_EQ(Take(), Lines{""});
  Step(5s);
  auto d = Downloads();
  // The read at start, the five failures and the first good read after the skip.
  ASSERT_EQ(d.size(), 7u);
  std::vector<std::string> counts;
  for (size_t i = 1; i < d.size(); ++i) counts.push_back(Param(d[i], "NumberOfLines"));
  EXPECT_EQ(counts, (Lines{"10000", "5000", "2500", "1250", "625", "625"}));
  EXPECT_EQ(Param(d[6], "Marker"), "7:1042");  // 18 + 1024
  auto got = Take();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "-1102");  // 1024 bytes on: 102 lines and 4 bytes into the next
  EXPECT_EQ(logs.Count("will skip 1024 bytes"), 1u);
  EXPECT_EQ(logs.Count("successfully skipped binary data; skipped 1024 bytes with 5 API calls"), 1u) << logs.Text();
  Append("next\n");
  Step(5s);
  // After a skip one good read restores the full line count.
  EXPECT_EQ(Param(Downloads().back(), "NumberOfLines"), "10000");
}

// The first round fails at 10000 and succeeds at 5000 within the same step, so rounds 1 to 20 are
// the twenty reduced reads and round 21 uses the full count again. A line is added each time so
// that every read makes progress.
TEST_F(TailerTest, TwentyReducedReadsWithoutSkippingRestoreTheLineCount) {
  tests::LogCapture logs(log::kInfo);
  Start();
  fake.FailNextQuery("DownloadDBLogFilePortion", 400, "InvalidParameterValue", kBinary, 1);
  for (int i = 0; i < 21; ++i) {
    Append("x" + std::to_string(i) + "\n");
    Step(5s);
  }
  auto d = Downloads();
  EXPECT_EQ(Param(d[d.size() - 2], "NumberOfLines"), "5000");
  EXPECT_EQ(Param(d.back(), "NumberOfLines"), "10000");
  EXPECT_EQ(logs.Count("binary data disappeared; resetting read parameters"), 1u);
}

// The fixture's client would retry by itself; the logged warning shows that it did not, since a
// second attempt would have succeeded unseen.
TEST_F(TailerTest, ThrottledCallIsOneRequestAndWaitsThirtySeconds) {
  tests::LogCapture logs(log::kInfo);
  Start();
  fake.FailNextQuery("DownloadDBLogFilePortion", 400, "Throttling", "Rate exceeded", 1);
  Step(5s);
  const size_t downloads = Downloads().size();
  const size_t listings = fake.QueryCallCount("DescribeDBLogFiles");
  EXPECT_EQ(logs.Count("Slow log reading error: DownloadDBLogFilePortion failed: RDS DownloadDBLogFilePortion: "
                       "status 400, Throttling: Rate exceeded"),
            1u)
      << logs.Text();
  // Ends the throttling wait alone; the ordinary 5 s poll still lies ahead, so no listing yet.
  Step(25s);
  EXPECT_EQ(fake.QueryCallCount("DescribeDBLogFiles"), listings);
  Step(5s);
  EXPECT_EQ(fake.QueryCallCount("DescribeDBLogFiles"), listings + 1);
  EXPECT_EQ(Downloads().size(), downloads + 1);
}

// Ten is exactly the page size asked for. No download can follow, and the listing is repeated
// after 60 s, not 59.
TEST_F(TailerTest, TenFilesInTheWindowAreTooManyEverySixtySeconds) {
  std::vector<RdsLogFile> files;
  for (int i = 0; i < 10; ++i) files.push_back({std::string(kFile) + "." + std::to_string(i), path, NowMs() - i, "7"});
  SetFiles(files);
  tests::LogCapture logs(log::kInfo);
  Start();
  Step(59s);
  EXPECT_EQ(fake.QueryCallCount("DescribeDBLogFiles"), 1u);
  Step(1s);
  EXPECT_EQ(fake.QueryCallCount("DescribeDBLogFiles"), 2u);
  EXPECT_EQ(logs.Count("error getting slowlog filename (retry in 1m0s): DescribeDBLogFiles returned too many files"),
            2u);
}

// The reset is queued before the new lines exist, yet they are delivered first. The restart needs
// no wait, so the same step also brings the flush and the last line once more.
TEST_F(TailerTest, ResetTakesEffectAfterThePortionBeingSent) {
  tests::LogCapture logs(log::kInfo);
  Start();
  Take();
  ASSERT_TRUE(reset.TrySend(true));
  Append("p-1\np-2\n");
  Step(5s);
  EXPECT_EQ(Take(), (Lines{"p-1", "p-2", "", "p-2"}));
  auto d = Downloads();
  EXPECT_EQ(Param(d.back(), "Marker"), "<none>");
  EXPECT_EQ(Param(d.back(), "NumberOfLines"), "1");
  // 18 bytes plus the 8 appended ones give the offset 26.
  EXPECT_EQ(logs.Count("resetting read pointer (was \"7:26\" @ \"slowquery/mysql-slowquery.log\")"), 1u) << logs.Text();
}

TEST_F(TailerTest, ALongPortionGoesInBoundedBatchesAllBeforeAPendingReset) {
  Start();
  Take();
  ASSERT_TRUE(reset.TrySend(true));
  Lines want;
  std::string text;
  // Three times the batch limit, so the portion cannot fit in fewer than three batches.
  for (size_t i = 0; i < 3 * base::LineBatch::kMaxLines; ++i) {
    want.push_back("q-" + std::to_string(i));
    text += want.back() + "\n";
  }
  Append(text);
  Step(5s);
  Lines got;
  size_t batches = 0;
  while (auto b = lines.TryReceive()) {
    EXPECT_LE(b->size(), base::LineBatch::kMaxLines);
    got.insert(got.end(), b->begin(), b->end());
    ++batches;
  }
  EXPECT_GE(batches, 3u);
  want.push_back("");  // the reset: a new listing, then the newest file's last line
  // With the flush marker already added, the last log line is the second from the end.
  want.push_back(want[want.size() - 2]);
  EXPECT_EQ(got, want);
}

// All five failures hit the very first read, when no marker is known. After the halvings there is
// no offset to advance, so the file is given up.
TEST_F(TailerTest, FileThatCannotBeSkippedIsAbandonedUntilTheListChanges) {
  tests::LogCapture logs(log::kInfo);
  fake.FailNextQuery("DownloadDBLogFilePortion", 400, "InvalidParameterValue", kBinary, 5);
  Start();
  // One flush for the new list and one for giving the file up.
  EXPECT_EQ(Take(), (Lines{"", ""}));
  EXPECT_EQ(logs.Count("Slow log reading error, skipping file: "), 1u) << logs.Text();
  // The list is unchanged and the marker empty, so the tailer now waits 60 s at a time for a
  // rotation.
  Step(5s);
  EXPECT_EQ(logs.Count("waiting for rotation: lastLogFileName=\"slowquery/mysql-slowquery.log\""), 1u);
  const std::string next = dir.Join("next.log");
  std::ofstream(next) << "n-1\nn-2\n";
  SetFiles({{kFile, next, NowMs(), "9"}, {std::string(kFile) + ".1", path, NowMs() - 1, "7"}});
  Step(60s);
  // The marker was cleared, so the new file is entered at its end and "n-1" is not delivered.
  EXPECT_EQ(Take(), (Lines{"", "n-2"}));
}

// Each row spoils one part of the reply: the XML, one of the three required fields, or the
// marker's form.
TEST_F(TailerTest, BadRepliesAreReadingErrors) {
  const std::string head = "<DownloadDBLogFilePortionResponse><DownloadDBLogFilePortionResult>";
  const std::string tail = "</DownloadDBLogFilePortionResult></DownloadDBLogFilePortionResponse>";
  struct Case {
    std::string body;
    std::string warning;
  } cases[] = {
      {"<<<", "DownloadDBLogFilePortion failed: RDS DownloadDBLogFilePortion: reply is not XML"},
      {head + "<AdditionalDataPending>false</AdditionalDataPending><Marker>7:1</Marker>" + tail,
       "DownloadDBLogFilePortion failed: LogFileData is nil"},
      {head + "<LogFileData>x</LogFileData><Marker>7:1</Marker>" + tail,
       "DownloadDBLogFilePortion failed: AdditionalDataPending is nil"},
      {head + "<LogFileData>x</LogFileData><AdditionalDataPending>false</AdditionalDataPending>" + tail,
       "DownloadDBLogFilePortion failed: Marker is nil"},
      {head + "<LogFileData>x</LogFileData><AdditionalDataPending>false</AdditionalDataPending><Marker>7:1:2</Marker>" +
           tail,
       "DownloadDBLogFilePortion failed: Marker format not recognized (\"7:1:2\")"},
      {head + "<LogFileData>x</LogFileData><AdditionalDataPending>false</AdditionalDataPending><Marker>7:z</Marker>" +
           tail,
       "DownloadDBLogFilePortion failed: ParseInt strconv.ParseInt: parsing \"z\": invalid syntax (7:z)"},
  };
  tests::LogCapture logs(log::kInfo);
  Start();
  Take();
  for (const auto& c : cases) {
    fake.ReplyRawOnce("DownloadDBLogFilePortion", c.body);
    // The spoiled reply is read in this step and logged once; the tailer then waits with its
    // marker unchanged.
    Step(5s);
    EXPECT_EQ(logs.Count("Slow log reading error: " + c.warning), 1u) << c.warning << "\n" << logs.Text();
    Step(5s);  // the listing and a good download
  }
  // No flush marker either: the list stayed the same, and a good read at the old marker finds
  // nothing new.
  EXPECT_EQ(Take(), Lines{});
}

// A newest file other than the expected one is taken after one 5-s wait
// when it was written in the last 180 s; an older one is refused every
// minute.
struct UnexpectedCase {
  base::Duration age;
  bool kept;
};

class UnexpectedNewestTest : public TailerTest, public ::testing::WithParamInterface<UnexpectedCase> {};

// The unexpected file is a second newer than the expected one, so it heads the listing. In the
// fresh case the second listing accepts it and a download follows; in the other the tailer keeps
// asking and downloads nothing.
TEST_P(UnexpectedNewestTest, IsKeptOnlyWhenFresh) {
  const UnexpectedCase c = GetParam();
  const int64_t written = NowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count();
  SetFiles({{std::string(kFile) + ".0", path, written, "3"}, {kFile, path, written - 1000, "7"}});
  tests::LogCapture logs(log::kInfo);
  Start();
  const base::Duration wait = c.kept ? 5s : 60s;
  Step(wait - 1s);
  EXPECT_EQ(fake.QueryCallCount("DescribeDBLogFiles"), 1u);
  Step(1s);
  EXPECT_EQ(fake.QueryCallCount("DescribeDBLogFiles"), 2u);
  ASSERT_EQ(Downloads().size(), c.kept ? 1u : 0u);
  if (c.kept) {
    EXPECT_EQ(Param(Downloads().back(), "LogFileName"), std::string(kFile) + ".0");
  }
  std::string warning = base::Sprintf(
      "and expected \"slowquery/mysql-slowquery.log\"; list=\"slowquery/mysql-slowquery.log.0|"
      "slowquery/mysql-slowquery.log\"; retrying in %v%s",
      wait, c.kept ? " (and perhaps keeping it as it's fresh)" : "");
  // The accepting listing logs no warning, the refusing one logs it again.
  EXPECT_EQ(logs.Count(warning), c.kept ? 1u : 2u) << logs.Text();
}

// One age on each side of the 180 s limit.
INSTANTIATE_TEST_SUITE_P(Ages, UnexpectedNewestTest,
                         ::testing::Values(UnexpectedCase{10s, true}, UnexpectedCase{600s, false}));

// The flush marker fills the single place, so the tailer blocks sending "old-3". If that send
// ignored the stop, the join would hang.
TEST_F(TailerTest, StopEndsASendToAFullChannel) {
  base::Chan<base::LineBatch> small(1);
  std::thread t([&] { FetchSlowLogFromRDS({small, reset, stop}, *rds, "db-1", 10000, kFile, "mysql-slowquery", clock); });
  while (fake.QueryCallCount("DownloadDBLogFilePortion") == 0) std::this_thread::sleep_for(1ms);
  // Real time, since a blocked send does not park on the clock: it gives the thread a chance to
  // reach the send.
  std::this_thread::sleep_for(20ms);
  stop.Fire();
  t.join();
  auto first = small.TryReceive();  // the flush marker; the portion's batch never fitted
  ASSERT_TRUE(first);
  EXPECT_EQ(std::vector<std::string>(first->begin(), first->end()), std::vector<std::string>{""});
}

}  // namespace
}  // namespace zq::agents::aws::slowlog

namespace zq::agents::aws::slowlog {
namespace {

bool Has(const std::vector<std::string>& lines, const std::string& what) {
  for (const auto& l : lines) {
    if (l.find(what) != std::string::npos) return true;
  }
  return false;
}

// A real slow log: MariaDB writes every statement (long_query_time 0) while
// the fake serves the file as it grows and after it rotates.
// Whether the file holds `text` now.
bool FileHas(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

// Shows that lines written by a real server pass through unchanged, and that renaming the log
// while the server runs loses nothing of the new file.
TEST_F(TailerTest, FollowsARealServersSlowLogAcrossRotation) {
  tests::TempDir logdir;
  const std::string slow = logdir.Join("mysql-slowquery.log");
  tests::MariaDb db({.options = {"slow_query_log=1", "long_query_time=0", "slow_query_log_file=" + slow}});
  db.Exec("SELECT 'tailer-before-start'");
  SetFiles({{kFile, slow, NowMs(), "1"}});
  Start();
  // Discards the flush and the last existing line, which may be the statement from before the
  // start.
  Take();

  db.Exec("SELECT 'tailer-while-running'");
  // The server writes its slow-log entry after it has answered.
  ASSERT_TRUE(tests::Eventually([&] { return FileHas(slow, "tailer-while-running"); }));
  Step(5s);
  auto got = Take();
  EXPECT_TRUE(Has(got, "SELECT 'tailer-while-running';")) << testing::PrintToString(got);
  EXPECT_TRUE(Has(got, "# Query_time: "));
  EXPECT_FALSE(Has(got, "tailer-before-start"));

  const std::string rotated = logdir.Join("mysql-slowquery.log.1");
  // The server keeps writing to the file it has open, whatever its name; the flush below makes it
  // open a new one at the old path.
  std::filesystem::rename(slow, rotated);
  db.Exec("FLUSH SLOW LOGS");
  db.Exec("SELECT 'tailer-after-rotation'");
  ASSERT_TRUE(tests::Eventually([&] { return FileHas(slow, "tailer-after-rotation"); }));
  SetFiles({{kFile, slow, NowMs(), "2"}, {std::string(kFile) + ".1", rotated, NowMs() - 1, "1"}});
  // Two rounds are needed: in the first the old marker brings no progress, in the second the
  // changed list restarts reading at "0".
  Step(5s);
  Step(5s);
  got = Take();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "");
  EXPECT_TRUE(Has(got, "SELECT 'tailer-after-rotation';")) << testing::PrintToString(got);
  EXPECT_EQ(Param(Downloads().back(), "Marker"), "0");
}

}  // namespace
}  // namespace zq::agents::aws::slowlog
