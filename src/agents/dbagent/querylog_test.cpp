#include "agents/dbagent/querylog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/dbagent/dbagent.h"
#include "base/time.h"
#include "config/config.h"
#include "tests/fakes/queryevent/queryevent.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/tempdir.h"

namespace zq::agents::dbagent {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CsvRecord, QuotesFieldsThatNeedIt) {
  struct Case {
    std::vector<std::string_view> fields;
    std::string want;
  };
  const Case cases[] = {
      {{"a", "b c", ""}, "a,b c,\n"},
      {{"x,y"}, "\"x,y\"\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{"one\ntwo", "cr\r"}, "\"one\ntwo\",\"cr\r\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvRecord(c.fields), c.want);
}

class QueryLogTest : public testing::Test {
 protected:
  void SetUp() override { ResetQueryLogForTest(); }
  void TearDown() override {
    queryLog.clear();
    ResetQueryLogForTest();
  }
  tests::TempDir dir;
  tests::LogCapture logs{log::kDebug, true};
};

TEST_F(QueryLogTest, CreatesAPrivateFileAndAppends) {
  queryLog = dir.Join("q.csv");
  logQuery(tests::FakeQueryEvent({.digest = "select ?", .queryId = 5, .text = "select 'a,b'"}));
  ResetQueryLogForTest();  // opened again: appends
  logQuery(tests::FakeQueryEvent({.digest = "select ?", .queryId = 6, .text = "select \"x\"\nfrom t"}));
  struct stat st {};
  ASSERT_EQ(::stat(queryLog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string epoch = base::FormatTime(base::WallTime{});
  EXPECT_EQ(Read(queryLog),
            epoch + ",5,select ?,\"select 'a,b'\"\n" + epoch + ",6,select ?,\"select \"\"x\"\"\nfrom t\"\n");
}

TEST_F(QueryLogTest, ASensitiveStatementIsLoggedWithoutItsText) {
  queryLog = dir.Join("q.csv");
  logQuery(tests::FakeQueryEvent({.digest = "change master to master_password = ?",
                                  .queryId = 7,
                                  .text = "CHANGE MASTER TO MASTER_PASSWORD='s3cret'",
                                  .verb = "change"}));
  EXPECT_EQ(Read(queryLog), base::FormatTime(base::WallTime{}) + ",7,change master to master_password = ?,\n");
}

TEST_F(QueryLogTest, RefusesWhatIsNotAPlainLocalFile) {
  const std::string target = dir.Write("target", "");
  const std::string link = dir.Join("link");
  std::filesystem::create_symlink(target, link);
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string subdir = dir.Join("sub");
  std::filesystem::create_directory(subdir);
  for (const std::string& path : {link, fifo, subdir}) {
    EXPECT_FALSE(QueryLog::Open(path).ok()) << path;
    queryLog = path;
    ResetQueryLogForTest();
    logs.Clear();
    logQuery(tests::FakeQueryEvent({.digest = "select ?", .queryId = 1, .text = "select 1"}));
    logQuery(tests::FakeQueryEvent({.digest = "select ?", .queryId = 2, .text = "select 2"}));
    EXPECT_EQ(logs.Count("[WARN] Couldn't open query-log"), 1u) << path << "\n" << logs.Text();
  }
  EXPECT_EQ(Read(target), "");
}

TEST_F(QueryLogTest, RefusesAPathFromTheServicesConfiguration) {
  config::Config& cfg = config::Global();
  if (cfg.Lookup("query-log") == nullptr) cfg.StringVar(&queryLog, "query-log", "", "query log");
  const std::string path = dir.Join("remote.csv");
  cfg.SetMultipleWithSource("api", {{"query-log", path}});
  ASSERT_EQ(queryLog, path);
  logQuery(tests::FakeQueryEvent({.digest = "select ?", .queryId = 1, .text = "select 1"}));
  logQuery(tests::FakeQueryEvent({.digest = "select ?", .queryId = 2, .text = "select 2"}));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(logs.Count("[WARN] Ignoring query-log from the service's configuration"), 1u);
  cfg.Init();  // forgets the sources
}

}  // namespace
}  // namespace zq::agents::dbagent
