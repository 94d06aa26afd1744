/*
 * Runs the host checks against made-up input and against a MariaDB server that the fixture starts.
 * The made-up cases store a process id, write its status or limits file below a ProcTree, run one
 * check, then compare what was sent on the queue and what was logged. The file-mode tests build
 * real files and directories in a temporary directory and give the paths through a checker with
 * prepared answers. The stored process id outlives a single test, so the fixtures whose checks use
 * it reset it before and after each test.
 */
#include "agents/zq-mysql-metrics/hostchecks.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "agents/zq-mysql-metrics/util/dbcolumn.h"
#include "base/clock.h"
#include "log/log.h"
#include "platform/mysql/pool.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/mariadb/mariadb.h"
#include "tests/fixtures/proctree/proctree.h"
#include "tests/fixtures/tempdir.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;

// What a checker knows, answered by name.
class knownVariables final : public VariableChecker {
 public:
  // The maps are handed out in call order, and the last one repeats for later calls. At least one
  // map is needed, as there is no default answer to fall back on.
  explicit knownVariables(std::vector<VarMap> answers) : answers_(std::move(answers)) {}
  std::optional<std::string> GetVariable(const std::string&) override { return std::nullopt; }
  VarMap GetVariables(const std::vector<std::string>& names) override {
    // calls_ keeps counting while the index stops at the last map: with two maps, three calls read
    // maps 0, 1 and 1, and calls() then returns 3.
    const VarMap& known = answers_[std::min(calls_++, answers_.size() - 1)];
    VarMap out;
    // Each requested name gets an entry, empty when the map lacks it, so an unknown variable
    // reaches the check as an empty string and not as a missing key.
    for (const auto& n : names) out[n] = known.count(n) ? known.at(n) : "";
    return out;
  }
  CheckerUpdate Update(Ts, core::telemetry::Sample*, bool) override { return {}; }
  base::Error Wait() override { return {}; }
  size_t calls() const { return calls_; }

 private:
  std::vector<VarMap> answers_;
  size_t calls_ = 0;
};

// Takes what is queued at this moment without waiting for more, so an empty result means that
// nothing had been sent by then.
std::vector<common::sendstuff::Vars> drain(VarsQueue& q) {
  std::vector<common::sendstuff::Vars> out;
  while (auto v = q.TryReceive()) out.push_back(*v);
  return out;
}

class HostChecks : public ::testing::Test {
 protected:
  // The stored id belongs to the whole process: without the reset a test would go on with the id
  // that an earlier one stored or looked up.
  void SetUp() override { ResetDbPidForTest(); }
  void TearDown() override { ResetDbPidForTest(); }
  VarsQueue vars{common::sendstuff::kVariablesQueueCapacity};
  tests::ProcTree tree;
};

// A db that is never asked: the stored id stands.
class unusedDb final : public util::Db {
 public:
  using util::Db::Query;
  // Any statement fails the test. The cases store an id first, and getDbPid has to return a stored
  // id without asking the database.
  base::Result<std::unique_ptr<util::ResultSet>> Query(std::string_view, const platform::mysql::Args&) override {
    ADD_FAILURE() << "unexpected statement";
    return base::Error("unexpected");
  }
};

