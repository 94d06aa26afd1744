/*
 * Drives the poller against a recorded database that replays scripted answers and keeps the
 * statements and bounds it was sent. A test queues one answer for each pass, with the first going
 * to the starting pass that hands on no events, and then calls Poll with made-up tick times.
 * Results are read back from the queues, the check-in state and the poller's bounds. Windows()
 * shows which range each pass asked for, which is how the tests follow the window from one pass to
 * the next.
 */
#include "agents/zq-mysql-metrics/perfschemahistorylong/history_long.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "log/log.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics::perfschemahistorylong {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// scanRow goes by position and expects exactly 13 columns, so this list and the cells in Row must
// keep the same order.
const std::vector<std::string> kColumns = {"TIMER_START",   "TIMER_END", "TIMER_WAIT",    "LOCK_TIME",
                                           "SQL_TEXT",      "SCHEMA",    "MYSQL_ERRNO",   "WARNINGS",
                                           "ROWS_AFFECTED", "ROWS_SENT", "ROWS_EXAMINED", "NO_INDEX_USED",
                                           "NO_GOOD_INDEX_USED"};

// A statement that ended at timerEnd and took `wait` picoseconds.
std::vector<tests::Cell> Row(uint64_t timerEnd, std::string text, uint64_t wait = 2000000, std::string errNo = "0") {
  // The counters 2, 3, 4 and 5 differ so that swapped columns would show, and the two index flags
  // differ for the same reason. The lock time of 7000 picoseconds becomes 7 ns in the event.
  return {"1",   std::to_string(timerEnd), std::to_string(wait), "7000", text, "shop", errNo, "2", "3", "4", "5",
          "1",   "0"};
}

tests::Recorded Rows(std::vector<std::vector<tests::Cell>> rows) { return tests::Table(kColumns, std::move(rows)); }

const base::WallTime kTick = base::FromUnixNano(1703671200LL * 1000000000);

// The poller holds references to the queues and the clock, so it is declared after them and
// destroyed before them. It has no digest queue.
struct HistoryLong : ::testing::Test {
  std::shared_ptr<tests::RecordedDb> db = std::make_shared<tests::RecordedDb>();
  SamplesQueue samples{100};
  EventsQueue metrics{1000};
  EventsQueue stats{1000};
  std::shared_ptr<checkin::State> state = checkin::Start("getQueryMetricsHL");
  base::FakeClock clock;
  HistoryLongPoller poller{samples, metrics, &stats, db, nullptr, state, {.clock = &clock, .host = 9}};

  void AllowTruncate() { db->Answer(kTruncateStatement, tests::Table({}, {})); }
  void RefuseTruncate() {
    db->Fail(kTruncateStatement,
             tests::ServerError(1142, "42000", "DROP command denied to user 'zq'@'localhost' for table 'history_long'"));
  }
  // The bounds of every poll statement sent.
  std::vector<std::string> Windows() {
    // Statements and arguments are parallel lists. The filter drops the TRUNCATE entries, which
    // carry no bounds to read.
    std::vector<std::string> out;
    auto sent = db->Sent();
    auto args = db->SentArgs();
    for (size_t i = 0; i < sent.size(); ++i) {
      if (sent[i].find("TIMER_END BETWEEN") == std::string::npos) continue;
      // Both bounds go out as unsigned 64-bit numbers.
      auto bound = [](const platform::mysql::Arg& a) { return std::to_string(std::get<uint64_t>(a.value())); };
      out.push_back(bound(args[i][0]) + ".." + bound(args[i][1]));
    }
    return out;
  }
  std::vector<queryagent::query::EventRef> Drain(EventsQueue& q) {
    std::vector<queryagent::query::EventRef> out;
    while (auto e = q.TryReceive()) out.push_back(*e);
    return out;
  }
  // Empties the samples queue and keeps the newest sample's gauges by name. A second call without
  // a new pass in between gives an empty map, so tests that check several gauges hold on to the
  // result.
  std::map<std::string, double> LastSample() {
    std::map<std::string, double> out;
    std::optional<core::telemetry::Sample> last;
    while (auto s = samples.TryReceive()) last = std::move(s);
    if (last) {
      for (auto& [k, v] : last->Points) out[k] = v.Value;
    }
    return out;
  }
};

