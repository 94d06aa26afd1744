/*
 * Feeds slow-log text to the parser and compares the events that come out with what each case
 * expects, often as one-line summaries. Feed builds a new parser for each call, so a connection's
 * database carries over only between entries of the same call. It collects events through the
 * callback and can skip Close, which shows what is emitted before the input ends. Entry supplies
 * the user and statistics lines around a statement, so a case spells out only its time line and
 * body. The last two tests go around Feed: one drives the parser as a task between two channels,
 * the other moves the time of a ready-made event.
 */
#include "agents/zq-mysql-metrics/slowlog/parser/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/time.h"
#include "log/log.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics::slowlog::parser {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2023-12-27 10:00:00 UTC.
constexpr int64_t kTen = 1703671200;

// What a test reads of an event, in one line.
std::string Summary(const QueryEvent& e) {
  // One string comparison covers all these fields, and a failed one prints the whole event.
  // Durations are in nanoseconds.
  std::ostringstream o;
  int64_t end = base::UnixNano(e.CompletionTimestamp());
  // The end is printed as whole seconds after kTen, a dot, and the remaining nanoseconds without
  // leading zeros: end=0.1 is one nanosecond past kTen, while half a second is end=0.500000000. In
  // the cases below rel is 0 for an entry with a usable time line, 1 for one with only SET
  // timestamp, and 2 for one timed by the clock.
  o << e.User() << "@" << e.Origin() << " conn=" << e.ConnectionId() << " db=" << e.Database() << " text=" << e.Text()
    << (e.TextEmptyReason().empty() ? "" : " reason=") << e.TextEmptyReason() << " action=" << e.Action()
    << " dur=" << e.Duration().count() << " lock=" << e.LockTime().count() << " aff=" << e.AffectedRows()
    << " exam=" << e.ExaminedRows() << " end=" << end / 1000000000 - kTen << "." << end % 1000000000
    << " rel=" << static_cast<int>(e.TimestampReliability());
  return o.str();
}

// The vectors run in parallel: summaries[i] describes events[i]. The events are kept as well, so
// that a test can read what the summary leaves out, such as the digest.
struct Parsed {
  std::vector<EventPtr> events;
  std::vector<std::string> summaries;
};

// With close false, the last entry stays pending unless a line in the text ends it; that is how
// the tests tell an event emitted by a line from one emitted by Close.
Parsed Feed(std::string_view log, bool close = true, base::Clock* clock = nullptr) {
  // The clock stands one hour after kTen, so an entry timed by it prints end=3600.0 rel=2.
  static base::FakeClock fake(base::FromUnixNano((kTen + 3600) * 1000000000));
  Parsed r;
  // r is declared before the parser and so outlives it, which the callback's reference to r needs.
  Parser p([&](EventPtr e) { r.events.push_back(std::move(e)); }, clock ? *clock : fake);
  p.Lines(log);
  if (close) p.Close();
  for (auto& e : r.events) r.summaries.push_back(Summary(*e));
  return r;
}

// The second time line has no entry of its own; it is there to end the first one.
constexpr char kSpecEntry[] =
    "# Time: 2023-12-27T10:00:00.123456Z\n"
    "# User@Host: root[root] @ localhost []  Id:     5\n"
    "# Query_time: 2.5  Lock_time: 0.0001 Rows_sent: 1  Rows_examined: 10\n"
    "select * from t where a = 1;\n"
    "# Time: 2023-12-27T10:00:01Z\n";

// Close is not called here, so the one event can only come from the second time line.
TEST(SlowlogParser, CompleteEntryBecomesOneEventWhenTheNextTimeLineArrives) {
  Parsed r = Feed(kSpecEntry, /*close=*/false);
  ASSERT_EQ(r.events.size(), 1u);
  const QueryEvent& e = *r.events[0];
  // The connection has an id but no known database, which gives null_database; entries without an
  // id give unknown_database in later tests. Query_time 2.5 becomes 2500000000 ns and Lock_time
  // 0.0001 becomes 100000 ns. Rows_sent 1 is reported as aff=1, and SentRows stays 0.
  EXPECT_EQ(r.summaries[0],
            "root@localhost conn=5 db=null_database text=select * from t where a = 1 action=query dur=2500000000 "
            "lock=100000 aff=1 exam=10 end=0.123456000 rel=0");
  // Timestamp is the start of the statement: the completion time less Query_time.
  EXPECT_EQ(e.CompletionTimestamp() - e.Timestamp(), std::chrono::milliseconds(2500));
  EXPECT_EQ(e.SentRows(), 0u);
  EXPECT_TRUE(e.SlowQueryFlag());
  EXPECT_EQ(e.Verb(), "select");
  // The literal 1 becomes ? in the digest, so statements that differ only in such values share it.
  EXPECT_EQ(e.Digest(), "select * from t where a=?");
  EXPECT_NE(e.QueryID(), 0u);
}

