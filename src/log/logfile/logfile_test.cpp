/*
 * Runs the log file writer against real files in temporary directories and compares directory
 * listings and contents afterwards. A fake clock fixes the minute that ends up in backup names,
 * and a MaxSize of 1 with one-byte writes makes each write after the first rotate, so a test
 * controls exactly how many backups appear and what each holds. The remaining tests cover outside
 * moves, captured stderr, descriptor flags and closing.
 */
#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zq::log::logfile {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2021-08-05 14:03:00 UTC.
base::WallTime At1403() { return base::WallTime(std::chrono::seconds(1628172180)); }

// Creates a unique root and, if asked, a subdirectory whose name the test chooses. The two paths
// are kept separately because cleanup has to remove the root, not just the part handed out.
class TempDir {
 public:
  explicit TempDir(const std::string& sub = "") {
    std::string tmpl = (fs::temp_directory_path() / "zq_logfile_XXXXXX").string();
    // mkdtemp replaces the X characters in place and returns a pointer into the same buffer, so
    // the result is copied to root_ before the template goes away.
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    root_ = made;
    path_ = sub.empty() ? root_ : root_ + "/" + sub;
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(root_); }
  const std::string& path() const { return path_; }

 private:
  std::string root_;
  std::string path_;
};

// Yields an empty string for a file that cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directory order is unspecified, hence the sort. It goes by characters, so expected lists have
// "1403.10" placed as text and not by its number.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Creates the file or replaces its content, so "old\n" is what a test finds in it if nobody has
// written since.
void Touch(const std::string& path) { std::ofstream(path) << "old\n"; }

// Uses EXPECT because ASSERT cannot return from a function with a result. A failure is recorded
// and the caller gets a null pointer.
std::unique_ptr<logFileWriter> MustNew(const std::string& path, const Options& opts, base::Clock* clock) {
  auto w = New(path, opts, clock);
  EXPECT_TRUE(w.ok()) << w.error().text();
  return w.ok() ? std::move(*w) : nullptr;
}

// Sets a zone hours away from UTC, so a stamp taken from local time would show a different hour.
// The 59 extra seconds must vanish, not round up to 1404.
TEST(BackupStamp, IsUtcDateDotHourMinute) {
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  EXPECT_EQ(BackupStamp(At1403() + 59s), "20210805.1403");
  EXPECT_EQ(BackupStamp(base::WallTime(std::chrono::seconds(0))), "19700101.0000");
}

TEST(LogFile, CreatesMissingFileWithMode0640) {
  TempDir dir;
  // With the mask cleared the file shows the mode exactly as requested. The old mask returns
  // before the first assertion, which could leave the test early.
  mode_t old = ::umask(0);
  auto w = New(dir.path() + "/x.log");
  ::umask(old);
  ASSERT_TRUE(w.ok()) << w.error().text();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/x.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(LogFile, OpenFailureIsReturned) {
  TempDir dir;
  auto w = New(dir.path() + "/missing/x.log");
  ASSERT_FALSE(w.ok());
  // The error must name the path, so a failed start can be traced to the file concerned.
  EXPECT_NE(w.error().text().find("missing/x.log"), std::string::npos) << w.error().text();
}

// Opening must neither truncate the file nor start at offset 0; the old line stays in front.
TEST(LogFile, AppendsToExistingFile) {
  TempDir dir;
  std::string path = dir.path() + "/x.log";
  Touch(path);
  auto w = MustNew(path, {}, nullptr);
  ASSERT_TRUE(w->Write("new\n").ok());
  EXPECT_EQ(ReadFile(path), "old\nnew\n");
}

// 5 + 5 bytes reach the limit of 10 without passing it; the next byte would make 11. The backup
// then holds all ten and the new file only the last.
TEST(LogFile, RotatesOnlyWhenTheWriteWouldPassMaxSize) {
  TempDir dir;
  base::FakeClock clock(At1403());
  std::string path = dir.path() + "/x.log";
  auto w = MustNew(path, {.MaxSize = 10}, &clock);
  ASSERT_TRUE(w->Write("12345").ok());
  ASSERT_TRUE(w->Write("67890").ok());  // exactly MaxSize: no rotation
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"x.log"}));
  ASSERT_TRUE(w->Write("a").ok());  // one byte more rotates first
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"x.log", "x.log.20210805.1403"}));
  EXPECT_EQ(ReadFile(path + ".20210805.1403"), "1234567890");
  EXPECT_EQ(ReadFile(path), "a");
}

// 2 + 10 passes the limit of 4, so "ab" moves away and the long line goes whole into the new file.
// The next byte finds 10 + 1 and rotates again, in the same minute and thus with index 1.
TEST(LogFile, LineLongerThanMaxSizeIsWrittenWholeIntoAFreshFile) {
  TempDir dir;
  base::FakeClock clock(At1403());
  std::string path = dir.path() + "/x.log";
  auto w = MustNew(path, {.MaxSize = 4}, &clock);
  ASSERT_TRUE(w->Write("ab").ok());
  auto n = w->Write("0123456789");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(ReadFile(path), "0123456789");
  ASSERT_TRUE(w->Write("c").ok());  // the oversized file rotates again
  EXPECT_EQ(ReadFile(path), "c");
  EXPECT_EQ(ReadFile(path + ".20210805.1403"), "ab");
  EXPECT_EQ(ReadFile(path + ".20210805.1403.1"), "0123456789");
}