TEST_F(HistoryLong, FirstPassOnlyEmptiesTheTableAndLaterPassesHandEventsOn) {
  AllowTruncate();
  // The row ending at 500 belongs to the first pass and must not become an event; the one ending
  // at 900 must.
  db->AnswerInTurn(kPollStatement, {Rows({Row(500, "SELECT 1")}), Rows({Row(900, "SELECT * FROM t WHERE a = 5")})});
  poller.Poll(kTick);
  EXPECT_THAT(Drain(metrics), IsEmpty());
  EXPECT_EQ(samples.size(), 0u) << "no gauges in the first pass";
  EXPECT_EQ(db->Count(kTruncateStatement), 1);
  EXPECT_EQ(poller.Lower(), 0u);

  poller.Poll(kTick + 1s);
  auto events = Drain(metrics);
  ASSERT_EQ(events.size(), 1u);
  const auto& e = *events[0];
  EXPECT_EQ(e.Text(), "SELECT * FROM t WHERE a = 5");
  EXPECT_EQ(e.Digest(), "select * from t where a=?");
  EXPECT_EQ(e.Database(), "shop");
  // The default wait of 2000000 picoseconds divided by 1000.
  EXPECT_EQ(e.Duration(), 2000ns);
  EXPECT_EQ(e.LockTime(), 7ns);
  EXPECT_EQ(e.Timestamp(), kTick + 1s) << "the tick's time, not the statement's";
  EXPECT_EQ(e.Warnings(), 2u);
  EXPECT_EQ(e.AffectedRows(), 3u);
  EXPECT_EQ(e.SentRows(), 4u);
  EXPECT_EQ(e.ExaminedRows(), 5u);
  EXPECT_TRUE(e.NoIndexFlag());
  EXPECT_FALSE(e.BadIndexFlag());
  EXPECT_EQ(e.Error(), "");
  EXPECT_EQ(Drain(stats).size(), 1u);
  // The second pass starts at 0 again because the table was emptied and the lower bound was left
  // alone.
  EXPECT_THAT(Windows(), ElementsAre("0..18446744073709551615", "0..18446744073709551615"));
  EXPECT_EQ(poller.Lower(), 901u);
  auto g = LastSample();
  EXPECT_EQ(g["agents.zq_mysql_metrics.rds.row_count"], 1);
  EXPECT_EQ(g["agents.zq_mysql_metrics.rds.text_blank"], 0);
  // Looks for the gauge's presence and leaves its value open.
  EXPECT_EQ(g.count("agents.zq_mysql_metrics.rds.total_time_us"), 1u);
  EXPECT_EQ(state->Get(), "OK");
}

TEST_F(HistoryLong, WithoutTheRightToEmptyTheTableLaterPassesStartAboveItsNewestRow) {
  tests::LogCapture logs(log::kWarn);
  RefuseTruncate();
  db->AnswerInTurn(kPollStatement, {Rows({Row(500, "SELECT 1"), Row(700, "SELECT 2")}), Rows({})});
  poller.Poll(kTick);
  // The newest end is 700, so the next window starts one above it.
  EXPECT_EQ(poller.Lower(), 701u);
  // Counted before the second pass: that pass finds nothing, tries to empty the table again and
  // logs another refusal.
  EXPECT_EQ(logs.Count("TRUNCATE P_S.history_long failed:"), 1u) << logs.Text();
  poller.Poll(kTick + 1s);
  EXPECT_THAT(Windows(), ElementsAre("0..18446744073709551615", "701..18446744073709551615"));
}

