/*
 * Makes symbolic links in a temporary directory and checks what Readlink returns for targets
 * around its buffer sizes, for a relative path and for two kinds of failure.
 */
#include "core/os/readlink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/fixtures/tempdir.h"

namespace zq::core::os {
namespace {

struct ReadlinkTest : ::testing::Test {
  // The target is stored as plain text and need not exist, so made-up names of any length will do.
  std::string Link(const std::string& name, const std::string& target) {
    std::string path = tmp.Join(name);
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
    return path;
  }
  tests::TempDir tmp;
  // Initialised from tmp, so it must stay declared after it.
  const std::string dir = tmp.path();
};

TEST_F(ReadlinkTest, ReadsTargetsOfAnyLength) {
  // 128 and 256 fill their buffer exactly, so they take the next size.
  for (size_t len : {1, 127, 128, 255, 256, 300, 4000}) {
    std::string target(len, 'x');
    target[0] = '/';
    auto got = Readlink(Link("l" + std::to_string(len), target));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, target) << len;
  }
}

TEST_F(ReadlinkTest, RelativePathIsTakenFromTheCurrentDirectory) {
  Link("rel", "../somewhere");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  auto got = Readlink("rel");
  // Goes back before got is checked: a failed ASSERT leaves the test at once and would strand
  // later tests in the temporary directory.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "../somewhere");
}

TEST_F(ReadlinkTest, ErrorsNameTheCallAndThePath) {
  std::string missing = dir + "/missing";
  auto got = Readlink(missing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "readlink " + missing + ": No such file or directory");
  // The directory exists but is no link, which readlink reports as EINVAL.
  auto notLink = Readlink(dir);
  ASSERT_FALSE(notLink.ok());
  EXPECT_EQ(notLink.error().text(), "readlink " + dir + ": Invalid argument");
}

}  // namespace
}  // namespace zq::core::os