// Any zero among the four Uid fields gives "user". Otherwise a zero in the Gid line, or as the
// first entry of Groups, gives "group". "Groups: 4 0" therefore gives "false", while "Groups: 0 4"
// gives "group". All three lines have to be present and end in a newline.
TEST_F(HostChecks, RootStatusFollowsTheIdsOfTheStatusFile) {
  const std::string uid999 = "Uid:\t999\t999\t999\t999\n", gid999 = "Gid:\t999\t999\t999\t999\n";
  struct Case {
    const char* name;
    std::string status;
    std::string want;  // "" for nothing sent
    // Part of the warning expected when `want` is empty; the other cases do not look at it.
    std::string warn;
  } cases[] = {
      {"group from the Gid line", uid999 + "Gid:\t0\t0\t0\t0\nGroups:\t4 0\n", "group", ""},
      {"only the first supplementary group counts", uid999 + gid999 + "Groups:\t4 0\n", "false", ""},
      {"first supplementary group root", uid999 + gid999 + "Groups:\t0 4\n", "group", ""},
      {"any uid field 0", "Uid:\t999\t999\t999\t0\n" + gid999 + "Groups:\t4\n", "user", ""},
      {"empty groups line", "Name:\tmariadbd\n" + uid999 + gid999 + "Groups:\t\n", "false", ""},
      {"no groups line", uid999 + gid999, "",
       "error getting uid and gid from status: did not find Uid[true]/Gid[true]/Groups[false] while parsing status"},
      {"last line without its end is not looked at", uid999 + gid999 + "Groups:\t0", "",
       "did not find Uid[true]/Gid[true]/Groups[false] while parsing status"},
      {"too few fields", "Uid:\t0\t0\t0\n" + gid999 + "Groups:\n", "",
       "invalid number of fields [4 < 5] parsing status line \"Uid:\\t0\\t0\\t0\""},
      {"not a number", "Uid:\t1\tx\t0\t0\n" + gid999 + "Groups:\n", "",
       "invalid integer parsing element 2 of status line \"Uid:\\t1\\tx\\t0\\t0\": strconv.ParseInt: parsing \"x\": "
       "invalid syntax"},
      {"negative", "Uid:\t1\t-1\t0\t0\n" + gid999 + "Groups:\n", "",
       "invalid integer parsing element 2 of status line"},
  };
  unusedDb db;
  for (const auto& c : cases) {
    ResetDbPidForTest();
    // No process 4242 has to exist on this host, because the check reads its files below
    // tree.root().
    SetDbPidForTest(4242);
    tree.Write(4242, "status", c.status);
    tests::LogCapture logs(log::kInfo, true);
    getDbUserGroupRoot(db, vars, tree.root());
    auto sent = drain(vars);
    if (c.want.empty()) {
      EXPECT_TRUE(sent.empty()) << c.name;
      // The common beginning and the text of the case are counted apart. Exactly one hit each
      // means that a failed check warns once and does not repeat itself.
      EXPECT_EQ(logs.Count("[WARN] error getting uid and gid from status: "), 1u) << c.name << "\n" << logs.Text();
      EXPECT_EQ(logs.Count(c.warn), 1u) << c.name << "\n" << logs.Text();
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.name << "\n" << logs.Text();
    EXPECT_EQ(sent[0], (common::sendstuff::Vars{{"backend_is_root", c.want}})) << c.name;
  }
}

// The soft limit is the first value after the name, so "1024 4096" sends 1024. A limit of 0 is
// refused although it is a valid number, which is why its warning has "<nil>" where a parse error
// would stand.
TEST_F(HostChecks, SoftFileLimitFromTheLimitsFile) {
  const std::string head = "Limit                     Soft Limit           Hard Limit           Units     \n";
  struct Case {
    const char* name;
    std::string line;
    std::string want;
    // Texts that each have to appear exactly once in the log; empty for the cases that send a
    // value.
    std::vector<std::string> warns;
  } cases[] = {
      {"a number", "Max open files            1024                 4096                 files     \n", "1024", {}},
      {"unlimited", "Max open files            unlimited            unlimited            files     \n", "unlimited",
       {}},
      {"zero", "Max open files            0                    4096                 files     \n", "",
       {"error parsing \"Max open files            0                    4096                 files\" in limits file: "
        "<nil>",
        "error parsing limits file for PID 4242: <nil>"}},
      {"not a number", "Max open files            lots                 4096                 files     \n", "",
       {"in limits file: strconv.ParseInt: parsing \"lots\": invalid syntax"}},
      {"other field count", "Max open files            1024 files\n", "",
       {"error parsing \"Max open files            1024 files\" in limits file"}},
      {"no such line", "Max processes             63704                63704                processes \n", "",
       {"error parsing limits file for PID 4242: EOF"}},
  };
  unusedDb db;
  for (const auto& c : cases) {
    ResetDbPidForTest();
    SetDbPidForTest(4242);
    tree.Write(4242, "limits", head + c.line);
    tests::LogCapture logs(log::kInfo, true);
    getDbFdLimit(db, vars, tree.root());
    auto sent = drain(vars);
    if (c.want.empty()) {
      EXPECT_TRUE(sent.empty()) << c.name;
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.name << "\n" << logs.Text();
      EXPECT_EQ(sent[0], (common::sendstuff::Vars{{"soft_fd_limit", c.want}})) << c.name;
      EXPECT_EQ(logs.Count("[INFO] soft_fd_limit for PID 4242 is " + c.want), 1u) << logs.Text();
    }
    for (const auto& w : c.warns) EXPECT_EQ(logs.Count(w), 1u) << c.name << ": " << w << "\n" << logs.Text();
  }
}

TEST_F(HostChecks, UnknownPidOrMissingFilesSendNothing) {
  unusedDb db;
  // Id 0 is a stored result too, meaning unknown: both checks stop there, and no statement is made
  // to look the id up again.
  SetDbPidForTest(0);
  getDbUserGroupRoot(db, vars, tree.root());
  getDbFdLimit(db, vars, tree.root());
  EXPECT_TRUE(drain(vars).empty());
  ResetDbPidForTest();
  // This id is known but has no files in the tree, so each check fails at its own file and logs
  // its own warning.
  SetDbPidForTest(4243);
  tests::LogCapture logs(log::kInfo, true);
  getDbUserGroupRoot(db, vars, tree.root());
  getDbFdLimit(db, vars, tree.root());
  EXPECT_TRUE(drain(vars).empty());
  EXPECT_EQ(logs.Count("[WARN] error getting status info for db PID:"), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("[WARN] error opening limits file for PID 4243:"), 1u) << logs.Text();
}

class FileModes : public ::testing::Test {
 protected:
  // Creates the file or directory and returns its full path. The mode is set by chmod afterwards,
  // since the umask cuts the mode given at creation but not that of chmod. The parent of a file
  // has to exist already, because ofstream makes no directories.
  std::string Make(const std::string& rel, mode_t mode, bool dir) {
    const std::string p = tmp.Join(rel);
    if (dir) {
      std::filesystem::create_directories(p);
    } else {
      std::ofstream(p) << "x";
    }
    ::chmod(p.c_str(), mode);
    return p;
  }
  tests::TempDir tmp;
  VarsQueue vars{common::sendstuff::kVariablesQueueCapacity};
};

// The text is one type character and nine permission characters. Set-user-id puts "u" in the
// type's place and keeps the length at ten. The sticky directory and the character device come out
// with eleven characters and are refused.
TEST_F(FileModes, ModeTextIsTenCharactersOrRefused) {
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // "" for an error
  } cases[] = {
      {"directory", Make("datadir", 0750, true), "drwxr-x---"},
      {"file", Make("mysqld.pid", 0640, false), "-rw-r-----"},
      {"set-user-id file", Make("suid", 04755, false), "urwxr-xr-x"},
      {"sticky directory", Make("tmpdir", 01777, true), ""},
      {"character device", "/dev/null", ""},
  };
  for (const auto& c : cases) {
    auto got = getFileAccess(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name << ": " << *got;
      // rfind with position 0 can match only at the start, so this checks how the error text
      // begins and leaves the rest open.
      EXPECT_EQ(got.error().text().rfind("unexpected length of file attr 11: ", 0), 0u) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  const std::string fifo = tmp.Join("fifo");
  // The umask cuts the mode given to mkfifo, so the chmod after it sets the exact bits that the
  // expected text shows.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ::chmod(fifo.c_str(), 0644);
  EXPECT_EQ(*getFileAccess(fifo), "prw-r--r--");
  std::filesystem::create_symlink(tmp.Join("datadir"), tmp.Join("link"));
  // The link itself would have a type character of its own; the expected text is that of the
  // directory it points to, made with mode 0750 above.
  EXPECT_EQ(*getFileAccess(tmp.Join("link")), "drwxr-x---");
  EXPECT_FALSE(getFileAccess(tmp.Join("missing")).ok());
}

// One answer with four awkward values: a datadir with blanks around it and a slash at its end, a
// pid file reached through a linked directory, a sticky plugin directory, whose mode text is too
// long, and a relative slow log path. The last two are sent as empty values.
TEST_F(FileModes, FsPrivilegesReportEachPathAndTheUpgradeVersion) {
  const std::string datadir = Make("data", 0750, true) + "/";
  std::ofstream(datadir + "mysql_upgrade_info") << "8.0.28\n";
  Make("run", 0755, true);
  const std::string pidFile = Make("run/mysqld.pid", 0644, false);
  std::filesystem::create_symlink(tmp.Join("run"), tmp.Join("runlink"));
  Make("plugins", 01755, true);
  knownVariables checker({{{"datadir", " " + datadir + " "},
                           {"pid_file", tmp.Join("runlink/mysqld.pid")},
                           {"plugin_dir", tmp.Join("plugins") + "/"},
                           {"slow_query_log_file", "slow.log"}}});
  tests::LogCapture logs(log::kInfo, true);
  getDbFsPrivileges(vars, &checker);
  auto sent = drain(vars);
  ASSERT_EQ(sent.size(), 1u);
  // Whole maps are compared, so a missing key fails the test just as a wrong value does: names
  // without a mode still have to be there with "".
  EXPECT_EQ(sent[0], (common::sendstuff::Vars{{"mysql_upgrade_version", "8.0.28"},
                                              {"path|datadir|privileges", "drwxr-x---"},
                                              {"path|pid_file|privileges", "-rw-r--r--"},
                                              {"path|plugin_dir|privileges", ""},
                                              {"path|slow_query_log_file|privileges", ""}}));
  // The variable ended in a slash but the logged path does not, so the slash is taken off before
  // the mode is read.
  EXPECT_EQ(logs.Count("[WARN] getDbFsPrivileges: getFileAccess(\"" + tmp.Join("plugins") + "\") failed: "), 1u)
      << logs.Text();
  (void)pidFile;
}

// Only a bare version such as 8.0.30 is sent, and a link to such a file is followed. The oversized
// case begins with a good version and goes on with 2000 blanks, 2006 bytes in all, so it is its
// size that gets it refused.
TEST_F(FileModes, UpgradeFileIsReadOnlyWhenItIsASmallRegularFileWithAPlainVersion) {
  struct Case {
    const char* name;
    // Puts the object of the case at the given path. It is a function because the data directory
    // is made later, in the loop.
    std::function<void(const std::string& path)> make;
    std::string want;
  } cases[] = {
      {"a version with a suffix", [](const std::string& p) { std::ofstream(p) << "5.7.33-log\n"; }, ""},
      {"MariaDB's form", [](const std::string& p) { std::ofstream(p) << "10.11.19-MariaDB"; }, ""},
      {"a link to a version file",
       [this](const std::string& p) {
         std::ofstream(tmp.Join("elsewhere")) << "8.0.30\n";
         std::filesystem::create_symlink(tmp.Join("elsewhere"), p);
       },
       "8.0.30"},
      // A FIFO would block a plain open until a writer came.
      {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, ""},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, ""},
      {"more than 1 KiB", [](const std::string& p) { std::ofstream(p) << "8.0.28" << std::string(2000, ' '); }, ""},
      {"empty", [](const std::string& p) { std::ofstream(p) << ""; }, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a new directory, so none of them meets the upgrade file left by the one
    // before.
    const std::string datadir = Make("d" + std::to_string(n++), 0700, true) + "/";
    c.make(datadir + "mysql_upgrade_info");
    knownVariables checker({{{"datadir", datadir}}});
    getDbFsPrivileges(vars, &checker);
    auto sent = drain(vars);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0]["mysql_upgrade_version"], c.want) << c.name;
    // A refused upgrade file costs only the version: the mode of the data directory is still sent
    // in the same map.
    EXPECT_EQ(sent[0]["path|datadir|privileges"], "drwx------") << c.name;
  }
}