// Entries after a user line "# User@Host: u[u] @ h [] Id: 9" and a
// statistics line with Query_time 0.25.
std::string Entry(std::string_view timeLine, std::string_view body) {
  // An empty timeLine adds no line at all, so the entry starts at its user line. Nothing is added
  // after the body: a test that joins two entries puts the newline between them itself. Lock_time
  // 0.5 is longer than Query_time 0.25, and the summaries expect lock=1000 for it, one microsecond
  // rather than half a second.
  std::string out(timeLine);
  if (!out.empty()) out += "\n";
  out += "# User@Host: u[u] @ h []  Id: 9\n# Query_time: 0.25  Lock_time: 0.5 Rows_sent: 0  Rows_examined: 0\n";
  out += body;
  return out;
}

// Three sources of time are tried against each other. An RFC 3339 time line wins over SET
// timestamp, SET timestamp wins over a short-form time line, and the clock serves when neither
// gives a time.
TEST(SlowlogParser, EntriesTakeTheirTimeFromTheTimeLineTheSetLineOrTheClock) {
  struct Case {
    std::string name, log, want;
  };
  // Everything up to the end time is the same for all cases, so each one adds only its end and
  // rel.
  const std::string kRest = "u@h conn=9 db=null_database text=select 1 action=query dur=250000000 lock=1000 aff=0 exam=0 ";
  // Offsets are taken off to reach UTC: 12:00 at +02:00 and 09:30 at -00:30 are both 10:00, so
  // they print end=0. The short form 3:54:32 lies 6 h 5 min 28 s before ten, which is -21928
  // seconds. SET timestamp=1703671205 is kTen + 5. With no time line, 1703671207 is kTen + 7 and
  // the expected end is half a second later, 7.500000000.
  std::vector<Case> cases = {
      {"RFC 3339 with Z", Entry("# Time: 2023-12-27T10:00:00.5Z", "select 1;"), kRest + "end=0.500000000 rel=0"},
      {"RFC 3339 with an offset", Entry("# Time: 2023-12-27T12:00:00.000000001+02:00", "select 1;"),
       kRest + "end=0.1 rel=0"},
      {"RFC 3339 with a negative offset", Entry("# Time: 2023-12-27T09:30:00-00:30", "select 1;"),
       kRest + "end=0.0 rel=0"},
      {"short form, one-digit hour, read as UTC", Entry("# Time: 231227  3:54:32", "select 1;"),
       kRest + "end=-21928.0 rel=0"},
      {"short form replaced by SET timestamp (MariaDB writes local time)",
       Entry("# Time: 231227 12:54:32", "SET timestamp=1703671205;\nselect 1;"), kRest + "end=5.0 rel=0"},
      {"SET timestamp ignored after an RFC 3339 time line",
       Entry("# Time: 2023-12-27T10:00:00Z", "SET timestamp=1703671205;\nselect 1;"), kRest + "end=0.0 rel=0"},
      {"SET timestamp without a time line", Entry("", "SET timestamp=1703671207;\nselect 1;"),
       kRest + "end=7.500000000 rel=1"},
      {"SET timestamp with other variables", Entry("", "SET last_insert_id=4,timestamp=1703671207,insert_id=5;\nselect 1;"),
       kRest + "end=7.500000000 rel=1"},
      {"neither: the agent's clock", Entry("", "select 1;"), kRest + "end=3600.0 rel=2"},
      {"a time at the reference time opens no entry",
       Entry("# Time: 2000-01-01T01:01:01.000000001Z", "select 1;"), kRest + "end=3600.0 rel=2"},
  };
  for (const auto& c : cases) {
    // Each case has its own capture, so a failure prints only the log lines of that case.
    tests::LogCapture logs(log::kWarn);
    Parsed r = Feed(c.log);
    // ElementsAre with one element also requires that the entry gives exactly one event.
    EXPECT_THAT(r.summaries, ElementsAre(c.want)) << c.name << "\n" << logs.Text();
  }
  // The reference time is well-formed RFC 3339, yet it is handled like a line that can't be
  // parsed: one warning quotes the line, and the entry falls back to the clock.
  tests::LogCapture logs(log::kWarn);
  Feed(Entry("# Time: 2000-01-01T01:01:01.000000001Z", "select 1;"));
  EXPECT_EQ(logs.Count("cannot parse time: \"# Time: 2000-01-01T01:01:01.000000001Z\""), 1u) << logs.Text();
}

