/*
 * Checks the path helpers against literal inputs and results. The replacement rows exercise the
 * join and the clean-up together, the slice test adds order and the absent list, and the last
 * table feeds CleanPath directly.
 */
#include "agents/common/paths.h"

#include <gtest/gtest.h>

namespace zq::agents::common {
namespace {

TEST(ReplacePathPart, ReplacesTheFirstOccurrenceAndCleansThePath) {
  struct Case {
    const char* path;
    const char* part;
    const char* replacement;
    const char* want;
  };
  // The row "x//{X}/../y" is joined to "x///z//../y"; the ".." then cancels "z", leaving "x/y".
  const Case cases[] = {
      {"{RUNDIR}/zq-aggregator/ipc.gob", "{RUNDIR}", "/var/run/kavrimot", "/var/run/kavrimot/zq-aggregator/ipc.gob"},
      {"127.0.0.1:8034", "{RUNDIR}", "/var/run/kavrimot", "127.0.0.1:8034"},
      {"a{X}b", "{X}", "c", "a/c/b"},
      {"x//{X}/../y", "{X}", "z", "x/y"},
      {"a//b/./{X}", "", "c", "a//b/./{X}"},         // empty part: unchanged, not cleaned
      {"{X}", "{X}", "", ""},                        // every piece empty
      {"{X}/a", "{X}", "", "/a"},                    // the separator stays
      {"{X}", "{X}", "/", "/"},                      // the root alone keeps its slash
      {"{X}/", "{X}", "/run/", "/run"},              // no trailing slash
      {"{X}/{X}/f", "{X}", "d", "d/{X}/f"},          // only the first occurrence
      {"{X}/../../f", "{X}", "/r", "/f"},            // ".." at the root vanishes
      {"{X}/../../f", "{X}", "r", "../f"},           // in a relative path it stays
      {"./{X}/.", "{X}", "a", "a"},
      {"{X}/..", "{X}", "a", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplacePathPart(c.path, c.part, c.replacement), c.want)
        << c.path << " " << c.part << " " << c.replacement;
  }
}

TEST(ReplacePathPartSlice, KeepsOrderAndAbsence) {
  // An absent list and an empty one must stay distinct.
  EXPECT_EQ(ReplacePathPartSlice(std::nullopt, "{R}", "/run"), std::nullopt);
  EXPECT_EQ(ReplacePathPartSlice(std::vector<std::string>{}, "{R}", "/run"), std::vector<std::string>{});
  std::vector<std::string> in = {"{R}/a.gob", "127.0.0.1:8034", "udp://{R}//b"};
  // Cleaning treats the whole entry as a path, so the double slash after "udp:" collapses to one
  // as well.
  std::vector<std::string> want = {"/run/a.gob", "127.0.0.1:8034", "udp:/run/b"};
  EXPECT_EQ(ReplacePathPartSlice(in, "{R}", "/run"), want);
}

TEST(CleanPath, LexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In "a/../.." the first ".." removes "a" and the second has nothing to cancel, so it stays.
  // "..a" and ".b" are ordinary names, as more text follows their dots before the next slash.
  const Case cases[] = {
      {"", "."},       {"/", "/"},         {"//a//b//", "/a/b"}, {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"}, {"../../a", "../../a"}, {"/../a", "/a"}, {"a/../..", ".."},
      {"..a/.b", "..a/.b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zq::agents::common
