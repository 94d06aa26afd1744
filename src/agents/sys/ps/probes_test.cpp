/*
 * Checks the /proc readers against small recorded trees written by ProcTree, against temporary
 * directories, and in places against the test process itself. Expected values cover both the
 * results and the log lines, because a failed read shows only as a shorter result and a message.
 * The counting mode is process-wide, so the test that changes it puts it back.
 */
#include "agents/sys/ps/probes.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/proctree/proctree.h"

namespace zq::agents::sys::ps {
namespace {

using tests::ProcTree;
using tests::TableLine;

// Good cases cover the word-wise byte order and the printed form; the bad ones cover length,
// digits, port range and the number of colons.
TEST(ParseAddrFromProc, DecodesTheTablesAddresses) {
  struct Case {
    const char* text;
    const char* want;  // "" for none
  } cases[] = {
      {"0100007F:0CEA", "127.0.0.1:3306"},
      {"00000000000000000000000001000000:0CEA", "[::1]:3306"},
      {"0000000000000000FFFF00000100007F:0CEA", "127.0.0.1:3306"},  // IPv4-mapped
      {"B80D0120000000000000000001000000:0050", "[2001:db8::1]:80"},
      {"00000000:0000", "0.0.0.0:0"},
      {"00007F:0CEA", ""},   // 6 digits
      {"0100007F:0CEX", ""},  // port not hexadecimal
      {"0100007F:10000", ""},  // port beyond 16 bits
      {"0100007G:0CEA", ""},
      {"0100007F", ""},
      {"0100007F:0CEA:1", ""},
  };
  for (const auto& c : cases) {
    std::optional<TcpAddr> a = parseAddrFromProc(c.text);
    EXPECT_EQ(a ? a->String() : "", c.want) << c.text;
  }
}

TEST(GetSocketsData, SkipsBlankAndZeroLinesAndWarnsOfShortOnes) {
  ProcTree tree;
  std::string table = std::string(tests::kTableHeader) + TableLine("0100007F:0CEA", "0A", 11) + "\n" + "0\n" +
                      "0 0\n" + "a b c d e\n" + TableLine("00000000:0050", "01", 12) + "   9: 1 2 3 4 5 6 7 8 9 10";
  const std::string path = tree.Write(7, "net/tcp", table);
  tests::LogCapture logs(log::kDebug, true);
  std::vector<SocketRow> rows = getSocketsData(path);
  ASSERT_EQ(rows.size(), 2u);  // the last line has no newline
  EXPECT_EQ(rows[0][kLocalAddressField], "0100007F:0CEA");
  EXPECT_EQ(rows[1][kInodeField], "12");
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"[WARN] Error parsing " + path +
                                                   " line 5 [\"a b c d e\\n\"]->[a b c d e] with header [" +
                                                   base::Quote(tests::kTableHeader) + "]: <nil>"});

  // A missing file gives no rows and a message at debug level only.
  logs.Clear();
  EXPECT_TRUE(getSocketsData(tree.root() + "/none").empty());
  EXPECT_EQ(logs.Count("[DEBUG] Warning: unable to open " + tree.root() + "/none :"), 1u);
}

TEST(GetListenSockets, ReportsOnlyListenersTheProcessHolds) {
  ProcTree tree;
  tree.Listen(5, 100, "0100007F:0CEA");                                          // descriptor 3
  tree.Row(5, "tcp", TableLine("0100007F:0CEB", "0A", 200));                     // nobody's descriptor
  tree.Row(5, "tcp", TableLine("0100007F:D431", "01", 300));                     // connected, not listening
  tree.Fd(5, 4, "socket:[300]");
  tree.Fd(5, 5, "/dev/null");
  // The number equals the listener's inode, but the link is a pipe; matching on the digits alone
  // would report socket 100 twice.
  tree.Fd(5, 6, "pipe:[100]");
  tree.Row(5, "tcp6", TableLine("00000000000000000000000001000000:0CEA", "0A", 400));
  tree.Fd(5, 10, "socket:[400]");  // "10" lists before "3"
  std::vector<SocketRow> rows = getListenSockets(5, tree.root());
  ASSERT_EQ(rows.size(), 2u);
  // Results follow the text order of the descriptors, so the socket on descriptor 10 precedes the
  // one on 3.
  EXPECT_EQ(rows[0][kInodeField], "400");
  EXPECT_EQ(rows[1][kInodeField], "100");
  EXPECT_EQ(getOpenFiles(5, tree.root()),
            (std::vector<std::string>{"socket:[400]", "socket:[100]", "socket:[300]", "/dev/null", "pipe:[100]"}));

  tests::LogCapture logs(log::kWarn, true);
  // Process 6 has no tables, so getListenSockets returns before it lists descriptors and no
  // warning appears. The direct call to getOpenFiles below logs it once.
  EXPECT_TRUE(getListenSockets(6, tree.root()).empty());
  EXPECT_EQ(logs.Count("[WARN] Error opening  " + tree.root() + "/6/fd/ :"), 0u);  // no table: no listing
  EXPECT_TRUE(getOpenFiles(6, tree.root()).empty());
  EXPECT_EQ(logs.Count("[WARN] Error opening  " + tree.root() + "/6/fd/ :"), 1u);
}