// An empty want means that the entry is dropped, and an empty logged means that nothing may be
// logged at kWarn or above. So an accepted entry must be silent, and a rejected one must say why
// exactly once.
TEST(SlowlogParser, FieldsOfTheUserAndStatisticsLines) {
  struct Case {
    std::string name, log, want, logged;
  };
  // This user line has no Id, which is why the cases built with it expect an empty conn and
  // unknown_database.
  auto stats = [](std::string_view s) { return "# User@Host: u[u] @ h []\n" + std::string(s) + "\nselect 1;"; };
  // With a blank host the pattern captures a single space, and the origin becomes the bracketed
  // address. The Rows_examined group runs to the end of the line, so with the extra fields the
  // parser has to take 7 from "7 Thread_id: 8 ...", while "many rows" is rejected and logged
  // whole. The value in the wrap window lies 835 microseconds below 2^64 microseconds and is
  // expected as one microsecond, without a warning. The upper bound is 365 days: 31536000 seconds,
  // so 31536001 is one too many.
  std::vector<Case> cases = {
      {"blank host: the address", "# User@Host: app[proxy] @  [10.0.0.7]  Id: 12\n# Query_time: 1 Lock_time: 0 "
                                  "Rows_sent: 2 Rows_examined: 3\nselect 1;",
       "app@10.0.0.7 conn=12 db=null_database text=select 1 action=query dur=1000000000 lock=0 aff=2 exam=3 "
       "end=3600.0 rel=2", ""},
      {"empty first user: the bracketed one", "# User@Host: [root] @ localhost [127.0.0.1]\n# Query_time: 0 "
                                              "Lock_time: 0 Rows_sent: 0 Rows_examined: 0\nselect 1;",
       "root@localhost conn= db=unknown_database text=select 1 action=query dur=0 lock=0 aff=0 exam=0 end=3600.0 "
       "rel=2", ""},
      {"log_slow_extra fields after Rows_examined",
       stats("# Query_time: 0.000123  Lock_time: 0.000002 Rows_sent: 1  Rows_examined: 7 Thread_id: 8 Errno: 0 "
             "Killed: 0 Bytes_received: 0 Bytes_sent: 56 Read_first: 0 Start: 2023-12-27T09:59:59.999877Z End: "
             "2023-12-27T10:00:00.000000Z"),
       "u@h conn= db=unknown_database text=select 1 action=query dur=123000 lock=2000 aff=1 exam=7 end=3600.0 "
       "rel=2", ""},
      {"Query_time in the wrap window",
       stats("# Query_time: 18446744073709.550781  Lock_time: 0.000001 Rows_sent: 0  Rows_examined: 0"),
       "u@h conn= db=unknown_database text=select 1 action=query dur=1000 lock=1000 aff=0 exam=0 end=3600.0 rel=2",
       ""},
      {"Rows_affected replaces Rows_sent",
       stats("# Query_time: 0.5  Lock_time: 0 Rows_sent: 4  Rows_examined: 0\n# Rows_affected: 17  Bytes_sent: 9"),
       "u@h conn= db=unknown_database text=select 1 action=query dur=500000000 lock=0 aff=17 exam=0 end=3600.0 "
       "rel=2", ""},
      {"Query_time beyond a year", stats("# Query_time: 31536001  Lock_time: 0 Rows_sent: 0  Rows_examined: 0"), "",
       "invalid Query_time \"31536001\" 3.1536001e+07 > 3.1536e+07 : \"# Query_time: 31536001  Lock_time: 0 "
       "Rows_sent: 0  Rows_examined: 0\""},
      {"negative Query_time", stats("# Query_time: -1  Lock_time: 0 Rows_sent: 0  Rows_examined: 0"), "",
       "cannot parse Query_time: \"-1\""},
      {"bad Lock_time", stats("# Query_time: 1  Lock_time: x Rows_sent: 0  Rows_examined: 0"), "",
       "cannot parse Lock_time: \"x\""},
      {"bad Rows_sent", stats("# Query_time: 1  Lock_time: 0 Rows_sent: -2  Rows_examined: 0"), "",
       "cannot parse Rows_sent: \"-2\""},
      {"bad Rows_examined", stats("# Query_time: 1  Lock_time: 0 Rows_sent: 0  Rows_examined: many rows"), "",
       "cannot parse Rows_examined: \"many rows\""},
      {"statistics line not matching", stats("# Query_time: 1 Rows_sent: 0"), "",
       "cannot parse meta line: \"# Query_time: 1 Rows_sent: 0\""},
      {"user line not matching", "# User@Host: nobody\n# Query_time: 1  Lock_time: 0 Rows_sent: 0  Rows_examined: 0\n"
                                 "select 1;", "", "cannot parse user line: \"# User@Host: nobody\""},
  };
  for (const auto& c : cases) {
    tests::LogCapture logs(log::kWarn);
    Parsed r = Feed(c.log);
    if (c.want.empty()) {
      EXPECT_THAT(r.summaries, IsEmpty()) << c.name;
    } else {
      EXPECT_THAT(r.summaries, ElementsAre(c.want)) << c.name;
    }
    if (c.logged.empty()) {
      EXPECT_THAT(logs.Lines(), IsEmpty()) << c.name;
    } else {
      // The expected text includes the offending value or line, so the check also covers what the
      // warning quotes.
      EXPECT_EQ(logs.Count(c.logged), 1u) << c.name << "\n" << logs.Text();
    }
  }
}