TEST_F(HistoryLong, EventFlagsFromTheRow) {
  AllowTruncate();
  struct Case {
    std::string name, text;
    uint64_t wait;
    std::string errNo;
    bool slow, cut;
    std::string error;
  };
  const std::string select = "SELECT '";
  // The prefix has 8 bytes and the closing quote 1, so sized(1021) fills in 1012 letters to reach
  // exactly 1021 bytes.
  auto sized = [&](size_t n) { return select + std::string(n - select.size() - 1, 'x') + "'"; };
  // Waits are in picoseconds: 1000000000000 is 1 s and just slow, 999999000000 is 999.999 ms and
  // not. The lengths sit on both sides of the 1021 to 1024 range that counts as cut.
  std::vector<Case> cases = {
      {"1 s is slow", "SELECT 1", 1000000000000, "0", true, false, ""},
      {"999.999 ms is not", "SELECT 1", 999999000000, "0", false, false, ""},
      {"1020 bytes", sized(1020), 1, "0", false, false, ""},
      {"1021 bytes", sized(1021), 1, "0", false, true, ""},
      {"1024 bytes", sized(1024), 1, "0", false, true, ""},
      {"1025 bytes", sized(1025), 1, "0", false, false, ""},
      {"ends in ...", "SELECT a FROM t WHERE b IN (1, 2, ...", 1, "0", false, true, ""},
      {"an error number", "SELECT nope", 1, "1054", false, false, "1054"},
  };
  std::vector<std::vector<tests::Cell>> rows;
  // Rows keep the order of the cases, so event i belongs to case i in the checks below.
  for (size_t i = 0; i < cases.size(); ++i) rows.push_back(Row(100 + i, cases[i].text, cases[i].wait, cases[i].errNo));
  // The first pass gets an empty table, because rows given to it would not come out as events.
  db->AnswerInTurn(kPollStatement, {Rows({}), Rows(rows)});
  poller.Poll(kTick);
  poller.Poll(kTick + 1s);
  auto events = Drain(metrics);
  ASSERT_EQ(events.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(events[i]->SlowQueryFlag(), cases[i].slow) << cases[i].name;
    EXPECT_EQ(events[i]->DigestIsTruncated(), cases[i].cut) << cases[i].name;
    EXPECT_EQ(events[i]->Error(), cases[i].error) << cases[i].name;
  }
  // The statements of 1021 and 1024 bytes and the one ending in "..." are the three.
  EXPECT_EQ(LastSample()["agents.zq_mysql_metrics.rds.text_truncated"], 3);
}

TEST_F(HistoryLong, BlankAndSensitiveStatements) {
  AllowTruncate();
  // The comment leaves nothing to digest, so it is counted as blank and gives no event; the other
  // two rows do.
  db->AnswerInTurn(kPollStatement, {Rows({}), Rows({Row(10, "/* only a comment */"),
                                                    Row(11, "CREATE USER 'u'@'%' IDENTIFIED BY 'secret'"),
                                                    Row(12, "SELECT 1")})});
  poller.Poll(kTick);
  poller.Poll(kTick + 1s);
  auto events = Drain(metrics);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0]->TextIsEmpty());
  EXPECT_EQ(events[0]->TextEmptyReason(), "sensitive-data");
  // The digest is still handed on for a sensitive statement, so it must not hold the password
  // either.
  EXPECT_EQ(events[0]->Digest().find("secret"), std::string_view::npos);
  EXPECT_EQ(events[1]->Text(), "SELECT 1");
  auto g = LastSample();
  EXPECT_EQ(g["agents.zq_mysql_metrics.rds.text_blank"], 1);
  // Blank rows count as rows too: three were read although two events came out.
  EXPECT_EQ(g["agents.zq_mysql_metrics.rds.row_count"], 3);
}

// Traces the refused case: the end at 50 gives L = 51, then 80 gives 81. The empty third pass sets
// the window to 0..80, the end at 30 makes it 31..80, and the empty fifth pass reopens it at 81.
TEST_F(HistoryLong, ATimerRestartEmptiesTheTableOrReadsBelowTheOldBoundFirst) {
  struct Case {
    std::string name;
    bool truncates;
    std::vector<std::string> windows;
    std::string gauge;
    uint64_t lower, upper;
  };
  // Passes: first (rows to 50), rows to 80 (L = 81), none (restart), rows
  // to 30, none (catch-up used up when it is bounded).
  std::vector<Case> cases = {
      {"emptying works", true, {"0..18446744073709551615", "0..18446744073709551615", "81..18446744073709551615",
                                "0..18446744073709551615", "31..18446744073709551615"},
       "agents.zq_mysql_metrics.rds.wrap_eof", 31, kOpen},
      {"emptying refused", false, {"0..18446744073709551615", "51..18446744073709551615", "81..18446744073709551615",
                                   "0..80", "31..80"},
       "agents.zq_mysql_metrics.rds.wrap_mid", 81, kOpen},
  };
  for (const auto& c : cases) {
    // Clears the recorded statements, so Windows() below shows this case alone.
    db->Reset();
    c.truncates ? AllowTruncate() : RefuseTruncate();
    db->AnswerInTurn(kPollStatement,
                     {Rows({Row(50, "SELECT 1")}), Rows({Row(80, "SELECT 1")}), Rows({}), Rows({Row(30, "SELECT 1")}),
                      Rows({})});
    // A fresh poller, since the fixture's one would carry its bounds and pass count from case to
    // case.
    HistoryLongPoller p{samples, metrics, &stats, db, nullptr, state, {.clock = &clock, .host = 9}};
    std::map<std::string, double> third;
    for (int i = 0; i < 5; ++i) {
      p.Poll(kTick + std::chrono::seconds(i));
      // The gauges of the third pass must be picked up now; the call after the loop would return
      // those of the fifth.
      if (i == 2) third = LastSample();
    }
    EXPECT_THAT(Windows(), testing::ElementsAreArray(c.windows)) << c.name;
    EXPECT_EQ(third["agents.zq_mysql_metrics.rds.wrap_eof"], 1) << c.name;
    EXPECT_EQ(LastSample()[c.gauge], 1) << c.name;
    // Where emptying works, the empty fifth pass counts as another restart, so the lower bound
    // goes from 31 back to 0.
    EXPECT_EQ(p.Lower(), c.truncates ? 0u : c.lower) << c.name;
    EXPECT_EQ(p.Upper(), c.upper) << c.name;
  }
}