// A table that changed between two page reads lists a socket twice: still
// one listener. Two addresses under one inode stay ambiguous and are left out.
TEST(GetListenSockets, ARowListedTwiceIsOneListener) {
  ProcTree tree;
  tree.Listen(5, 100, "0100007F:0CEA");
  tree.Row(5, "tcp", TableLine("0100007F:0CEA", "0A", 100));
  tree.Listen(5, 200, "0100007F:0CEB");
  // Inode 200 now has two addresses, 0CEB and 0CEC, so neither is reported and only inode 100
  // remains.
  tree.Row(5, "tcp", TableLine("0100007F:0CEC", "0A", 200));
  std::vector<SocketRow> rows = getListenSockets(5, tree.root());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][kLocalAddressField], "0100007F:0CEA");
}

TEST(SelectSockets, MatchesEveryCriterion) {
  std::vector<SocketRow> rows = {{"0:", "a", "b", "0A", "", "", "", "", "", "1"},
                                 {"1:", "a", "b", "01", "", "", "", "", "", "1"},
                                 {"2:", "a", "b", "0A", "", "", "", "", "", "2"}};
  EXPECT_EQ(SelectSockets(rows, {{3, "0A"}, {9, "2"}}).size(), 1u);
  EXPECT_EQ(SelectSockets(rows, {{3, "0A"}}).size(), 2u);
  EXPECT_TRUE(SelectSockets({}, {{3, "0A"}}).empty());
  // The rows have ten fields, 0 to 9, so index 10 is the first one outside. With no rows, as in
  // the line above, the index is never checked.
  EXPECT_THROW(SelectSockets(rows, {{10, "x"}}), base::InternalFailure);
}

TEST(ParseIOstats, ReadsTheCountersOrFails) {
  base::Result<ioStats> s = parseIOstats(
      "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\ncancelled_write_bytes: 7\n");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->Rchar, 1u);
  EXPECT_EQ(s->Syscw, 4u);
  EXPECT_EQ(s->CancelledWriteBytes, 7u);
  // The first line holds the largest 64-bit value behind leading blanks. The other three are
  // skipped: no separator, no key, no value.
  base::Result<ioStats> partial = parseIOstats("  wchar: 18446744073709551615\nnoise\n: 4\nrchar: \n");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->Wchar, 18446744073709551615u);
  EXPECT_EQ(partial->Rchar, 0u);

  EXPECT_EQ(parseIOstats("rchar 1\nwchar=2\n").error().text(), "failed to parse any IO counters");
  // One malformed value discards the counters already read; no partial result comes back.
  EXPECT_FALSE(parseIOstats("rchar: 1\nwchar: 2x\n").ok());
  EXPECT_FALSE(parseIOstats("rchar: -1\n").ok());

  ProcTree tree;
  tree.Write(3, "io", "rchar: 10\nwchar: 20\n");
  base::Result<ioStats> read = ReadIOStats(3, 512, tree.root());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Wchar, 20u);
  EXPECT_FALSE(ReadIOStats(4, 512, tree.root()).ok());
  // Reads the real /proc entry of the test process, the one case here that uses the default root.
  EXPECT_TRUE(ReadIOStats(::getpid(), 512).ok());
}

int OpenDir(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

TEST(GetDentCount, CountsEntriesBesidesTheDots) {
  tests::TempDir empty, three;
  for (const char* name : {"a", "b", "c"}) three.Write(name, "");
  // The empty directory still returns the two dot entries, so a want of 0 shows that they are
  // taken off.
  for (auto [dir, want] : {std::pair{&empty, 0u}, std::pair{&three, 3u}}) {
    int fd = OpenDir(dir->path());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(getDentCount(fd), want);
    ::close(fd);
  }
  // A descriptor that is not a directory, and one that is closed.
  int file = ::open(three.Join("a").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(getDentCount(file), 0u);
  ::close(file);
  // The number now refers to a closed descriptor: the system call fails and the count is 0, not an
  // error.
  EXPECT_EQ(getDentCount(file), 0u);
}

TEST(GetDentCount, ReadsDirectoriesLargerThanOneBuffer) {
  tests::TempDir dir;
  // 5000 names of 100 bytes take about 560 KB of records: three reads.
  for (int i = 0; i < 5000; ++i) dir.Write(std::to_string(i) + std::string(96, 'x'), "");
  int fd = OpenDir(dir.path());
  // An exact 5000 shows that the count carries over from one read to the next and that the dot
  // entries are subtracted just once.
  EXPECT_EQ(getDentCount(fd), 5000u);
  ::close(fd);
}

TEST(GetFileDescriptorCount, CountsEitherWay) {
  ProcTree tree;
  for (const char* fd : {"0", "1", "2", "7"}) tree.Write(9, std::string("fdinfo/") + fd, "pos: 0\n");
  const bool was = BulkCount();
  // Both ways of counting must agree on a recorded directory, on a missing one and on the live
  // process.
  for (bool bulk : {true, false}) {
    SetBulkCount(bulk);
    EXPECT_EQ(getFileDescriptorCount(9, tree.root()), 4u) << bulk;
    EXPECT_EQ(getFileDescriptorCount(10, tree.root()), 0u) << bulk;
    EXPECT_GE(getFileDescriptorCount(::getpid()), 3u) << bulk;
  }
  SetBulkCount(was);
}

}  // namespace
}  // namespace zq::agents::sys::ps