// All entries go through one Feed call, because the remembered databases belong to the parser.
TEST(SlowlogParser, ConnectionsRememberTheirDatabaseUntilQuit) {
  // Connection 5 runs use once, and its next entry still has shop. Connection 6 never ran it and
  // gets null_database, and so does 5 after Quit. An entry without an id still takes the database
  // from its own use line. On the second entry of thread 8 the schema is empty and the pattern
  // captures "QC_hit:" in its place; the expected null_database shows that neither this word nor
  // the earlier inv is used.
  Parsed r = Feed(
      "# User@Host: u[u] @ h []  Id: 5\n# Query_time: 0 Lock_time: 0 Rows_sent: 0 Rows_examined: 0\n"
      "use `shop`;\nselect 1;\n"
      "# User@Host: u[u] @ h []  Id: 5\n# Query_time: 0 Lock_time: 0 Rows_sent: 0 Rows_examined: 0\nselect 2;\n"
      "# User@Host: u[u] @ h []  Id: 6\n# Query_time: 0 Lock_time: 0 Rows_sent: 0 Rows_examined: 0\nselect 3;\n"
      "# User@Host: u[u] @ h []  Id: 5\n# Query_time: 0 Lock_time: 0 Rows_sent: 0 Rows_examined: 0\n"
      "# administrator command: Quit;\n"
      "# User@Host: u[u] @ h []  Id: 5\n# Query_time: 0 Lock_time: 0 Rows_sent: 0 Rows_examined: 0\nselect 4;\n"
      "# User@Host: u[u] @ h []\n# Query_time: 0 Lock_time: 0 Rows_sent: 0 Rows_examined: 0\nuse app;\nselect 5;\n"
      // MariaDB: the thread line names the connection and its schema; an
      // empty schema is written as "Schema:   QC_hit: No".
      "# User@Host: u[u] @ h []\n# Thread_id: 8  Schema: inv  QC_hit: No\n"
      "# Query_time: 0 Lock_time: 0 Rows_sent: 0 Rows_examined: 0\nselect 6;\n"
      "# User@Host: u[u] @ h []\n# Thread_id: 8  Schema:   QC_hit: No\n"
      "# Query_time: 0 Lock_time: 0 Rows_sent: 0 Rows_examined: 0\nselect 7;\n");
  std::vector<std::string> dbs;
  for (auto& e : r.events) dbs.push_back(std::string(e->Text()) + ":" + std::string(e->Database()));
  // There are eight statement or command entries up to select 7, but seven strings: the Quit entry
  // makes no event.
  EXPECT_THAT(dbs, ElementsAre("select 1:shop", "select 2:shop", "select 3:null_database", "select 4:null_database",
                               "select 5:app", "select 6:inv", "select 7:null_database"));
  // Index 5 is select 6, whose user line has no Id; its connection comes from the thread line.
  EXPECT_EQ(r.events[5]->ConnectionId(), "8");
}