TEST_F(FileModes, FsPrivilegesAskOnceMoreAfterTenSecondsThenSendEmptyValues) {
  base::FakeClock clock;
  struct Case {
    // What the checker knows at the first and at the second call. Both cases start with nothing;
    // the second case learns datadir during the wait.
    std::vector<VarMap> answers;
    std::string datadir;
  } cases[] = {
      {{{}, {}}, ""},
      {{{}, {{"datadir", Make("late", 0700, true)}}}, "drwx------"},
  };
  for (const auto& c : cases) {
    knownVariables checker(c.answers);
    tests::LogCapture logs(log::kInfo, true);
    // The check waits on the fake clock, which moves only when this test advances it, so it has to
    // run on a thread of its own.
    std::thread t([&] { getDbFsPrivileges(vars, &checker, clock); });
    // Makes sure that the check has begun its wait. If the clock moved before that, the ten
    // seconds would count from the later time and the join would not return.
    ASSERT_TRUE(clock.AwaitPending(1));
    EXPECT_TRUE(drain(vars).empty());
    clock.Advance(10s);
    t.join();
    auto sent = drain(vars);
    ASSERT_EQ(sent.size(), 1u);
    // One call before the wait and one after it. The count stays at two even in the case where the
    // second answer is empty as well.
    EXPECT_EQ(checker.calls(), 2u);
    EXPECT_EQ(sent[0]["path|datadir|privileges"], c.datadir);
    // The skip is logged only when the second answer was empty too; the map is sent in both cases.
    EXPECT_EQ(logs.Count("[INFO] getDbFsPrivileges: skipped, can't access MySQL variables"), c.datadir.empty() ? 1u : 0u)
        << logs.Text();
  }
}

