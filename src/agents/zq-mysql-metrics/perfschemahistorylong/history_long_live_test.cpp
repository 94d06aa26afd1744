// The statement-history poller on a real server, as root (who may empty the
// table) and as a user who may only read it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/checkin/checkin.h"
#include "agents/zq-mysql-metrics/perfschemahistorylong/history_long.h"
#include "log/log.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/mariadb/mariadb.h"

namespace zq::agents::zq_mysql_metrics::perfschemahistorylong {
namespace {

using namespace std::chrono_literals;


std::shared_ptr<util::Db> DbFor(const platform::mysql::ConnectionRecord& record) {
  auto pool = platform::mysql::Pool::Open(record);
  EXPECT_TRUE(pool.ok()) << pool.error().text();
  return util::PoolDb(std::move(pool).value());
}

// root selects the connection and the expected outcome of the first TRUNCATE; name also goes into
// markers and user names.
struct Case {
  std::string name;
  bool root;
};

// Both cases run against one server, started once for the suite. What one case leaves in the
// history can therefore be seen by the other, which is why markers and created users carry the
// case name.
class LiveHistoryLong : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<tests::MariaDb>(tests::MariaDbOptions{
        .options = tests::PerfSchemaWithHistoryOptions()});
  }
  static void TearDownTestSuite() { server_.reset(); }
  static inline std::unique_ptr<tests::MariaDb> server_;
};

TEST_P(LiveHistoryLong, StatementsOfTheServerBecomeEvents) {
  tests::MariaDb& server = *server_;
  std::shared_ptr<util::Db> db;
  if (GetParam().root) {
    db = DbFor(server.RootRecord());
  } else {
    server.Exec("CREATE USER IF NOT EXISTS zq_hl@'%' IDENTIFIED BY 'p'");
    // SELECT is enough for the poll statement, but TRUNCATE needs DROP, so this user takes the
    // fallback path.
    server.Exec("GRANT SELECT ON performance_schema.* TO zq_hl@'%'");
    db = DbFor(server.TcpRecord("zq_hl", "p"));
  }
  tests::LogCapture logs(log::kWarn);
  SamplesQueue samples(10000);
  EventsQueue metrics(100000), stats(100000);
  // No digest queue is passed, so this test covers events and the window, not digest registration.
  HistoryLongPoller poller(samples, metrics, &stats, db, nullptr, checkin::Start("getQueryMetricsHL"), {.host = 1});

  server.Exec("SELECT 'zq-before-" + GetParam().name + "'");
  // The server may answer before it has written the statement's history
  // row: the first pass must find it there. (The look-up's own text does
  // not hold the marker.)
  ASSERT_TRUE(tests::Eventually([&] {
    return server.QueryValue("SELECT COUNT(*) FROM performance_schema.events_statements_history_long WHERE SQL_TEXT "
                             "LIKE CONCAT('%zq-be', 'fore-" + GetParam().name + "%')") != "0";
  }));
  poller.Poll(base::DefaultClock().Now());
  EXPECT_EQ(poller.Passes(), 1u) << logs.Text();
  if (GetParam().root) {
    EXPECT_EQ(poller.Lower(), 0u) << "emptied";
    EXPECT_EQ(logs.Count("TRUNCATE P_S.history_long failed:"), 0u) << logs.Text();
  } else {
    // With TRUNCATE refused, the lower bound becomes the newest TIMER_END plus one.
    EXPECT_GT(poller.Lower(), 0u) << "above the newest row";
    EXPECT_EQ(logs.Count("TRUNCATE P_S.history_long failed:"), 1u) << logs.Text();
    // 1142 is the server's error number for a command denied on a table.
    EXPECT_EQ(logs.Count("1142"), 1u) << logs.Text();
  }

  const std::string marker = "zq-after-" + GetParam().name;
  server.Exec("SELECT '" + marker + "', 1 FROM DUAL");
  // The password starts with "pw-" so that the loop at the end can search the event texts for a
  // leak.
  server.Exec("CREATE USER zq_secret_" + GetParam().name + "@localhost IDENTIFIED BY 'pw-" + GetParam().name + "'");
  std::vector<queryagent::query::EventRef> seen;
  std::string texts;
  // Looks through all events gathered so far, since the two statements may arrive in different
  // passes.
  auto sawBoth = [&] {
    bool marked = false, sensitive = false;
    for (const auto& e : seen) {
      marked = marked || e->Text().find(marker) != std::string_view::npos;
      sensitive = sensitive || (e->Verb() == "create" && e->TextEmptyReason() == "sensitive-data");
    }
    return marked && sensitive;
  };
  // Polls again and again because a history row can show up after its statement was answered. Each
  // round drains the metrics queue into seen, and texts is kept for the failure message.
  ASSERT_TRUE(tests::Eventually(
      [&] {
        poller.Poll(base::DefaultClock().Now());
        while (auto e = metrics.TryReceive()) {
          texts += std::string((*e)->Text()) + "\n";
          seen.push_back(*e);
        }
        return sawBoth();
      },
      60s))
      << texts << logs.Text();
  // Checks the whole run: neither the statement from before the first pass nor the password may
  // appear in an event's text.
  for (const auto& e : seen) {
    EXPECT_EQ(e->Text().find("zq-before-"), std::string_view::npos) << "from before the first pass";
    EXPECT_EQ(e->Text().find("pw-"), std::string_view::npos) << e->Text();
  }
  // The pass that completed sawBoth must have brought a row, so it ended by setting the lower
  // bound above that row's end.
  EXPECT_GT(poller.Lower(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Users, LiveHistoryLong, ::testing::Values(Case{"root", true}, Case{"reader", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::perfschemahistorylong