// The first loop names kMaxConnections + 1 connections, one more than are remembered, so the
// database of connection 0 has to go.
TEST(SlowlogParser, ForgetsTheDatabaseOfTheConnectionWrittenLongestAgo) {
  std::string log;
  for (int i = 0; i <= int{kMaxConnections}; ++i) {
    log += "# User@Host: u[u] @ h []\n# Thread_id: " + std::to_string(i) +
           "  Schema: db  QC_hit: No\n# Query_time: 0 Lock_time: 0 Rows_sent: 0 Rows_examined: 0\nselect 1;\n";
  }
  // The order matters: 0 is asked for before 1. If looking up the forgotten 0 pushed out the next
  // oldest connection, 1 would have lost its database too, and the expected "db" would fail. These
  // entries give the id on the user line, so they also show that it and Thread_id name the same
  // connection.
  for (int id : {0, 1, int{kMaxConnections}}) {
    log += "# User@Host: u[u] @ h []  Id: " + std::to_string(id) +
           "\n# Query_time: 0 Lock_time: 0 Rows_sent: 0 Rows_examined: 0\nselect 2;\n";
  }
  Parsed r = Feed(log);
  // The first loop makes kMaxConnections + 1 events and the second three more, so the tail starts
  // at index kMaxConnections + 1.
  ASSERT_EQ(r.events.size(), size_t{kMaxConnections} + 4);
  auto tail = std::vector<std::string>{std::string(r.events[kMaxConnections + 1]->Database()),
                                       std::string(r.events[kMaxConnections + 2]->Database()),
                                       std::string(r.events[kMaxConnections + 3]->Database())};
  EXPECT_THAT(tail, ElementsAre("null_database", "db", "db"));
}

TEST(SlowlogParser, StatementLinesAndTheLinesBeforeThem) {
  struct Case {
    std::string name, body, text, action;
  };
  // Only the last semicolon is removed: the one after b ends a line but not the statement, and the
  // line breaks are kept. Comment lines, use and SET timestamp are taken off the front of the
  // text, but SET NAMES stays, since it is the statement itself. An administrator Prepare changes
  // the action of the statement after it.
  std::vector<Case> cases = {
      {"three lines, the final ; removed", "select a,\n  b;\nfrom t;", "select a,\n  b;\nfrom t", "query"},
      {"MariaDB's meta lines before use and SET",
       "# Rows_affected: 0  Bytes_sent: 60\n# Full_scan: No  Full_join: No\n# Filesort: No\n#\n"
       "# explain: id\tselect_type\ttable\n# explain: 1\tSIMPLE\tNULL\n#\nuse shop;\nSET timestamp=1703671205;\n"
       "select 1;",
       "select 1", "query"},
      {"administrator Prepare, then a statement", "# administrator command: Prepare;\nselect ?;", "select ?",
       "prepare"},
      {"a SET statement of its own is text", "SET NAMES utf8;", "SET NAMES utf8", "query"},
  };
  for (const auto& c : cases) {
    Parsed r = Feed(Entry("# Time: 2023-12-27T10:00:00Z", c.body));
    ASSERT_EQ(r.events.size(), 1u) << c.name;
    EXPECT_EQ(r.events[0]->Text(), c.text) << c.name;
    EXPECT_EQ(r.events[0]->Action(), c.action) << c.name;
  }
  // The body of the MariaDB case is used again with a short-form time line, because after an RFC
  // 3339 one its SET timestamp is ignored. It is picked by position, so it must stay the second
  // case.
  Parsed shop = Feed(Entry("# Time: 231227 10:00:00", cases[1].body));
  EXPECT_EQ(shop.events[0]->Database(), "shop");
  EXPECT_EQ(shop.events[0]->CompletionTimestamp(), base::FromUnixNano((kTen + 5) * 1000000000));
}

