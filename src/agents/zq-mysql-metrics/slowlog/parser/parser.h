// The slow query log parser: lines of a MySQL or MariaDB slow query log in,
// one query event per complete entry out.
//
// An entry is an optional "# Time: " line, a "# User@Host:" line, meta lines
// ("# Thread_id:", "# Query_time:", "# Rows_affected:" and the lines servers
// add after them), optional "use", "SET timestamp=" and administrator
// command lines, then the statement over one or more lines. The next time or
// user line, an empty line (the reader's flush marker) or the end of the
// input ends the entry. Malformed lines are logged and drop their entry;
// nothing in the input stops the parser.
//
// The core is `Parser`, without threads, for tests, fuzzing and benchmarks:
//
//   Parser p([&](EventPtr e) { events.push_back(std::move(e)); });
//   for (auto& line : lines) p.Line(line);
//   p.Close();                                  // emits the last entry
//
// `Parse` runs one on its own task between two channels; the lines come in
// batches (base/linebatch.h), read in order, each line as if sent alone:
//
//   base::Chan<base::LineBatch> lines(16);      // a reader sends, then closes
//   auto parse = Parse(lines);                  // joined when it goes
//   while (auto e = parse->Events().Receive()) ...
//
// A parser and everything it remembers (the database of each connection,
// at most 32000 connections, and the administrator commands it reported)
// belong to its one task. An event is never touched by the parser once it
// has been handed out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/proto/utils/stringlru/lru.h"
#include "agents/queryagent/query/query.h"
#include "base/clock.h"
#include "base/linebatch.h"
#include "base/sync.h"
#include "base/task.h"
#include "core/digest/digest.h"

namespace zq::agents::zq_mysql_metrics::slowlog::parser {

// Where an event's completion time came from.
enum class TsReliability : uint8_t {
  kTimeLine = 0,      // the entry's "# Time: " line
  kSetTimestamp = 1,  // the entry's "SET timestamp=" line, plus 500 ms
  kAgentClock = 2,    // the agent's clock when the user line was read
};

// The connections whose database is remembered.
inline constexpr uint32_t kMaxConnections = 32000;
// Events a consumer may leave unread before the parser waits.
inline constexpr size_t kEventsCapacity = 1024;
// The most of an entry's statement kept; further lines of it are dropped and
// its digest counts as truncated, so no log can grow one entry without end.
inline constexpr size_t kMaxStatementBytes = 1 << 20;

class QueryEvent final : public queryagent::query::QueryEvent {
 public:
  std::string_view Action() const override { return action_.empty() ? std::string_view("query") : action_; }
  uint64_t AffectedRows() const override { return rowsAffected_; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return connectionId_; }
  std::string_view Database() const override { return database_; }
  std::string_view Digest() const override { return digest_; }
  bool DigestIsTruncated() const override { return digestTrunc_; }
  base::Duration Duration() const override { return duration_; }
  std::string_view Error() const override { return {}; }
  uint64_t ExaminedRows() const override { return rowsExamined_; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  base::Duration LockTime() const override { return lockTime_; }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin_; }
  uint64_t QueryID() const override { return id_; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return duration_ >= std::chrono::seconds(1); }
  const std::vector<core::digest::Tag>& Tags() const override { return tags_; }
  std::string_view Text() const override { return text_; }
  bool TextIsEmpty() const override { return text_.empty(); }
  std::string_view TextEmptyReason() const override { return textEmptyReason_; }
  base::WallTime Timestamp() const override { return timestamp_; }
  std::string_view User() const override { return user_; }
  std::string_view Verb() const override { return verb_; }
  uint32_t Warnings() const override { return 0; }

  base::WallTime CompletionTimestamp() const { return completionTs_; }
  TsReliability TimestampReliability() const { return tsReliability_; }
  // Moves the event to complete at t; its duration stays.
  void AdjustBaseTs(base::WallTime t) {
    timestamp_ += t - completionTs_;
    completionTs_ = t;
  }

 private:
  friend class Parser;
  friend struct EventForTest;

  uint64_t id_ = 0;
  std::string database_, origin_, user_, verb_, text_, textEmptyReason_, digest_, connectionId_, action_;
  std::vector<core::digest::Tag> tags_;
  uint64_t rowsAffected_ = 0, rowsExamined_ = 0;
  base::Duration duration_{0}, lockTime_{0};
  base::WallTime timestamp_{}, completionTs_{};
  TsReliability tsReliability_ = TsReliability::kTimeLine;
  bool digestTrunc_ = false;
  // The completion time came from the short time form, which has no zone.
  bool shortFormTime_ = false;
};

using EventPtr = std::shared_ptr<QueryEvent>;

// Builds events field by field, for tests of the consumers.
struct EventForTest {
  static EventPtr Make(base::WallTime completion, TsReliability r, base::Duration duration = {},
                       uint64_t id = 1, std::string text = "select 1") {
    auto e = std::make_shared<QueryEvent>();
    e->completionTs_ = completion;
    e->timestamp_ = completion - duration;
    e->duration_ = duration;
    e->tsReliability_ = r;
    e->id_ = id;
    e->text_ = std::move(text);
    e->verb_ = "select";
    e->digest_ = "select ?";
    e->database_ = "null_database";
    return e;
  }
};

class Parser {
 public:
  using Sink = std::function<void(EventPtr)>;
  // `sink` gets every event; it may wait (the parser then waits with it).
  // At most maxConnections connections keep their database.
  explicit Parser(Sink sink, base::Clock& clock = base::DefaultClock(), uint32_t maxConnections = kMaxConnections);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // One line without its terminator; "" is a flush marker.
  void Line(std::string_view line);
  // Each line of a text, split at LF (a final LF ends the last line).
  void Lines(std::string_view text);
  // The end of the input: emits a complete last entry.
  void Close();

 private:
  enum class State { kStart, kUser, kMeta, kQuery };

  State start(std::string_view line);
  State user(std::string_view line);
  State meta(std::string_view line);
  State query(std::string_view line);
  State run(State s, std::string_view line);
  State statementLine(std::string_view line);
  void finish();
  void rowsAffected(std::string_view line);
  void setDatabase(const std::string& connection, std::string_view db);
  void forgetConnection(const std::string& connection);
  bool setTimestamp(std::string_view line);
  void administrator(std::string_view line);

  Sink sink_;
  base::Clock& clock_;
  State state_ = State::kStart;
  EventPtr pending_;
  std::unordered_map<std::string, std::string> databases_;
  proto::utils::stringlru::Lru connections_;
  std::unordered_set<std::string> reportedCommands_;
  core::digest::DigestResult digested_;
  std::string scratch_;
  bool cut_ = false;  // lines of the pending statement were dropped
};

// A parser on its own task, reading `lines` until it is closed; its events
// channel is closed after the last event. Joined on destruction (close
// `lines` first).
class ParseTask {
 public:
  ParseTask(base::Chan<base::LineBatch>& lines, base::Clock& clock);
  ParseTask(const ParseTask&) = delete;
  ParseTask& operator=(const ParseTask&) = delete;

  base::Chan<EventPtr>& Events() { return events_; }
  void Join() { task_.Join(); }

 private:
  base::Chan<EventPtr> events_{kEventsCapacity};
  base::Task task_;
};

std::unique_ptr<ParseTask> Parse(base::Chan<base::LineBatch>& lines, base::Clock& clock = base::DefaultClock());

}  // namespace zq::agents::zq_mysql_metrics::slowlog::parser