TEST(LogFile, ZeroMaxSizeNeverRotates) {
  TempDir dir;
  std::string path = dir.path() + "/x.log";
  auto w = MustNew(path, {.MaxSize = 0, .MaxBackups = 0}, nullptr);
  std::string big(100000, 'x');
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->Write(big).ok());
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"x.log"}));
  EXPECT_EQ(fs::file_size(path), 500000u);
}

// Four writes cause three rotations, so "d" is still in the current file when the first writer
// ends. MaxBackups 5 is never exceeded here, which keeps pruning out of the picture.
TEST(LogFile, RotationsWithinOneMinuteAreIndexedAndARestartContinues) {
  TempDir dir;
  base::FakeClock clock(At1403());
  std::string path = dir.path() + "/x.log";
  {
    auto w = MustNew(path, {.MaxSize = 1, .MaxBackups = 5}, &clock);
    for (const char* s : {"a", "b", "c", "d"}) ASSERT_TRUE(w->Write(s).ok());
  }
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"x.log", "x.log.20210805.1403", "x.log.20210805.1403.1",
                                                         "x.log.20210805.1403.2"}));
  EXPECT_EQ(ReadFile(path + ".20210805.1403"), "a");
  EXPECT_EQ(ReadFile(path + ".20210805.1403.2"), "c");

  clock.Advance(30s);  // still 14:03
  // This writer remembers nothing of the earlier rotations. It finds index 2 on disk and must go
  // on with 3; starting over would rename onto an existing backup.
  auto w = MustNew(path, {.MaxSize = 1, .MaxBackups = 5}, &clock);
  ASSERT_TRUE(w->Write("e").ok());
  EXPECT_EQ(ReadFile(path + ".20210805.1403.3"), "d");

  clock.Advance(1min);  // 14:04: a new minute starts without an index
  ASSERT_TRUE(w->Write("f").ok());
  EXPECT_EQ(ReadFile(path + ".20210805.1404"), "e");
}

// With no limit five backups remain, 1403 to 1407; a limit of 1 or 3 leaves the latest ones of
// that same sequence.
TEST(LogFile, PrunesToMaxBackupsKeepingTheNewest) {
  struct Case {
    int max_backups;
    std::vector<std::string> want;
  } cases[] = {
      {1, {"x.log", "x.log.20210805.1407"}},
      {3, {"x.log", "x.log.20210805.1405", "x.log.20210805.1406", "x.log.20210805.1407"}},
      {0,
       {"x.log", "x.log.20210805.1403", "x.log.20210805.1404", "x.log.20210805.1405", "x.log.20210805.1406",
        "x.log.20210805.1407"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_backups);
    TempDir dir;
    base::FakeClock clock(At1403());
    std::string path = dir.path() + "/x.log";
    auto w = MustNew(path, {.MaxSize = 1, .MaxBackups = c.max_backups}, &clock);
    ASSERT_TRUE(w->Write("0").ok());
    // Each pass rotates the text of the previous one under the current minute and then moves the
    // clock. The fifth runs at 14:07 and puts "4" into that backup.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(w->Write(std::to_string(i + 1)).ok());
      clock.Advance(1min);
    }
    EXPECT_EQ(Names(dir.path()), c.want);
    EXPECT_EQ(ReadFile(path + ".20210805.1407"), "4");
  }
}

// The names that do not count are a plain word, a non-numeric index, a dot in the wrong place, a
// dot without an index, and an index that overflows 64 bits. They must be neither listed nor
// deleted.
TEST(LogFile, OrdersBackupsByStampThenIndexAndIgnoresOtherNames) {
  TempDir dir;
  std::string path = dir.path() + "/x.log";
  for (const char* s : {".20210805.1403", ".20210805.1403.2", ".20210805.1403.10", ".20210806.0001",
                        ".old", ".20210805.1403.tmp", ".2021080.14031", ".20210805.1403.",
                        ".20210805.1403.99999999999999999999"}) {
    Touch(path + s);
  }
  base::FakeClock clock(At1403() + 24h);
  auto w = MustNew(path, {.MaxSize = 1, .MaxBackups = 3}, &clock);
  // Equality of backupInfo looks at stamp and index only, so the path filled in here does not
  // affect the comparison.
  auto listed = [&](std::string ts, int64_t index) {
    return backupInfo{ts, index, path + "." + ts + (index ? "." + std::to_string(index) : "")};
  };
  EXPECT_EQ(w->listBackups(), (std::vector<backupInfo>{listed("20210806.0001", 0), listed("20210805.1403", 10),
                                                       listed("20210805.1403", 2), listed("20210805.1403", 0)}));
  ASSERT_TRUE(w->Write("a").ok());
  // Four are listed and MaxBackups is 3, so 20210806.0001 and index 10 stay, index 2 and the one
  // without an index go, and 20210806.1403 is added.
  ASSERT_TRUE(w->Write("b").ok());  // rotation: keeps the 2 newest, then adds one
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"x.log", "x.log.2021080.14031", "x.log.20210805.1403.", "x.log.20210805.1403.10",
                                      "x.log.20210805.1403.99999999999999999999", "x.log.20210805.1403.tmp",
                                      "x.log.20210806.0001", "x.log.20210806.1403", "x.log.old"}));
}