// A statement of more lines than any real one keeps its first megabyte; the
// entry after it is read as usual.
TEST(SlowlogParser, AStatementPastTheLimitKeepsItsFirstMegabyte) {
  tests::LogCapture logs(log::kWarn);
  std::string body = "select 1";
  // Each added line is 1002 bytes plus its newline, and the body grows past three times the limit,
  // so the parser has many lines left to drop after the cut.
  const std::string line = ", " + std::string(1000, 'x');
  while (body.size() < 3 * kMaxStatementBytes) body += "\n" + line;
  Parsed r = Feed(Entry("# Time: 2023-12-27T10:00:00Z", body + ";") + "\n" +
                  Entry("# Time: 2023-12-27T10:00:01Z", "select 2;"));
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_LE(r.events[0]->Text().size(), kMaxStatementBytes);
  // Together the two bounds leave room for a cut between lines: the text may end short of the
  // limit, but by less than one line and its newline, 1003 bytes.
  EXPECT_GT(r.events[0]->Text().size(), kMaxStatementBytes - line.size() - 1);
  EXPECT_TRUE(r.events[0]->Text().starts_with("select 1\n, xxx"));
  EXPECT_TRUE(r.events[0]->DigestIsTruncated());
  EXPECT_EQ(r.events[1]->Text(), "select 2");
  // The cut must not carry over: the next entry starts with an empty text and a clear flag.
  EXPECT_FALSE(r.events[1]->DigestIsTruncated());
  // One warning is expected for the whole statement, not one for each dropped line.
  EXPECT_EQ(logs.Count("slow-log statement longer than 1048576 bytes: the rest is dropped"), 1u) << logs.Text();
}

TEST(SlowlogParser, AdministratorCommandsAloneMakeNoEventAndUnknownWordsAreLoggedOnce) {
  // Captured from kInfo up, where the tests above start at kWarn.
  tests::LogCapture logs(log::kInfo);
  // The two Binlog Dump entries differ only in their semicolons. The logged command has none, so
  // both of the first one's are removed, and the second entry adds no line.
  Parsed r = Feed(Entry("", "# administrator command: Prepare;") + "\n" + Entry("", "# administrator command: Ping;") +
               "\n" + Entry("", "# administrator command: Binlog Dump;;") + "\n" +
               Entry("", "# administrator command: Binlog Dump;"));
  EXPECT_THAT(r.summaries, IsEmpty());
  EXPECT_EQ(logs.Count("ADMIN CMD \"Binlog\": \"# administrator command: Binlog Dump\""), 1u) << logs.Text();
  // The bare prefix is counted too, which shows that Prepare and Ping are known words and are not
  // logged.
  EXPECT_EQ(logs.Count("ADMIN CMD"), 1u) << logs.Text();
}

// The event itself is kept, so the statement still counts; only its text is withheld, with the
// reason in its place. The digest is checked separately because it is made from the statement as
// well.
TEST(SlowlogParser, SensitiveStatementsLoseTheirText) {
  for (const char* stmt : {"SET PASSWORD FOR u = PASSWORD('secret');", "CREATE USER u IDENTIFIED BY 'secret';",
                           "ALTER USER u IDENTIFIED BY 'secret';"}) {
    Parsed r = Feed(Entry("", stmt));
    ASSERT_EQ(r.events.size(), 1u) << stmt;
    EXPECT_TRUE(r.events[0]->TextIsEmpty()) << stmt;
    EXPECT_EQ(r.events[0]->TextEmptyReason(), "sensitive-data") << stmt;
    EXPECT_EQ(r.events[0]->Digest().find("secret"), std::string_view::npos) << stmt;
  }
}