// ---- On a real server ----------------------------------------------------

// A server with performance_schema (for its threads table) whose pid and
// limits the tests look at.
class HostChecksLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new tests::MariaDb({.options = {"performance-schema=ON"}}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ResetDbPidForTest();
    util::ResetDbObjectsForTest();
    auto pool = platform::mysql::Pool::Open(server_->RootRecord());
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    db_ = util::PoolDb(*pool);
  }
  void TearDown() override { ResetDbPidForTest(); }

  // Started once for the suite and deleted after its last test. What a test changes on the server
  // stays in force for the tests after it.
  static tests::MariaDb* server_;
  std::shared_ptr<util::Db> db_;
  VarsQueue vars{common::sendstuff::kVariablesQueueCapacity};
};
tests::MariaDb* HostChecksLive::server_ = nullptr;

TEST_F(HostChecksLive, PidIsTheServersAndLookedUpOnce) {
  tests::LogCapture logs(log::kInfo, true);
  // The server runs as a process of this host, so the id it reports and the fixture's id name the
  // same process and the age check accepts it.
  EXPECT_EQ(getDbPid(*db_), server_->pid()) << logs.Text();
  // Stored: a later call does not ask again, even where the answer would
  // now be refused.
  tests::ProcTree empty;
  EXPECT_EQ(getDbPid(*db_, empty.root()), server_->pid());
}

