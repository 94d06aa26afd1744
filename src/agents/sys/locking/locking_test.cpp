/*
 * Runs the locking functions on real files in temporary directories and checks the returned
 * errors, the modes and the content left on disk. LockProcess never closes its file, so a lock
 * taken here lasts for the whole test process. Each lock test therefore has a directory of its
 * own.
 */
#include "agents/sys/locking/locking.h"
#include "tests/fixtures/tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zq::agents::sys::locking {
namespace {

namespace fs = std::filesystem;

using tests::TempDir;

// In "a/../../b" the first ".." removes "a" and the second has nothing left to remove, so it
// stays; directly below the root, as in "/../x", it is dropped.
TEST(CleanPath, CollapsesSeparatorsAndResolvesDots) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/var/lock/kavrimot/zq_1", "/var/lock/kavrimot/zq_1"},
      {"/var//lock/./kavrimot/", "/var/lock/kavrimot"},
      {"/var/lock/../run/x", "/var/run/x"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {"./a/b/..", "a"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(LockFile_NoBlock, NoFileIsABadDescriptor) {
  base::Error err = LockFile_NoBlock(-1);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.code(), EBADF);
}

TEST(LockProcess, CreatesDirectoriesAndAReadOnlyFileThenRefusesASecondLock) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/var/lock//kavrimot";
  // With the mask cleared the modes come out exactly as requested; it is put back before the first
  // assertion, which could leave the test early.
  mode_t old = ::umask(0);
  base::Error err = LockProcess(dir, "zq-mysql-metrics_1234");
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err.text();
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() + "/var/lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((tmp.path() + "/var/lock/kavrimot/zq-mysql-metrics_1234").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  // The lock belongs to the open file: a second open, even in this process,
  // cannot take it.
  err = LockProcess(dir, "zq-mysql-metrics_1234");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.code(), EWOULDBLOCK);
  // Another host id is another lock.
  EXPECT_TRUE(LockProcess(dir, "zq-mysql-metrics_5678").ok());
}

TEST(LockProcess, KeepsAnEarlierRunsFileAsItIs) {
  TempDir tmp;
  const std::string path = tmp.path() + "/zq_1";
  std::ofstream(path) << "left by an earlier run\n";
  ::chmod(path.c_str(), 0644);
  // The creation mode applies only to a new file and nothing is truncated, so 0644 and the text
  // survive.
  ASSERT_TRUE(LockProcess(tmp.path(), "zq_1").ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "left by an earlier run\n");
}

TEST(LockProcess, RefusesASymbolicLink) {
  TempDir tmp;
  // The target doesn't exist, so following the link would create it; the last check shows that
  // this did not happen.
  fs::create_symlink(tmp.path() + "/elsewhere", tmp.path() + "/zq_1");
  base::Error err = LockProcess(tmp.path(), "zq_1");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.code(), ELOOP);
  EXPECT_FALSE(fs::exists(tmp.path() + "/elsewhere"));
}

}  // namespace
}  // namespace zq::agents::sys::locking