TEST(SlowlogParser, FlushMarkersAndTheEndOfInput) {
  const std::string entry = Entry("# Time: 2023-12-27T10:00:00Z", "select 1;");
  // The first newline ends the statement line and the second makes the empty line.
  EXPECT_EQ(Feed(entry + "\n\n", /*close=*/false).events.size(), 1u) << "an empty line emits at once";
  EXPECT_EQ(Feed("# Time: 2023-12-27T10:00:00Z\n# User@Host: u[u] @ h []\n\n# Query_time: 0 Lock_time: 0 "
                 "Rows_sent: 0 Rows_examined: 0\nselect 1;\n", false)
                .events.size(),
            0u)
      << "an empty line mid-entry drops it";
  // The same entry is fed twice, so the only thing that can make the difference between no event
  // and one is Close.
  EXPECT_EQ(Feed(entry, /*close=*/false).events.size(), 0u);
  EXPECT_EQ(Feed(entry, /*close=*/true).events.size(), 1u);
  EXPECT_EQ(Feed("/usr/sbin/mariadbd, Version: 10.11 started with:\nTcp port: 3306  Unix socket: /s\n"
                 "Time                 Id Command    Argument\n" + entry)
                .events.size(),
            1u)
      << "banners are ignored";
  // The commit gives the one event; the entry that holds only a comment gives none.
  EXPECT_EQ(Feed(Entry("", "commit;") + "\n" + Entry("", "/* only a comment */;")).events.size(), 1u)
      << "a statement without a verb makes no event";
}

// The task is the only other party: this thread sends batches, receives events and closes the
// input, and the task has to end its own output in answer.
TEST(SlowlogParser, ParseTaskReadsBatchesAsOneLineStreamThenClosesItsChannel) {
  // There is room for 16 batches and three are sent, so sending does not depend on how fast the
  // task reads.
  base::Chan<base::LineBatch> lines(16);
  auto task = Parse(lines);
  auto send = [&](std::initializer_list<const char*> batch) {
    base::LineBatch b;
    for (const char* l : batch) b.Add(l);
    lines.Send(b.Take());
  };
  // An entry across two batches; a flush marker inside one emits at once;
  // the close emits the last entry.
  send({"# Time: 2023-12-27T10:00:00.123456Z", "# User@Host: root[root] @ localhost []  Id:     5",
        "# Query_time: 2.5  Lock_time: 0.0001 Rows_sent: 1  Rows_examined: 10"});
  send({"select * from t where a = 1;", "", "# Time: 2023-12-27T10:00:01Z",
        "# User@Host: root[root] @ localhost []  Id:     5"});
  send({"# Query_time: 0.5  Lock_time: 0.0001 Rows_sent: 1  Rows_examined: 10", "select 2;"});
  std::vector<std::string> texts;
  // The input is still open here, so the first event can't be the result of closing it.
  auto first = task->Events().Receive();
  ASSERT_TRUE(first);
  texts.emplace_back((*first)->Text());
  // Closing the input makes the task emit the pending select 2 and then close its events. The loop
  // below ends only on that second close; without it, Receive would go on waiting.
  lines.Close();
  while (auto e = task->Events().Receive()) texts.emplace_back((*e)->Text());
  EXPECT_THAT(texts, ElementsAre("select * from t where a = 1", "select 2"));
  task->Join();
}

// The completion time moves from kTen to kTen + 2 s, and the start has to move with it, to kTen +
// 1.7 s. If the start stayed behind, the difference would be 2.3 s instead of 300 ms.
TEST(SlowlogParser, AdjustBaseTsKeepsTheDuration) {
  auto e = EventForTest::Make(base::FromUnixNano(kTen * 1000000000), TsReliability::kTimeLine,
                              std::chrono::milliseconds(300));
  e->AdjustBaseTs(base::FromUnixNano((kTen + 2) * 1000000000));
  EXPECT_EQ(e->CompletionTimestamp() - e->Timestamp(), std::chrono::milliseconds(300));
  EXPECT_EQ(base::UnixNano(e->Timestamp()), (kTen + 2) * 1000000000 - 300000000);
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::slowlog::parser