TEST_F(HostChecksLive, ProcessOfTheWrongAgeIsRefused) {
  // The same id here names a process that started long after the server
  // (as a server in a container would name some process of the host).
  tests::ProcTree tree;
  // The first figure of the uptime file is the seconds since boot, from which the age of the
  // process is worked out.
  std::ofstream(tree.root() + "/uptime") << "100000.00 200000.00\n";
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // The stat line needs its fields up to number 22, the start time in clock ticks since boot. The
  // id, name and state are fields 1 to 3, and the loop fills 4 to 21 with zeros.
  std::string stat = std::to_string(server_->pid()) + " (mariadbd) S";
  for (int field = 4; field < 22; ++field) stat += " 0";
  // A start at 99990 s with an uptime of 100000 s makes the process 10 s old. At 100 ticks a
  // second the field reads 9999000.
  stat += " " + std::to_string((100000 - 10) * ticks) + " 0 0\n";
  tree.Write(server_->pid(), "stat", stat);
  tests::LogCapture logs(log::kInfo, true);
  EXPECT_EQ(getDbPid(*db_, tree.root()), 0);
  EXPECT_EQ(logs.Count("[WARN] db PID " + std::to_string(server_->pid()) + " from P_S.threads.thread_os_id not used"),
            1u)
      << logs.Text();
  // A process missing here is refused too.
  ResetDbPidForTest();
  tests::ProcTree empty;
  // The uptime file is present here, so it is the missing process directory that gets the id
  // refused.
  std::ofstream(empty.root() + "/uptime") << "100000.00 200000.00\n";
  EXPECT_EQ(getDbPid(*db_, empty.root()), 0);
}

