/*
 * Checks the InnoDB status parser and its collector without a server. The first part feeds
 * recorded and hand-built monitor texts to scanLine and parseShowEngineInnodbStatus and compares
 * the figures, events and foreign-key fields they return. The second part runs getInnodbStatus on
 * the test's own thread over a prepared, closed channel of ticks, with scripted database answers
 * and a fake clock, then reads the sample and event queues, the check-in status and the log.
 * Parsing remembers what it has seen, so parser cases clear their own memory where a repeat would
 * matter, and collector cases call reset() before setting the window and answers.
 */
#include "agents/zq-mysql-metrics/innodb_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agents/dbstatus/dbstatus.h"
#include "agents/metricagent/options.h"
#include "agents/proto/mysql/mysql.h"
#include "agents/zq-mysql-metrics/collector_test_util.h"
#include "agents/zq-mysql-metrics/privileges.h"
#include "base/text.h"
#include "core/ident/ident.h"
#include "core/ts/ts.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tests::RecordedDb;
using tests::Table;
constexpr auto kMySQL = innodbFlavour::kMySQL;
constexpr auto kMariaDB = innodbFlavour::kMariaDB;

std::string recorded(const std::string& name) {
  std::ifstream in(std::string(ZQ_INNODB_TESTDATA) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  // A file that cannot be opened also yields an empty string. The check names it here, before the
  // parser turns it into a bare "EOF" error.
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// A monitor text around the given sections ("TITLE", body lines).
std::string monitor(const std::vector<std::pair<std::string, std::string>>& sections) {
  // The opening rule has 37 equals signs, and the parser refuses the text with 36, as FrameErrors
  // shows. The fixed head and tail let a test give section bodies alone.
  std::string t = "=====================================\n2024-03-01 10:00:00 0x7f INNODB MONITOR OUTPUT\n"
                  "=====================================\nPer second averages calculated from the last 5 seconds\n";
  for (const auto& [title, body] : sections) {
    // The dashes are as long as the title, so {"LOG", "x"} becomes the lines "---", "LOG", "---"
    // and "x".
    const std::string rule(title.size(), '-');
    t += rule + "\n" + title + "\n" + rule + "\n" + body + "\n";
  }
  return t + "----------------------------\nEND OF INNODB MONITOR OUTPUT\n============================\n";
}

// The query ID the digester gives a statement.
uint64_t queryId(std::string statement) {
  core::digest::DigestResult d = proto::mysql::Digest(statement);
  return core::ident::IDFromString(d.digest);
}

// The parses of one test share `memory`, so a second parse knows the deadlocks and warnings of the
// first. Tests that want a fresh start assign an empty memory in between.
class InnodbParseTest : public ::testing::Test {
 protected:
  innodbParse parse(const std::string& text, innodbFlavour flavour = kMySQL, bool firstRun = false) {
    // The fixed time of 1000 reappears as the Start of the events. Sleep times and memory are
    // passed by pointer, so a test can change them between parses.
    return parseShowEngineInnodbStatus(
        {.flavour = flavour, .firstRun = firstRun, .now = 1000, .sleep = &sleep, .memory = &memory}, text);
  }
  // Only the section's figures, or the parse's error text.
  std::map<std::string, double> figures(const std::string& title, const std::string& body,
                                        innodbFlavour flavour = kMySQL) {
    innodbParse p = parse(monitor({{title, body}}), flavour);
    // Folding the error into a key lets one map comparison cover success and failure alike.
    // Figures read before the failure are dropped here; tests that want them call parse()
    // directly.
    if (p.err) return {{"error: " + p.err.text(), 0}};
    return p.figures;
  }
  std::map<uint64_t, int64_t> sleeps;
  // A connection that is not listed counts as awake, with a sleep of 0.
  threadSleepReader sleep = [this](uint64_t id) {
    auto it = sleeps.find(id);
    return it == sleeps.end() ? int64_t{0} : it->second;
  };
  innodbMemory memory;
};

// `n` counts the conversions made and `complete` tells whether the whole pattern matched, so a
// partial match keeps its values: one number against "%d %d" gives n = 1 and incomplete. Text
// after the end of the pattern is ignored. A blank in the pattern accepts a run of blanks but
// needs at least one, so "Pendingwrites" fails.
TEST(InnodbScanLine, ReadsLikeScanf) {
  struct Case {
    std::string line, pattern;
    int n;
    bool complete;
    std::vector<double> values;
  } cases[] = {
      {"Pending reads      7", "Pending reads %d", 1, true, {7}},
      {"Pending reads -3", "Pending reads %d", 1, true, {-3}},
      {"Pending reads x", "Pending reads %d", 0, false, {}},
      {"Log sequence number 4294967296", "Log sequence number %d %d", 1, false, {4294967296}},
      {"Log sequence number 0 123", "Log sequence number %d %d", 2, true, {0, 123}},
      {"---TRANSACTION 1a2F, ACTIVE 3 sec", "---TRANSACTION %x", 1, true, {0x1a2f}},
      {"ACTIVE 0.5", "ACTIVE %f", 1, true, {0.5}},
      {"0 pending log flushes, 2 pending chkp writes", "%d pending log %s %d pending chkp writes", 3, true, {0, 0, 2}},
      {"ibuf aio reads: -1, log", "ibuf aio reads: %u, log", 0, false, {}},
      {"x 18446744073709551615", "x %u", 1, true, {0}},
      {"x 18446744073709551616", "x %u", 0, false, {}},
      {"x 9223372036854775808", "x %d", 0, false, {}},
      {"Pending writes: LRU", "Pending writes:", 0, true, {}},
      {"x 9223372036854775808", "x %u", 1, true, {0}},
      {"Pendingwrites", "Pending writes", 0, false, {}},
  };
  for (const auto& c : cases) {
    // Zeroed because a conversion can succeed with 0 in its slot: %s counts as one and takes a
    // place between the numbers, so "0 pending log flushes, 2 pending chkp writes" gives 0, 0, 2.
    double v[4] = {0, 0, 0, 0};
    // The 64-bit limits differ by conversion. For %d, 9223372036854775808 (2^63) is a failure. For
    // %u it matches but reads as 0, as does 18446744073709551615; one more than that fails, and so
    // does a minus sign.
    scanned r = scanLine(c.line, c.pattern, v);
    EXPECT_EQ(r.n, c.n) << c.line;
    EXPECT_EQ(r.complete, c.complete) << c.line;
    for (size_t i = 0; i < c.values.size() && static_cast<int>(i) < r.n; ++i) EXPECT_EQ(v[i], c.values[i]) << c.line;
  }
}

// Each file lists only the figures worth pinning, and others may be present. The derived ones can
// be checked by hand: for 5.6 the checkpoint distance is 1626000 - 1620000 = 6000 and trx.count is
// 1 not started + 2 active = 3.
TEST_F(InnodbParseTest, RecordedTextsGiveTheirFigures) {
  const uint64_t update2 = queryId("UPDATE accounts SET balance = balance - 10 WHERE id = 2");
  struct Case {
    std::string file;
    innodbFlavour flavour;
    std::map<std::string, double> want;
    size_t events;
  } cases[] = {
      {"mysql-5.6.txt",
       kMySQL,
       {{"pending_reads", 1}, {"pending_lru_writes", 2}, {"pending_flushlist_writes", 3},
        {"pending_singlepage_writes", 4}, {"pending_normal_aio_reads", 0}, {"pending_normal_aio_writes", 2},
        {"pending_ibuf_aio_reads", 0}, {"pending_log_io", 1}, {"pending_sync_io", 0}, {"pending_log_flushes", 1},
        {"pending_pool_flushes", 3}, {"log_sequence", 1626000}, {"last_checkpoint", 1620000},
        {"checkpoint_distance_bytes", 6000}, {"pending_log_writes", 0}, {"pending_checkpoint_writes", 0},
        {"processing_queries", 2}, {"queued_queries", 1}, {"open_views", 3}, {"trx.state.notstarted.count", 1},
        {"trx.state.active.count", 2}, {"trx.state.active.time_us", 7e6}, {"trx.state.active.idle.count", 1},
        {"trx.state.active.idle.time_us", 5e6}, {"trx.count", 3}, {"trx.lock.count", 1},
        {"trx.lock.time_us", 3e6}},
       1},
      {"mysql-5.7.txt",
       kMySQL,
       {{"pending_normal_aio_reads", 0}, {"pending_log_io", 0}, {"log_sequence", 2600000},
        {"checkpoint_distance_bytes", 10}, {"trx.state.notstarted.count", 2}, {"trx.state.prepared.count", 1},
        {"trx.state.prepared.time_us", 12e6}, {"trx.state.committed.count", 1}, {"trx.count", 4},
        {"open_views", 0}},
       0},
      {"mysql-8.0.txt",
       kMySQL,
       {{"log_sequence", 19000000}, {"last_checkpoint", 18990000}, {"trx.state.active.count", 1},
        {"trx.state.active.idle.count", 0}, {"trx.count", 2}, {"pending_singlepage_writes", 0}},
       1},
      {"mariadb-10.11.txt",
       kMariaDB,
       {{"pending_pool_flushes", 0}, {"pending_log_flushes", 0}, {"log_sequence", 53831},
        {"checkpoint_distance_bytes", 53831 - 44404}, {"trx.state.active.count", 3}, {"trx.lock.count", 1},
        {"trx.lock.time_us", 4004918}, {"trx.state.active.idle.count", 0}, {"open_views", 0}},
       1},
  };
  // Connection 10 has slept 5 s, which is where the 5e6 idle microseconds expected of the 5.6 text
  // come from.
  sleeps = {{10, 5}};
  for (const auto& c : cases) {
    // Without a fresh memory, what an earlier file left behind could decide whether this one's
    // deadlock counts as new.
    memory = {};
    innodbParse p = parse(recorded(c.file), c.flavour);
    ASSERT_FALSE(p.err) << c.file << ": " << p.err.text();
    for (const auto& [k, v] : c.want) {
      ASSERT_TRUE(p.figures.count(k)) << c.file << " " << k;
      EXPECT_DOUBLE_EQ(p.figures[k], v) << c.file << " " << k;
    }
    EXPECT_EQ(p.events.size(), c.events) << c.file;
  }
  // 5.6: the victim is transaction 2, whose statement adds 10 to id 1.
  memory = {};
  // Parsed again with cleared memory, since the loop above has already reported this deadlock and
  // a repeat would give no event.
  innodbParse p = parse(recorded("mysql-5.6.txt"));
  ASSERT_EQ(p.events.size(), 1u);
  // The two updates differ in their operator, + against -, so victim and other can be told apart
  // by their digests.
  const uint64_t update1 = queryId("UPDATE accounts SET balance = balance + 10 WHERE id = 1");
  EXPECT_EQ(p.events[0].Type, "MySQL deadlock");
  EXPECT_EQ(p.events[0].Level, "warn");
  EXPECT_EQ(p.events[0].Start, 1000u);
  EXPECT_EQ(p.events[0].Digest, update1);
  EXPECT_EQ(p.events[0].Metric, base::Sprintf("host.queries.q.%016x.time_us", update1));
  EXPECT_EQ(p.events[0].Message,
            base::Sprintf("Query %016x was killed due to a deadlock with query %016x", update1, update2));
  EXPECT_EQ(p.fkMessage, "Foreign key constraint fails for table `shop`.`orders`");
  EXPECT_EQ(p.fkStatement, "INSERT INTO orders (id, customer_id) VALUES (7, 99)");
  EXPECT_TRUE(p.fkFlag);
  // The text is kept beyond the message, down to the row data. The collector sends it along as the
  // event's meta.
  EXPECT_THAT(p.fkText, HasSubstr("\nDATA TUPLE: 2 fields;\n"));
  // MariaDB's text does not pass for MySQL's.
  memory = {};
  tests::LogCapture logs(-1, true);
  // The flavour has to be right: the same text that parses as MariaDB above is refused as MySQL.
  EXPECT_EQ(parse(recorded("mariadb-10.11.txt"), kMySQL).err.text(), kInnodbParseErrorText);
}

// A bad frame is rejected as a whole, unlike a bad section, which keeps the figures of the
// sections before it. A text that stops too early gives "EOF"; a wrong first line gives the
// general parse error.
TEST_F(InnodbParseTest, FrameErrors) {
  tests::LogCapture logs(-1, true);
  const std::string good = monitor({{"ROW OPERATIONS", "0 read views open inside InnoDB"}});
  // Cuts just before the closing title, so the sections are complete but the end of the monitor is
  // missing.
  std::string cut = good.substr(0, good.find("END OF"));
  std::string eq36 = good;
  // Takes one equals sign off the first line, leaving 36.
  eq36.erase(0, 1);
  struct Case {
    std::string name, text, err;
  } cases[] = {
      {"five lines", "=====================================\nX INNODB MONITOR OUTPUT\n"
                     "=====================================\n----------------------------\n"
                     "END OF INNODB MONITOR OUTPUT\n",
       "EOF"},
      {"cut off", cut, "EOF"},
      {"36 =", eq36, std::string(kInnodbParseErrorText)},
      {"empty", "", "EOF"},
      {"good", good, ""},
  };
  for (const auto& c : cases) {
    innodbParse p = parse(c.text);
    EXPECT_EQ(p.err.text(), c.err) << c.name;
    if (p.err) {
      EXPECT_TRUE(p.figures.empty()) << c.name;
    }
  }
}

// The maps are compared whole, so a figure that should be absent fails the case too. Optional
// parts differ here: a missing single page or aio count is reported as 0, while row operations
// give no key for a line that is not there.
TEST_F(InnodbParseTest, SectionFigures) {
  using F = std::map<std::string, double>;
  // MySQL's LOG section needs the line with the log i/o's; without it the section fails after its
  // other figures were read. MariaDB's has no such need.
  const std::string logTail = "\n0 pending log writes, 0 pending chkp writes\n5 log i/o's done, 0.00 log i/o's/second";
  // FILE I/O is incomplete without a line of pending flushes and ends in "EOF". MySQL expects the
  // two counts shown here; MariaDB gives one number, which becomes pending_pool_flushes while
  // pending_log_flushes stays 0.
  const std::string fsync = "\nPending flushes (fsync) log: 0; buffer pool: 0";
  struct Case {
    std::string name, title, body;
    // Holds either the section's figures or the single "error: ..." key that figures() makes of a
    // failed parse.
    F want;
    innodbFlavour flavour = kMySQL;
  } cases[] = {
      {"aio counts before brackets", "FILE I/O",
       "Pending normal aio reads: 3 [1, 2] , aio writes: 4 [4, 0] ,\n ibuf aio reads: 1, log i/o's: 2, sync i/o's: 3" +
           fsync,
       {{"pending_normal_aio_reads", 3}, {"pending_normal_aio_writes", 4}, {"pending_ibuf_aio_reads", 1},
        {"pending_log_io", 2}, {"pending_sync_io", 3}, {"pending_log_flushes", 0}, {"pending_pool_flushes", 0}}},
      {"aio brackets only", "FILE I/O", "Pending normal aio reads: [0, 0] , aio writes: [0, 0] ," + fsync,
       {{"pending_normal_aio_reads", 0}, {"pending_normal_aio_writes", 0}, {"pending_ibuf_aio_reads", 0},
        {"pending_log_io", 0}, {"pending_sync_io", 0}, {"pending_log_flushes", 0}, {"pending_pool_flushes", 0}}},
      {"aio reads alone", "FILE I/O", "Pending normal aio reads:\nPending flushes (fsync) log: 5; buffer pool: 6",
       {{"pending_normal_aio_reads", 0}, {"pending_normal_aio_writes", 0}, {"pending_ibuf_aio_reads", 0},
        {"pending_log_io", 0}, {"pending_sync_io", 0}, {"pending_log_flushes", 5}, {"pending_pool_flushes", 6}}},
      {"flush count beyond 2^63 - 1", "FILE I/O", "Pending flushes (fsync) log: 9223372036854775808; buffer pool: 1",
       {{"pending_normal_aio_reads", 0}, {"pending_normal_aio_writes", 0}, {"pending_ibuf_aio_reads", 0},
        {"pending_log_io", 0}, {"pending_sync_io", 0}, {"pending_log_flushes", 0}, {"pending_pool_flushes", 1}}},
      {"signed flush count", "FILE I/O", "Pending flushes (fsync) log: -1; buffer pool: 1",
       {{"error: " + std::string(kInnodbParseErrorText), 0}}},
      {"MariaDB fsync", "FILE I/O", "Pending flushes (fsync): 7\n1 OS file reads",
       {{"pending_normal_aio_reads", 0}, {"pending_normal_aio_writes", 0}, {"pending_ibuf_aio_reads", 0},
        {"pending_log_io", 0}, {"pending_sync_io", 0}, {"pending_log_flushes", 0}, {"pending_pool_flushes", 7}},
       kMariaDB},
      {"MySQL without the fsync line's parts", "FILE I/O", "Pending flushes (fsync): 7",
       {{"error: " + std::string(kInnodbParseErrorText), 0}}},
      {"no flushes line", "FILE I/O", "I/O thread 0 state: waiting", {{"error: EOF", 0}}},
      {"single page", "BUFFER POOL AND MEMORY", "Buffer pool size 5\nPending reads 1\nPending writes: LRU 2, flush list 3, single page 4",
       {{"pending_reads", 1}, {"pending_lru_writes", 2}, {"pending_flushlist_writes", 3},
        {"pending_singlepage_writes", 4}}},
      {"no single page", "BUFFER POOL AND MEMORY", "Pending reads 1\nPending writes: LRU 2, flush list 3",
       {{"pending_reads", 1}, {"pending_lru_writes", 2}, {"pending_flushlist_writes", 3},
        {"pending_singlepage_writes", 0}}},
      {"negative reads", "BUFFER POOL AND MEMORY", "Pending reads -1\nPending writes: LRU 2, flush list 3",
       {{"error: " + std::string(kInnodbParseErrorText), 0}}},
      {"sequence in two words", "LOG", "Log sequence number 0 123\nLast checkpoint at 0 100" + logTail,
       {{"log_sequence", 123}, {"last_checkpoint", 100}, {"checkpoint_distance_bytes", 23},
        {"pending_log_writes", 0}, {"pending_checkpoint_writes", 0}}},
      {"sequence in one word", "LOG", "Log sequence number 4294967296\nLast checkpoint at 1 0" + logTail,
       {{"log_sequence", 4294967296}, {"last_checkpoint", 4294967296}, {"checkpoint_distance_bytes", 0},
        {"pending_log_writes", 0}, {"pending_checkpoint_writes", 0}}},
      {"MariaDB log", "LOG", "Log sequence number 50\nLast checkpoint at  40",
       {{"log_sequence", 50}, {"last_checkpoint", 40}, {"checkpoint_distance_bytes", 10}}, kMariaDB},
      {"MariaDB log without a sequence", "LOG", "Last checkpoint at  40",
       {{"error: " + std::string(kInnodbParseErrorText), 0}}, kMariaDB},
      {"one-line row operations", "ROW OPERATIONS", "1 queries inside InnoDB, 2 queries in queue",
       {{"processing_queries", 1}, {"queued_queries", 2}}},
      {"row operations without views", "ROW OPERATIONS", "0 queries inside InnoDB, 0 queries in queue\nstate: sleeping",
       {{"processing_queries", 0}, {"queued_queries", 0}}},
      {"views only", "ROW OPERATIONS", "4 read views open inside InnoDB", {{"open_views", 4}}},
  };
  tests::LogCapture logs(-1, true);
  // Log positions may come as one number or as a high and a low 32-bit word. "0 123" is 0 * 2^32 +
  // 123 = 123, and "1 0" is 4294967296, so a sequence of 4294967296 in one word and a checkpoint
  // at "1 0" are 0 bytes apart.
  for (const auto& c : cases) EXPECT_EQ(figures(c.title, c.body, c.flavour), c.want) << c.name;
}

TEST_F(InnodbParseTest, OnlyTheFirstSectionOfATitleIsParsed) {
  // The second LOG body would fail the parse if it were read. The first has no checkpoint line,
  // which is accepted.
  innodbParse p = parse(monitor({{"LOG", "Log sequence number 10\n1 log i/o's done, 0.00 log i/o's/second"},
                                 {"LOG", "nonsense"}}));
  ASSERT_FALSE(p.err) << p.err.text();
  EXPECT_EQ(p.figures["log_sequence"], 10);
}

// The LOG body lacks the i/o line that MySQL's format needs, so it fails only after both positions
// were read. Their figures stay, with the distance 10 - 4 = 6, next to open_views from the section
// before.
TEST_F(InnodbParseTest, AFailingSectionLogsItsFullTextOnceAndKeepsEarlierFigures) {
  tests::LogCapture logs(-1, true);
  const std::string text = monitor({{"ROW OPERATIONS", "3 read views open inside InnoDB"},
                                    {"LOG", "Log sequence number 10\nLast checkpoint at 4"}});
  for (int i = 0; i < 2; ++i) {
    innodbParse p = parse(text);
    EXPECT_EQ(p.err.text(), kInnodbParseErrorText);
    EXPECT_EQ(p.figures, (std::map<std::string, double>{{"open_views", 3},
                                                        {"log_sequence", 10},
                                                        {"last_checkpoint", 4},
                                                        {"checkpoint_distance_bytes", 6}}));
  }
  // The full section text may appear in the log only for the first of the two parses.
  EXPECT_EQ(logs.Count("[WARN] error parsing SHOW ENGINE INNODB STATUS section LOG \nLog sequence number 10"), 1u)
      << logs.Text();
  // This shorter prefix matches both warnings, the one with the text and the repeat without it.
  EXPECT_EQ(logs.Count("[WARN] error parsing SHOW ENGINE INNODB STATUS section LOG"), 2u) << logs.Text();
}

// A transaction is idle when it is active and its connection has been asleep for part of its life.
// With an age of 7 s, a sleep of 5 s counts as 5e6 microseconds, but 9 s does not, since the sleep
// cannot be longer than the transaction. Age and sleep of exactly 1 s do not count either.
TEST_F(InnodbParseTest, Transactions) {
  // One transaction not started and one active on connection 10; the first cases differ only in
  // how long that connection has slept.
  const std::string example =
      "---TRANSACTION 100, not started\n---TRANSACTION 101, ACTIVE 7 sec\n"
      "2 lock struct(s), heap size 1128, 1 row lock(s)\nMySQL thread id 10, OS thread handle 1, query id 5";
  // Names just the two idle figures, so these cases leave the others of the same text unchecked.
  auto idle = [](double count, double time) {
    return std::map<std::string, double>{{"trx.state.active.idle.count", count},
                                         {"trx.state.active.idle.time_us", time}};
  };
  struct Case {
    std::string name, body;
    // Stored under thread id 10, the one the bodies name. A thread line belongs to the transaction
    // header just above it, so one under transaction 102 says nothing about 101.
    int64_t sleep;  // of connection 10
    std::map<std::string, double> want;
    innodbFlavour flavour = kMySQL;
  } cases[] = {
      {"idle", example, 5,
       {{"trx.state.notstarted.count", 1}, {"trx.state.active.count", 1}, {"trx.state.active.time_us", 7e6},
        {"trx.state.active.idle.count", 1}, {"trx.state.active.idle.time_us", 5e6}, {"trx.count", 2}}},
      {"asleep longer than the transaction", example, 9, idle(0, 0)},
      {"awake", example, 0, idle(0, 0)},
      {"exactly 1 s", "---TRANSACTION 101, ACTIVE 1 sec\nMySQL thread id 10, OS", 1,
       {{"trx.state.active.count", 1}, {"trx.state.active.idle.count", 0}}},
      {"thread line of the next transaction", "---TRANSACTION 101, ACTIVE 7 sec\n---TRANSACTION 102, not started\n"
                                             "MySQL thread id 10, OS", 5, idle(0, 0)},
      {"lock wait", "---TRANSACTION 5, ACTIVE 3 sec\n------- TRX HAS BEEN WAITING 3 SEC FOR THIS LOCK TO BE GRANTED:", 0,
       {{"trx.lock.count", 1}, {"trx.lock.time_us", 3e6}}},
      {"MariaDB", "---TRANSACTION (0x7f0011), not started\n---TRANSACTION 40, ACTIVE 7 sec\n"
                  "MariaDB thread id 10, OS thread handle 1\n"
                  "------- TRX HAS BEEN WAITING 2500000 us FOR THIS LOCK TO BE GRANTED:", 5,
       {{"trx.state.notstarted.count", 1}, {"trx.state.active.idle.count", 1}, {"trx.lock.time_us", 2.5e6}},
       kMariaDB},
      {"MariaDB forms in MySQL's text", "---TRANSACTION (0x7f0011), not started", 0,
       {{"error: " + std::string(kInnodbParseErrorText), 0}}},
      {"every state", "---TRANSACTION 1, COMMITTED IN MEMORY\n---TRANSACTION 2, forced rollback\n"
                      "---TRANSACTION 3, ACTIVE (PREPARED) 4 sec\n---TRANSACTION 4, ACTIVE (PREPARED) 2.5 sec\n"
                      "---TRANSACTION 5, ACTIVE 0 sec\n---TRANSACTION 6, in a state of its own", 0,
       {{"trx.state.committed.count", 1}, {"trx.state.rollback.count", 1}, {"trx.state.prepared.count", 2},
        {"trx.state.prepared.time_us", 4e6}, {"trx.state.active.count", 1}, {"trx.state.other.count", 1},
        {"trx.count", 6}, {"trx.lock.count", 0}, {"trx.lock.time_us", 0}}},
      {"bad id", "---TRANSACTION zz, not started", 0, {{"error: " + std::string(kInnodbParseErrorText), 0}}},
      {"no state", "---TRANSACTION 5", 0, {{"error: EOF", 0}}},
      {"age unreadable", "---TRANSACTION 5, ACTIVE x sec", 0, {{"error: " + std::string(kInnodbParseErrorText), 0}}},
  };
  tests::LogCapture logs(-1, true);
  // Lock waits are given in seconds by MySQL and in microseconds by MariaDB: "3 SEC" becomes 3e6
  // and "2500000 us" stays 2.5e6. In the case with every state, the prepared transaction of 2.5
  // sec is counted but adds no time, so two prepared ones give 4e6, and the counts 1 + 1 + 2 + 1 +
  // 1 make 6.
  for (const auto& c : cases) {
    sleeps = {{10, c.sleep}};
    std::map<std::string, double> got = figures("TRANSACTIONS", c.body, c.flavour);
    for (const auto& [k, v] : c.want) {
      // When the parse failed, the first key carries the error text, so the message shows why the
      // figure is missing.
      ASSERT_TRUE(got.count(k)) << c.name << " " << k << " " << (got.empty() ? std::string() : got.begin()->first);
      EXPECT_EQ(got[k], v) << c.name << " " << k;
    }
    // A failed parse has just its error key, so the size check below does not apply to it.
    if (!got.count("trx.count")) continue;
    // A parsed section reports the full set of 13 figures, with 0 for states that did not occur,
    // even though a case may name just a few.
    EXPECT_EQ(got.size(), 13u) << c.name;
  }
  // The case with every state already held this line. Parsing it again with the same memory must
  // not add a second warning.
  figures("TRANSACTIONS", "---TRANSACTION 6, in a state of its own");
  EXPECT_EQ(logs.Count("[WARN] SHOW ENGINE INNODB STATUS: unknown TRX state ---TRANSACTION 6, in a state of its own"),
            1u)
      << logs.Text();
}

// A deadlock section of transactions (number, statement or "" for none).
std::string deadlock(const std::vector<std::pair<int, std::string>>& trx, std::optional<int> victim,
                     const std::string& tag = "") {
  // The tag changes nothing but the first line. Two sections with the same transactions but
  // different tags therefore count as two deadlocks.
  std::string b = "2024-03-01 09:59:30 0x7f " + tag + "\n";
  for (const auto& [n, stmt] : trx) {
    // The number in brackets is the one the victim line refers to; the transaction's own ID is 100
    // + n, so mixing them up would show.
    b += base::Sprintf("*** (%d) TRANSACTION:\nTRANSACTION %d, ACTIVE 3 sec starting index read\n", n, 100 + n);
    b += "MySQL thread id " + std::to_string(n) + ", OS thread handle 1, query id 3 localhost root updating\n";
    // The statement follows the thread line. An empty one leaves a blank line there, which makes
    // the query unknown.
    b += stmt + "\n" + base::Sprintf("*** (%d) WAITING FOR THIS LOCK TO BE GRANTED:\nRECORD LOCKS space id 2\n", n);
  }
  if (victim) b += base::Sprintf("*** WE ROLL BACK TRANSACTION (%d)\n", *victim);
  return b;
}

// The message depends on whether the text names a victim and on which statements are known. The
// digest and metric are set only if the killed query is known.
TEST_F(InnodbParseTest, DeadlockMessages) {
  const std::string a = "UPDATE t SET v = 1 WHERE id = 1", b = "DELETE FROM u WHERE id = 2";
  // Without a victim line the two IDs are put in ascending order, hence min and max in the
  // expected text. If both transactions ran the same statement, the victim's query is known all
  // the same, and its ID appears twice.
  const uint64_t qa = queryId(a), qb = queryId(b);
  const std::string failed = "error: " + std::string(kInnodbParseErrorText);
  struct Case {
    std::string name, body;
    std::string message;  // "" no event; "error: ..." the parse fails
    uint64_t digest;
  } cases[] = {
      {"both known", deadlock({{1, a}, {2, b}}, 2),
       base::Sprintf("Query %016x was killed due to a deadlock with query %016x", qb, qa), qb},
      {"victim known", deadlock({{1, ""}, {2, b}}, 2), base::Sprintf("Query %016x was killed due to a deadlock", qb),
       qb},
      {"other known", deadlock({{1, a}, {2, ""}}, 2),
       base::Sprintf("An unknown query was killed due to a deadlock with query %016x", qa), 0},
      {"neither known", deadlock({{1, ""}, {2, ""}}, 1), "Deadlock involving unknown queries", 0},
      {"no victim, one statement", deadlock({{1, a}, {2, a}}, std::nullopt),
       base::Sprintf("Query %016x was killed due to a deadlock with query %016x", qa, qa), qa},
      {"no victim, two statements", deadlock({{1, a}, {2, b}}, std::nullopt),
       base::Sprintf("Queries %016x and %016x deadlocked; unknown which was killed", std::min(qa, qb),
                     std::max(qa, qb)),
       0},
      {"victim not listed", deadlock({{1, a}, {2, b}}, 3), failed, 0},
      {"victim alone", deadlock({{1, a}}, 1), failed, 0},
      {"no victim, one transaction", deadlock({{1, a}}, std::nullopt), failed, 0},
      {"no victim, no statement known", deadlock({{1, ""}, {2, ""}}, std::nullopt), "error: EOF", 0},
  };
  tests::LogCapture logs(-1, true);
  for (const auto& c : cases) {
    // Each case starts with nothing remembered, so an event missing here cannot be a suppressed
    // repeat.
    memory = {};
    innodbParse p = parse(monitor({{"LATEST DETECTED DEADLOCK", c.body}}));
    // True when the message starts with "error: ", which marks the cases whose parse must fail: a
    // victim that is not listed, fewer than two transactions, or neither a victim nor a statement.
    if (c.message.rfind("error: ", 0) == 0) {
      EXPECT_EQ("error: " + p.err.text(), c.message) << c.name;
      EXPECT_TRUE(p.events.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(p.err) << c.name << ": " << p.err.text();
    ASSERT_EQ(p.events.size(), 1u) << c.name;
    EXPECT_EQ(p.events[0].Message, c.message) << c.name;
    EXPECT_EQ(p.events[0].Digest, c.digest) << c.name;
    // A digest of 0 stands for an unknown or undecided victim, and then there is no query metric
    // to point at.
    EXPECT_EQ(p.events[0].Metric, c.digest ? base::Sprintf("host.queries.q.%016x.time_us", c.digest) : "")
        << c.name;
  }
}

TEST_F(InnodbParseTest, EachDeadlockIsReportedOnceAndNoneBeforeTheFirstParse) {
  // `one` and `two` differ only in their tag, which is enough to make the second a new deadlock.
  const std::string one = monitor({{"LATEST DETECTED DEADLOCK", deadlock({{1, "SELECT 1"}, {2, "SELECT 2"}}, 1, "a")}});
  const std::string two = monitor({{"LATEST DETECTED DEADLOCK", deadlock({{1, "SELECT 1"}, {2, "SELECT 2"}}, 1, "b")}});
  // The first run remembers the deadlock without an event, since it may be older than the agent's
  // start. The next line proves it was remembered: the same text stays quiet in an ordinary run.
  EXPECT_TRUE(parse(one, kMySQL, /*firstRun=*/true).events.empty());
  EXPECT_TRUE(parse(one).events.empty());
  EXPECT_EQ(parse(two).events.size(), 1u);
  EXPECT_TRUE(parse(two).events.empty());
  // A failing section is still remembered: the next run passes quietly.
  tests::LogCapture logs(-1, true);
  // One transaction alone is not a readable deadlock, so the first parse fails. The second finds
  // the section unchanged and skips it, which keeps one bad section from failing every later run.
  const std::string bad = monitor({{"LATEST DETECTED DEADLOCK", deadlock({{1, "SELECT 1"}}, 1)}});
  EXPECT_TRUE(parse(bad).err);
  EXPECT_FALSE(parse(bad).err);
}

// The statements are those of the recorded file, parsed as MariaDB because the MySQL rules refuse
// this text.
TEST_F(InnodbParseTest, MariaDbDeadlock) {
  memory = {};
  innodbParse p = parse(recorded("mariadb-10.11.txt"), kMariaDB);
  ASSERT_EQ(p.events.size(), 1u);
  const uint64_t victim = queryId("UPDATE t.a SET v=2 WHERE id=1"), other = queryId("UPDATE t.a SET v=1 WHERE id=2");
  EXPECT_EQ(p.events[0].Message,
            base::Sprintf("Query %016x was killed due to a deadlock with query %016x", victim, other));
}

// The statement is made of the lines between the thread line and the message, and may span
// several. The message starts at its known wording, so "xx " before it is dropped, and it ends
// before the colon or at the end of its line.
TEST_F(InnodbParseTest, ForeignKeyExtraction) {
  struct Case {
    std::string name, body, message, statement;
    // False for the "Cannot drop" and "Cannot truncate" texts that carry no statement. The
    // collector test below expects no event for such a text.
    bool flag;
  } cases[] = {
      {"constraint fails", "2024 Transaction:\nMySQL thread id 4, OS\nINSERT INTO c VALUES (1)\n"
                           "Foreign key constraint fails for table `d`.`c`:\n,\nCONSTRAINT",
       "Foreign key constraint fails for table `d`.`c`", "INSERT INTO c VALUES (1)", true},
      {"two statement lines", "MySQL thread id 4, OS\nINSERT INTO c\nVALUES (1)\nxx Foreign key constraint fails for t :",
       "Foreign key constraint fails for t", "INSERT INTO c\nVALUES (1)", true},
      {"cannot drop", "2024 Cannot drop table `d`.`p`\nbecause it is referenced by `d`.`c`",
       "Cannot drop table `d`.`p`", "", false},
      {"no message", "some text\nmore", "", "", true},
      {"message right after the thread line", "MySQL thread id 4, OS\nCannot truncate table x", "Cannot truncate table x",
       "", false},
  };
  for (const auto& c : cases) {
    // A second section with the same title follows, and its text must not replace the first one's.
    innodbParse p = parse(monitor({{"LATEST FOREIGN KEY ERROR", c.body}, {"LATEST FOREIGN KEY ERROR", "other"}}));
    ASSERT_FALSE(p.err) << c.name;
    EXPECT_EQ(p.fkText, c.body) << c.name;
    EXPECT_EQ(p.fkMessage, c.message) << c.name;
    EXPECT_EQ(p.fkStatement, c.statement) << c.name;
    EXPECT_EQ(p.fkFlag, c.flag) << c.name;
  }
  // With no such section the fields stay empty. The collector can then see that an error went away
  // and report it again if it returns.
  innodbParse none = parse(monitor({{"ROW OPERATIONS", "0 read views open inside InnoDB"}}));
  EXPECT_EQ(none.fkText, "");
  EXPECT_FALSE(none.fkFlag);
}

// ---- the collector ----------------------------------------------------------

class InnodbCollectorTest : public collectorTest {
 protected:
  // Has to run before each case of a loop, not just before each test. It forgets privileges, seen
  // errors and sampling options, marks the database as alive on the fake clock, and makes a new
  // check-in state so that no status is left from the case before.
  void reset() override {
    collectorTest::reset();
    ResetPrivilegesForTest();
    ResetInnodbMemoryForTest();
    metricagent::disableSampling = false;
    metricagent::securityGateway.clear();
    dbstatus::SetCheckPoint();
    state = checkin::StartWithTimeout("getInnodbStatus", 0s);
  }
  // Runs the collector over the ticks at these seconds; true when it gave up
  // before the ticks ended.
  bool run(const std::vector<Ts>& at, util::Db* via = nullptr) {
    // Sized for all the ticks, so that sending them before the collector runs cannot block.
    // Closing the channel is what ends the collector's loop.
    TickChannel ticks(at.size());
    for (Ts t : at) ticks.Send(core::ts::Time(t));
    ticks.Close();
    // Runs on this thread and returns when the ticks are used up or the collector gives up, so the
    // queues can be read right after.
    getInnodbStatus(samples, events, ticks, via ? *via : *db, *state, nullptr,
                    [] { return innodbFlavour::kMySQL; });
    // Ticks left over mean it returned early. Giving up on the very last tick would not be
    // noticed, so callers that expect it pass more ticks than the first run needs.
    return ticks.size() > 0;
  }
  // seconds(1000, 3) gives 1000, 1001 and 1002.
  static std::vector<Ts> seconds(Ts from, int n) {
    std::vector<Ts> v;
    for (int i = 0; i < n; ++i) v.push_back(from + static_cast<Ts>(i));
    return v;
  }
  // The seconds at which the collector runs in the window of `t`.
  Ts due(Ts t) const {
    const Ts w = static_cast<Ts>(showInnodbStatus);
    // Repeats the collector's own choice: the start of the window plus an offset seeded by the
    // host. With a window of 60, any t from 60000 to 60059 gives the same second.
    return core::ts::RandomlyWithinNext(core::ts::Floor(t, w), w, {static_cast<uint32_t>(host)});
  }
  void answer(const std::string& text) { db->Answer("SHOW ENGINE INNODB STATUS", Table({"Type", "Name", "Status"}, {{"InnoDB", "", text}})); }

  base::FakeClock clock;
  // Declared after the clock it installs, so it is destroyed first and the default clock does not
  // point at a dead object.
  base::ScopedDefaultClock useClock{clock};
  std::shared_ptr<RecordedDb> db = std::make_shared<RecordedDb>();
  std::shared_ptr<checkin::State> state;
  // Holds a single figure, open_views = 2, so a sample with cached figures has one metric and an
  // empty one has none.
  const std::string text = monitor({{"ROW OPERATIONS", "2 read views open inside InnoDB"}});
};

TEST_F(InnodbCollectorTest, RunsOncePerWindowAndResendsEverySecond) {
  showInnodbStatus = 60;
  answer(text);
  // A multiple of the window, so the 120 ticks cover exactly the windows starting at 60000 and
  // 60060.
  const Ts start = 60000;
  run(seconds(start, 120));
  // A second window whose run second comes too soon after the first has none.
  EXPECT_EQ(db->Count("SHOW ENGINE INNODB STATUS"), due(start + 60) - due(start) >= 5 ? 2 : 1);
  std::vector<core::telemetry::Sample> got = drain(samples);
  // Empty samples before the first run, then its figures every second.
  ASSERT_EQ(got.size(), 120u);
  // Samples come one per tick, so the index is the second counted from the start, and this is the
  // sample of the first run.
  EXPECT_EQ(got[due(start) - start].GetNumMetrics(), 1u);
  // Where the run falls on the very first tick, no empty sample comes before it.
  if (due(start) > start) {
    EXPECT_EQ(got[0].GetNumMetrics(), 0u);
  }
  EXPECT_EQ(got.back().Get("mysql.innodb.open_views").Value, 2);
  EXPECT_EQ(got.back().Get("mysql.innodb.open_views").Type, 'g');
  EXPECT_EQ(checkinStatus("getInnodbStatus"), "OK");
}

TEST_F(InnodbCollectorTest, WindowOfOneSecondRunsEveryFiveSeconds) {
  showInnodbStatus = 1;
  answer(text);
  run(seconds(1000, 12));
  // The runs are at 1000, 1005 and 1010. The other ticks send the cached figures, which is why
  // there are still 12 samples.
  EXPECT_EQ(db->Count("SHOW ENGINE INNODB STATUS"), 3);
  EXPECT_EQ(drain(samples).size(), 12u);
}

TEST_F(InnodbCollectorTest, HighAlertRunsEveryFiveSeconds) {
  showInnodbStatus = 3600;
  // The alert overrides the hourly window: the runs come at 1000 and 1005 wherever the host's own
  // second lies.
  HighAlert().Set(true);
  answer(text);
  run(seconds(1000, 10));
  EXPECT_EQ(db->Count("SHOW ENGINE INNODB STATUS"), 2);
}

TEST_F(InnodbCollectorTest, NothingWhileTheDatabaseIsNotAlive) {
  showInnodbStatus = 1;
  answer(text);
  // Moves the clock 16 s past the checkpoint that reset() set, so the database no longer counts as
  // alive. Not even empty samples go out then.
  clock.Advance(16s);
  run(seconds(1000, 10));
  EXPECT_EQ(db->Count("SHOW ENGINE INNODB STATUS"), 0);
  EXPECT_TRUE(drain(samples).empty());
}

TEST_F(InnodbCollectorTest, SlowStatementPausesForTenWindows) {
  showInnodbStatus = 1;
  // Each statement through this wrapper moves the fake clock on by 0.6 s, so the runs look slow
  // without any real waiting.
  slowDb slow(*db, clock, 600ms);
  // Eleven runs of 0.6 s fill the average; the twelfth (at 1055) is refused
  // and the next is due ten windows and five seconds later, at 1070.
  for (Ts last : {1069, 1070}) {
    // Each pass begins anew, as the first one leaves behind a full average, a pause and a clock
    // that has moved on; reset() also renews the checkpoint.
    reset();
    showInnodbStatus = 1;
    db->Reset();
    answer(text);
    tests::LogCapture logs(-1, true);
    // The two passes end on either side of the resumption, at 1069 and 1070, to pin it to the
    // second.
    run(seconds(1000, static_cast<int>(last - 1000 + 1)), &slow);
    // Runs at 1000, 1005 and so on up to 1050 make eleven. The twelfth comes at 1055 + 10 * 1 + 5
    // = 1070, the last tick of the second pass.
    EXPECT_EQ(db->Count("SHOW ENGINE INNODB STATUS"), last == 1069 ? 11 : 12);
    EXPECT_EQ(logs.Count("[WARN] temporarily disabling SHOW ENGINE INNODB STATUS: runtime = 0.60s"), 1u)
        << logs.Text();
    EXPECT_EQ(checkinStatus("getInnodbStatus"), last == 1069 ? "Warn" : "OK");
    // Every second but the refused one.
    EXPECT_EQ(drain(samples).size(), last - 1000u);
  }
}

// Errors that a retry cannot cure make the collector give up with "Warn". Others leave it running
// with "Error", to try again at the next due second.
TEST_F(InnodbCollectorTest, FetchErrors) {
  struct Case {
    std::string name;
    tests::Recorded answer;
    bool givesUp;
    std::string status, log;
  } cases[] = {
      {"no PROCESS", tests::Failure(tests::ServerError(1227, "42000", "Access denied")), true, "Warn",
       "[WARN] SHOW ENGINE INNODB STATUS disabled due to lack of PROCESS privilege"},
      {"1064", tests::Failure(tests::ServerError(1064, "42000", "syntax")), true, "Warn",
       "[WARN] SHOW ENGINE INNODB STATUS unsupported"},
      {"1235", tests::Failure(tests::ServerError(1235, "42000", "not yet")), true, "Warn",
       "[WARN] SHOW ENGINE INNODB STATUS unsupported"},
      {"1286", tests::Failure(tests::ServerError(1286, "42000", "engine")), true, "Warn",
       "[WARN] SHOW ENGINE INNODB STATUS unsupported"},
      {"two columns", Table({"Type", "Status"}, {{"InnoDB", "x"}}), true, "Warn",
       "[WARN] SHOW ENGINE INNODB STATUS returns 2 columns"},
      {"no rows", Table({"Type", "Name", "Status"}, {}), true, "Warn",
       "[WARN] SHOW ENGINE INNODB STATUS unsupported (no rows)"},
      {"NULL status", Table({"Status"}, {{std::nullopt}}), false, "Error", "[WARN] getInnodbStatus: EOF"},
      {"other", tests::Failure(tests::ServerError(1205, "HY000", "Lock wait")), false, "Error",
       "[WARN] getInnodbStatus: Error 1205"},
  };
  for (auto& c : cases) {
    reset();
    showInnodbStatus = 1;
    // Drops the previous case's answer and statement count, so the count below is this case's
    // alone.
    db->Reset();
    db->Answer("SHOW ENGINE INNODB STATUS", c.answer);
    tests::LogCapture logs(-1, true);
    // Eleven ticks allow runs at 1000, 1005 and 1010. A collector that gives up does so at 1000
    // and leaves ten ticks unread.
    EXPECT_EQ(run(seconds(1000, 11)), c.givesUp) << c.name;
    EXPECT_EQ(db->Count("SHOW ENGINE INNODB STATUS"), c.givesUp ? 1 : 3) << c.name;
    EXPECT_EQ(checkinStatus("getInnodbStatus"), c.status) << c.name;
    // Holds for the repeated errors too: three runs failing in the same way log one warning.
    EXPECT_EQ(logs.Count(c.log), 1u) << c.name << "\n" << logs.Text();
  }
  // The privilege event, once per process, names the documentation.
  std::vector<api_client::Event> raised = drain(events);
  // Only the first case lacks the privilege. Its event is still queued after the later cases, so
  // the single event found here also shows that none of them raised another.
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].Type, "MySQL User Lacks Privileges");
  EXPECT_EQ(raised[0].Message, processPrivilegeMessage());
  EXPECT_THAT(raised[0].Message, HasSubstr("SHOW PROCESSLIST. If you want to set it up see https://"));
}

// An empty answer to the first query means unsupported, and the collector stops, as in
// FetchErrors. Once a query has succeeded, the same answer is treated as passing trouble and the
// runs go on.
TEST_F(InnodbCollectorTest, NoRowsAfterASuccessIsAnOrdinaryError) {
  showInnodbStatus = 1;
  db->AnswerInTurn("SHOW ENGINE INNODB STATUS",
                   {Table({"Type", "Name", "Status"}, {{"InnoDB", "", text}}), Table({"Type", "Name", "Status"}, {})});
  tests::LogCapture logs(-1, true);
  EXPECT_FALSE(run(seconds(1000, 11)));
  // Two answers serve three runs: the last one is given again when the list is used up.
  EXPECT_EQ(db->Count("SHOW ENGINE INNODB STATUS"), 3);
  EXPECT_EQ(logs.Count("[WARN] getInnodbStatus: sql: no rows in result set"), 1u) << logs.Text();
  // The cached figures keep going out.
  EXPECT_EQ(drain(samples).back().Get("mysql.innodb.open_views").Value, 2);
}

TEST_F(InnodbCollectorTest, CutOffTextIsLoggedOnceAndEmptiesTheCache) {
  showInnodbStatus = 1;
  // The first 200 characters end far before the closing line, so the frame check fails with "EOF".
  db->AnswerInTurn("SHOW ENGINE INNODB STATUS", {Table({"Status"}, {{text}}), Table({"Status"}, {{text.substr(0, 200)}})});
  tests::LogCapture logs(-1, true);
  run(seconds(1000, 16));
  EXPECT_EQ(logs.Count("[WARN] could not parse SHOW ENGINE INNODB STATUS: EOF"), 1u) << logs.Text();
  EXPECT_EQ(checkinStatus("getInnodbStatus"), "Error");
  std::vector<core::telemetry::Sample> got = drain(samples);
  // The runs are at 1000, 1005, 1010 and 1015, and all but the first get the cut text. Those three
  // ticks send no sample, so 13 of 16 remain.
  ASSERT_EQ(got.size(), 16u - 3);  // nothing at the failed runs' ticks
  EXPECT_EQ(got.front().GetNumMetrics(), 1u);
  // Sent at 1014, between two failed runs: the ticks go on, but the old figures are gone from the
  // cache.
  EXPECT_EQ(got.back().GetNumMetrics(), 0u);
}

TEST_F(InnodbCollectorTest, ForeignKeyEvents) {
  const std::string insert = "INSERT INTO c VALUES (1, 99)";
  // The tag changes only the section's first line, so fk("a") and fk("b") are different errors
  // with the same statement and message. The bytes ff fe are not valid UTF-8, and the event's meta
  // must still come out as readable JSON.
  auto fk = [&](const std::string& tag) {
    return monitor({{"LATEST FOREIGN KEY ERROR", tag + " Transaction:\nMySQL thread id 4, OS thread handle 1\n" + insert +
                                                     "\nForeign key constraint fails for table `d`.`c`:\n"
                                                     "DATA TUPLE: 2 fields;\n 0: len 4; hex 80; asc \xff\xfe;;"}});
  };
  struct Case {
    std::string name;
    // The first text is the baseline and raises nothing. After that an event needs a section that
    // differs from the previous run's, so "gone and back" gives two: one for b, and one when b
    // returns after a run without the section.
    std::vector<std::string> texts;  // one per run
    int events;
    bool restricted = false;
  } cases[] = {
      {"none at the first parse", {fk("a")}, 0},
      {"a new error", {fk("a"), fk("b")}, 1},
      {"the same again", {fk("a"), fk("b"), fk("b")}, 1},
      {"gone and back", {fk("a"), fk("b"), text, fk("b")}, 2},
      {"disable-sampling", {fk("a"), fk("b")}, 0, true},
      {"cannot drop without a statement", {text, monitor({{"LATEST FOREIGN KEY ERROR", "Cannot drop table x"}})}, 0},
  };
  for (const auto& c : cases) {
    reset();
    showInnodbStatus = 1;
    metricagent::disableSampling = c.restricted;
    db->Reset();
    std::vector<tests::Recorded> answers;
    for (const auto& t : c.texts) answers.push_back(Table({"Status"}, {{t}}));
    db->AnswerInTurn("SHOW ENGINE INNODB STATUS", answers);
    // Five ticks per text give one run for each: three texts mean 15 ticks and runs at 1000, 1005
    // and 1010.
    run(seconds(1000, static_cast<int>(5 * c.texts.size())));
    std::vector<api_client::Event> got = drain(events);
    // Stops the test on a wrong count, so that the back() below is not reached with an unexpected
    // number of events.
    ASSERT_EQ(static_cast<int>(got.size()), c.events) << c.name;
    if (got.empty()) continue;
    const uint64_t id = queryId(insert);
    const api_client::Event& e = got.back();
    EXPECT_EQ(e.Type, "MySQL new Foreign Key error");
    EXPECT_EQ(e.Level, "warn");
    EXPECT_EQ(e.Digest, id);
    EXPECT_EQ(e.Metric, base::Sprintf("host.queries.q.%016x.time_us", id));
    EXPECT_EQ(e.Message, base::Sprintf("Query [%016x](zq.query.id=%016x) triggered a Foreign Key error: "
                                       "Foreign key constraint fails for table `d`.`c`",
                                       id, id));
    // parse() throws on malformed JSON, so this line also checks that the raw bytes in the row
    // data were made fit for it.
    auto meta = nlohmann::json::parse(e.Meta);
    EXPECT_THAT(meta["foreignKeyError"].get<std::string>(), HasSubstr("INSERT INTO c VALUES (1, 99)\n"));
  }
  // The security gateway keeps statement texts from the service.
  reset();
  showInnodbStatus = 1;
  metricagent::securityGateway = "https://gw.example";
  db->Reset();
  // The same two texts raise one event in the case "a new error", so the empty queue is the
  // gateway's doing.
  db->AnswerInTurn("SHOW ENGINE INNODB STATUS", {Table({"Status"}, {{fk("a")}}), Table({"Status"}, {{fk("b")}})});
  run(seconds(1000, 10));
  EXPECT_TRUE(drain(events).empty());
}

TEST_F(InnodbCollectorTest, ForeignKeyWithOtherVerbOrNoStatement) {
  showInnodbStatus = 1;
  // Has no foreign-key section, so whatever the second text contains is new and must be reported.
  const std::string first = monitor({{"ROW OPERATIONS", "1 read views open inside InnoDB"}});
  // Without a statement of a suitable kind the event names no query: the digest is 0, the metric
  // is empty and the message stands without the "Query ..." part. A section with no known message
  // gets the general sentence instead.
  struct Case {
    std::string body, message;
  } cases[] = {
      {"MySQL thread id 4, OS\nSELECT 1\nForeign key constraint fails for t:", "Foreign key constraint fails for t"},
      {"Foreign key constraint fails for t", "Foreign key constraint fails for t"},
      {"just text", "SHOW ENGINE INNODB STATUS has a different Foreign Key error since last check."},
  };
  for (const auto& c : cases) {
    reset();
    showInnodbStatus = 1;
    db->Reset();
    db->AnswerInTurn("SHOW ENGINE INNODB STATUS",
                     {Table({"Status"}, {{first}}), Table({"Status"}, {{monitor({{"LATEST FOREIGN KEY ERROR", c.body}})}})});
    tests::LogCapture logs(-1, true);
    // Ten ticks make two runs, the baseline at 1000 and the error at 1005.
    run(seconds(1000, 10));
    std::vector<api_client::Event> got = drain(events);
    ASSERT_EQ(got.size(), 1u) << c.body;
    EXPECT_EQ(got[0].Message, c.message);
    EXPECT_EQ(got[0].Digest, 0u);
    EXPECT_EQ(got[0].Metric, "");
    // One line about the error is logged, and the checks below make sure that it repeats nothing
    // from the section's body.
    EXPECT_EQ(logs.Count("SEIS: "), 1u) << logs.Text();
    // The section's statement and row values never reach the log.
    EXPECT_EQ(logs.Count("SELECT 1"), 0u) << logs.Text();
    EXPECT_EQ(logs.Count("just text"), 0u) << logs.Text();
  }
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