// "01" parses as 1, and a name rebuilt from that would end in ".1", which does not exist; the file
// would then survive the pruning.
TEST(LogFile, PruningRemovesTheListedFileItself) {
  // An index written with a leading zero is a backup too; pruning it must
  // remove that very file, not the name rebuilt from its number.
  TempDir dir;
  std::string path = dir.path() + "/x.log";
  Touch(path + ".20210805.1403.01");
  Touch(path + ".20210805.1404");
  base::FakeClock clock(At1403() + 2min);
  auto w = MustNew(path, {.MaxSize = 1, .MaxBackups = 2}, &clock);
  ASSERT_TRUE(w->Write("a").ok());
  ASSERT_TRUE(w->Write("b").ok());  // rotation: keeps the newest, then adds one
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"x.log", "x.log.20210805.1404", "x.log.20210805.1405"}));
}

// Unescaped, "[b]" in the pattern would match a plain b, no backup would be found, and all three
// would remain. With the name taken literally, the third rotation removes the first backup.
TEST(LogFile, DirectoryWithGlobCharactersIsTakenLiterally) {
  TempDir dir("a[b]*?\\c");
  base::FakeClock clock(At1403());
  std::string path = dir.path() + "/x.log";
  auto w = MustNew(path, {.MaxSize = 1, .MaxBackups = 2}, &clock);
  for (const char* s : {"a", "b", "c", "d"}) ASSERT_TRUE(w->Write(s).ok());
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"x.log", "x.log.20210805.1403.1", "x.log.20210805.1403.2"}));
}

// A rename keeps the inode, so the open descriptor would go on writing to the moved file. The
// check before each write notices that the path is gone and opens a new one there, after a delete
// as well.
TEST(LogFile, ReopensThePathAfterAnOutsideMoveOrDelete) {
  TempDir dir;
  std::string path = dir.path() + "/x.log";
  auto w = MustNew(path, {}, nullptr);
  ASSERT_TRUE(w->Write("1\n").ok());
  fs::rename(path, path + ".moved");
  ASSERT_TRUE(w->Write("2\n").ok());
  EXPECT_EQ(ReadFile(path + ".moved"), "1\n");
  EXPECT_EQ(ReadFile(path), "2\n");
  fs::remove(path);
  ASSERT_TRUE(w->Write("3\n").ok());
  EXPECT_EQ(ReadFile(path), "3\n");
}

TEST(LogFile, CapturedStderrFollowsTheCurrentFile) {
  TempDir dir;
  std::string path = dir.path() + "/x.log";
  // Descriptor 2 belongs to the whole process; the copy allows it to be put back for the tests
  // that follow.
  int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  {
    auto w = MustNew(path, {.CaptureStderr = true}, nullptr);
    ASSERT_EQ(::write(2, "crash 1\n", 8), 8);
    fs::rename(path, path + ".1");
    // Descriptor 2 still points at the renamed file until a write runs the check. This line
    // triggers the reopening, so "crash 2" lands behind it in the new file.
    ASSERT_TRUE(w->Write("line\n").ok());
    ASSERT_EQ(::write(2, "crash 2\n", 8), 8);
  }
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(ReadFile(path + ".1"), "crash 1\n");
  EXPECT_EQ(ReadFile(path), "line\ncrash 2\n");
}

TEST(LogFile, OpenDescriptorIsCloseOnExec) {
  TempDir dir;
  std::string path = dir.path() + "/x.log";
  // Opening and closing a file reveals the lowest free number, which the system gives to the next
  // open. That makes the writer's private descriptor known without any access to it.
  int before = ::open("/dev/null", O_RDONLY);
  ::close(before);
  auto w = MustNew(path, {}, nullptr);
  // The writer took the lowest free descriptor.
  int flags = ::fcntl(before, F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

// Closing twice is reported as EINVAL without a system call, and the writer stays usable: the next
// write opens the path again.
TEST(LogFile, CloseWithoutFileIsInvalidAndWriteReopens) {
  TempDir dir;
  std::string path = dir.path() + "/x.log";
  auto w = MustNew(path, {}, nullptr);
  EXPECT_TRUE(w->Close().ok());
  base::Error second = w->Close();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.code(), EINVAL);
  ASSERT_TRUE(w->Write("again\n").ok());
  EXPECT_EQ(ReadFile(path), "again\n");
}

}  // namespace
}  // namespace zq::log::logfile