TEST_F(HostChecksLive, RootStatusAndFileLimitOfTheServer) {
  // The fixture runs the server as root when the tests run as root.
  const std::string root = ::geteuid() == 0 ? "user" : "false";
  struct rlimit old {};
  // Keeps the limits found, to put them back once the check has read the lowered one.
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  struct rlimit low = old;
  // Only the soft limit goes down. With the hard limit unchanged, the old soft limit can be
  // restored without special rights.
  low.rlim_cur = 1024;
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
  tests::LogCapture logs(log::kInfo, true);
  getDbUserGroupRoot(*db_, vars);
  getDbFdLimit(*db_, vars);
  ::prlimit(server_->pid(), RLIMIT_NOFILE, &old, nullptr);
  // The limit is restored before this point because a failing ASSERT leaves the test at once, and
  // the server is shared with the other tests of the suite.
  auto sent = drain(vars);
  ASSERT_EQ(sent.size(), 2u) << logs.Text();
  // The order on the queue follows the order of the two calls above, root status first.
  EXPECT_EQ(sent[0], (common::sendstuff::Vars{{"backend_is_root", root}}));
  EXPECT_EQ(sent[1], (common::sendstuff::Vars{{"soft_fd_limit", "1024"}}));
}

TEST_F(HostChecksLive, FileModesOfTheServersPaths) {
  std::map<std::string, std::string> values;
  for (const char* name : {"plugin_dir", "pid_file", "datadir", "slow_query_log_file"})
    values[name] = server_->QueryValue(std::string("SELECT @@GLOBAL.") + name);
  const std::string datadir = values["datadir"];
  ASSERT_FALSE(datadir.empty());
  const std::string upgrade = (std::filesystem::path(datadir) / "mysql_upgrade_info").string();
  // MariaDB's form of the version is not a plain one, so the version sent is expected to be empty
  // even though the file can be read.
  std::ofstream(upgrade) << "10.11.19-MariaDB";
  knownVariables checker({VarMap(values.begin(), values.end())});
  getDbFsPrivileges(vars, &checker);
  // Removed before the assertions, as this is the data directory of the shared server.
  std::filesystem::remove(upgrade);
  auto sent = drain(vars);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["mysql_upgrade_version"], "");
  auto mode = getFileAccess(datadir);
  ASSERT_TRUE(mode.ok()) << mode.error().text();
  EXPECT_EQ(sent[0]["path|datadir|privileges"], *mode) << datadir;
  // The expected mode comes from getFileAccess itself, so the type character is also checked on
  // its own.
  EXPECT_EQ(sent[0]["path|datadir|privileges"][0], 'd');
  for (const auto& [name, value] : values) {
    const std::string got = sent[0]["path|" + name + "|privileges"];
    // Relative values stay empty; absolute ones that exist have their mode.
    if (value.empty() || value[0] != '/' || !std::filesystem::exists(value)) {
      EXPECT_EQ(got, "") << name << " = " << value;
    } else if (auto m = getFileAccess(value); m.ok()) {
      EXPECT_EQ(got, *m) << name << " = " << value;
    }
  }
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
