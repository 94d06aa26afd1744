// The slow-log mode over a real server's own log: the local reader, the
// parser and the driver, to events and per-second samples.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agents/checkin/checkin.h"
#include "agents/proto/mysql/mysql.h"
#include "agents/zq-mysql-metrics/slowlog.h"
#include "base/text.h"
#include "base/time.h"
#include "core/ident/ident.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/mariadb/mariadb.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;

// A file that can't be opened reads as an empty string, so this can be polled before the server
// has created its log.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Derives the id from the digest of the text, so statements that differ only in their literals get
// the same one.
uint64_t QueryIdOf(std::string text) {
  auto d = proto::mysql::Digest(text);
  return core::ident::IDFromBytes(std::span(reinterpret_cast<const uint8_t*>(d.digest.data()), d.digest.size()));
}

// Lines of a file, as the local reader sends them.
std::vector<std::string> LinesOf(const std::string& path) {
  // Nothing receives until ReadSlowLogFile has returned, so the channel has to hold every batch of
  // the file.
  base::Chan<base::LineBatch> lines(1000);
  base::Error err = ReadSlowLogFile(path, lines);
  EXPECT_FALSE(err) << err.text();
  std::vector<std::string> out;
  while (auto b = lines.TryReceive()) out.insert(out.end(), b->begin(), b->end());
  return out;
}

// The parameter is the server's TZ; an empty one leaves its environment alone.
class LiveSlowLog : public ::testing::TestWithParam<std::string> {};

TEST_P(LiveSlowLog, TheServersOwnLogBecomesEventsAndSamples) {
  // With long_query_time=0 even the fastest statement is logged. The verbosity adds the query plan
  // and explain comment lines, so the parser meets them as the server writes them.
  tests::MariaDbOptions opts{.options = {"slow_query_log=ON", "slow_query_log_file=slow.log", "long_query_time=0",
                                         "log_slow_verbosity=query_plan,explain"}};
  if (!GetParam().empty()) opts.env = {"TZ=" + GetParam()};
  tests::MariaDb server(opts);
  const std::string path =
      SlowLogPath(server.QueryValue("SELECT @@GLOBAL.slow_query_log_file"), server.QueryValue("SELECT @@datadir"));

  server.Exec("CREATE DATABASE shop");
  server.Exec("CREATE TABLE shop.t (a INT PRIMARY KEY, b INT)");
  server.Exec("INSERT INTO shop.t VALUES (1, 10), (2, 20), (3, 30)");
  // Taken just before the selects, as the reference for their completion times.
  const base::WallTime before = base::DefaultClock().Now();
  // Only the literal differs, so the three selects share one query id.
  for (int i = 0; i < 3; ++i) server.Exec("SELECT b FROM shop.t WHERE a = " + std::to_string(i + 1));
  server.Exec("CREATE USER zq_live@localhost IDENTIFIED BY 'not-in-the-log'");
  // The last entry: once it shows, the ones above are in the file.
  server.Exec("SELECT 'zq-live-end'");
  ASSERT_TRUE(tests::Eventually([&] { return ReadFile(path).find("zq-live-end") != std::string::npos; }, 60s))
      << ReadFile(path);

  // The events, from the parser over the reader's lines.
  const std::vector<std::string> lines = LinesOf(path);
  std::vector<slowlog::parser::EventPtr> events;
  slowlog::parser::Parser parser([&](slowlog::parser::EventPtr e) { events.push_back(std::move(e)); });
  for (const auto& l : lines) parser.Line(l);
  parser.Close();
  const uint64_t selectId = QueryIdOf("SELECT b FROM shop.t WHERE a = 1");
  int selects = 0;
  bool sawCreateUser = false;
  std::string seen;
  for (const auto& e : events) {
    seen += base::Sprintf("%s db=%s user=%s rel=%d end=%s\n", e->Text(), e->Database(), e->User(),
                          static_cast<int>(e->TimestampReliability()), base::FormatRFC3339(e->CompletionTimestamp()));
    // Checked on every event, before the loop skips the ones that are not the selects.
    EXPECT_EQ(e->Text().find("not-in-the-log"), std::string_view::npos);
    // This has to come before the skip below, since CREATE USER has a different query id.
    if (e->Verb() == "create" && e->TextEmptyReason() == "sensitive-data") sawCreateUser = true;
    if (e->QueryID() != selectId) continue;
    ++selects;
    EXPECT_EQ(e->User(), "root");
    EXPECT_EQ(e->Origin(), "localhost");
    EXPECT_THAT(e->Text(), ::testing::StartsWith("SELECT b FROM shop.t WHERE a = "));
    // Whatever the server's zone, the entry's time is the statement's.
    EXPECT_LT(std::chrono::abs(e->CompletionTimestamp() - before), 10min) << seen;
  }
  // A failure prints every parsed event and the raw log, as the server's output can't be
  // reproduced from the test alone.
  EXPECT_EQ(selects, 3) << seen << "\n" << ReadFile(path);
  EXPECT_TRUE(sawCreateUser) << seen;

  // The samples, through the whole mode.
  checkin::ResetForTest();
  dbagent::SamplesQueue samples(1000);
  dbagent::SampleQueue querySamples(1000);
  // The monitor is started before the file is read, so it can take batches while the reader is
  // still sending them.
  base::Chan<base::LineBatch> feed(kSlowLogBatchesCapacity);
  auto monitor = startMonitoringSlowLog(feed, nullptr, samples, querySamples, nullptr,
                                        {.noTicker = true, .noFeature = true});
  // The error is only looked at after Close and Wait: a failed ASSERT returns from the test at
  // once and would leave the monitor without the end of its input.
  base::Error readErr = ReadSlowLogFile(path, feed);
  feed.Close();
  monitor->Wait();
  ASSERT_FALSE(readErr) << readErr.text();
  // The id is written as 16 hex digits with leading zeros, and the name must match the metric
  // exactly.
  const std::string metric = base::Sprintf("host.queries.q.%016x.tput", selectId);
  // The selects may fall into different seconds and so into different samples; only the sum over
  // all of them is known to be 3.
  double counted = 0;
  std::string names;
  while (auto s = samples.TryReceive()) {
    auto it = s->Points.find(metric);
    if (it != s->Points.end()) counted += it->second.Value;
    names += std::to_string(s->Timestamp) + ": " + std::to_string(s->Points.size()) + " points\n";
  }
  EXPECT_EQ(counted, 3) << metric << "\n" << names << seen;
}

// Tokyo is nine hours ahead of UTC, so local time read as UTC would be far outside the ten minutes
// allowed above. The names are given by hand because a test name can be neither empty nor contain
// the slash of "Asia/Tokyo".
INSTANTIATE_TEST_SUITE_P(Zones, LiveSlowLog, ::testing::Values("", "Asia/Tokyo"),
                         [](const auto& info) { return info.param.empty() ? std::string("Utc") : std::string("Tokyo"); });

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