TEST_F(HistoryLong, FailuresKeepTheWindowAndReportQueryFailed) {
  tests::LogCapture logs(log::kWarn);
  AllowTruncate();
  // One answer for each pass: a good first one, a refused query, a result that breaks off after
  // its row, and a result whose first row has "x" as TIMER_END.
  db->AnswerInTurn(kPollStatement,
                   {Rows({Row(40, "SELECT 1")}), tests::Failure(tests::ServerError(1317, "70100", "interrupted")),
                    tests::Table(kColumns, {Row(60, "SELECT 2")}, base::Error("connection lost")),
                    Rows({{"1", "x", "1", "1", "SELECT 3", "", "0", "0", "0", "0", "0", "0", "0"},
                          Row(70, "SELECT 4")})});
  poller.Poll(kTick);
  poller.Poll(kTick + 1s);
  EXPECT_EQ(LastSample()["agents.zq_mysql_metrics.rds.query_failed"], 1);
  EXPECT_EQ(state->Get(), "Error");
  poller.Poll(kTick + 2s);
  EXPECT_EQ(LastSample()["agents.zq_mysql_metrics.rds.query_failed"], 1);
  // The row ending at 60 was sent while reading, before the broken connection was noticed.
  EXPECT_EQ(Drain(metrics).size(), 1u) << "handed on before the failure";
  poller.Poll(kTick + 3s);
  EXPECT_EQ(Drain(metrics).size(), 1u);
  EXPECT_EQ(LastSample()["agents.zq_mysql_metrics.rds.row_parse_failed"], 1);
  // One unreadable row is enough for Error, although the row beside it was handed on.
  EXPECT_EQ(state->Get(), "Error");
  // Neither failed pass moved the bounds, so all four passes ask for the same range.
  EXPECT_THAT(Windows(), ElementsAre("0..18446744073709551615", "0..18446744073709551615", "0..18446744073709551615",
                                     "0..18446744073709551615"));
  // Comes from the readable row that ended at 70.
  EXPECT_EQ(poller.Lower(), 71u);
  EXPECT_EQ(logs.Count("GetQueryMetrics query failed:"), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("GetQueryMetrics fetch failed: connection lost"), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("GetQueryMetrics parse failed:"), 1u) << logs.Text();
}

// The stats queue has room for one event: the first fills it and the next two are dropped there,
// while the metrics queue gets all three. A waiting send on the stats side would hang this test,
// as nothing drains that queue during the pass.
TEST_F(HistoryLong, AFullStatsQueueDoesNotHoldBackTheMetrics) {
  AllowTruncate();
  EventsQueue small(1);
  HistoryLongPoller p{samples, metrics, &small, db, nullptr, state, {.clock = &clock, .host = 9}};
  db->AnswerInTurn(kPollStatement, {Rows({}), Rows({Row(1, "SELECT 1"), Row(2, "SELECT 2"), Row(3, "SELECT 3")})});
  p.Poll(kTick);
  p.Poll(kTick + 1s);
  EXPECT_EQ(Drain(metrics).size(), 3u);
  EXPECT_EQ(small.size(), 1u);
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::perfschemahistorylong
