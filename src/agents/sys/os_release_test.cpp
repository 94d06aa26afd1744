/*
 * Tests the reader on a temporary file with chosen contents, then on the kernel's own file, where
 * only the form of the text can be checked.
 */
#include "agents/sys/os_release.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace zq::agents::sys {
namespace {

TEST(OsRelease, ReadsUpToTheFirstNewline) {
  char dir[] = "/tmp/osrelease-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/osrelease";
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"5.4.0-42-generic\n", "5.4.0-42-generic"},
      {"6.1.0", "6.1.0"},
      {"6.1.0\nsecond line\n", "6.1.0"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The unnamed stream is closed at the end of the statement, so the content is written out
    // before it is read.
    std::ofstream(path, std::ios::trunc) << c.content;
    auto r = ReadOsRelease(path);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), c.want);
  }
  // Removed for the missing-file check below, and because rmdir needs an empty directory.
  unlink(path.c_str());

  auto missing = ReadOsRelease(path);
  EXPECT_EQ(missing.error().text(), "open " + path + ": No such file or directory");
  EXPECT_EQ(missing.value(), "");
  rmdir(dir);
}

TEST(OsRelease, ReadsTheRunningKernel) {
  auto r = GetOsRelease();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r.value().empty());
  EXPECT_EQ(r.value().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace zq::agents::sys
