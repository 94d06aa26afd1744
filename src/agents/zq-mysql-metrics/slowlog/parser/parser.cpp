/*
 * Turns the lines of a slow query log into query events with a small state machine. Line passes
 * each line to the step of the current state, and the steps fill one pending event: time, user,
 * statistics, then statement text. An entry is known to be complete only from what follows it, so
 * finish runs on the next time or user line, on an empty line, or from Close. It digests the text,
 * settles the database and hands the event to the sink. Each connection's database is remembered
 * between entries. ParseTask runs a parser between two channels, so a slow consumer holds up the
 * reading.
 */
#include "agents/zq-mysql-metrics/slowlog/parser/parser.h"

#include <ctime>
#include <utility>

#include "agents/proto/mysql/mysql.h"
#include "agents/proto/mysql/sensitive/sensitive.h"
#include "agents/zq-mysql-metrics/slowlog/parser/patterns.h"
#include "base/text.h"
#include "base/time.h"
#include "core/ident/ident.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics::slowlog::parser {

namespace {

// Line and Close also pass this bare prefix to query as a made-up line, to end an entry when no
// real line does.
constexpr std::string_view kTimePrefix = "# Time: ";
constexpr std::string_view kUserPrefix = "# User@Host:";
constexpr std::string_view kThreadPrefix = "# Thread_id:";
constexpr std::string_view kStatsPrefix = "# Query_time:";
constexpr std::string_view kRowsAffectedPrefix = "# Rows_affected:";
constexpr std::string_view kAdminPrefix = "# administrator command: ";

// Times at or before 2000-01-01 01:01:01.000000001 UTC are no usable time.
constexpr int64_t kReferenceUnix = 946688461;
const base::WallTime kReference = base::FromUnixNano(kReferenceUnix * 1000000000 + 1);

// A year's worth of seconds: longer query times are rejected, except those
// of the wrap window, a negative time the server wrote as an unsigned
// count of microseconds.
constexpr double kMaxQueryTime = 31536000;
// 2^64 microseconds are 18446744073709.551616 s, so a time of -1 microsecond is logged as
// 18446744073709.551615 and falls between these bounds.
constexpr double kWrapLow = 18446744073709, kWrapHigh = 18446744073710;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Digits only: an empty text, a sign or a blank gives nullopt. The test before each step stops
// overflow: after 1844674407370955161 a final 5 still fits, a 6 does not.
std::optional<uint64_t> unsignedDecimal(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Seconds as the server writes them ("2.500123"); nullopt for no number or
// a negative one. Plain decimals are read exactly to the nanosecond; other
// number forms go through a double.
std::optional<double> seconds(std::string_view s, int64_t* nanos) {
  size_t dot = s.find('.');
  auto whole = unsignedDecimal(s.substr(0, dot));
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // The bound on the whole part keeps whole * 1e9 + f inside int64_t. A form such as "2." or ".5"
  // fails here, because one part is empty, and goes to strtod.
  if (whole && *whole < 9000000000ULL && (dot == std::string_view::npos || unsignedDecimal(frac))) {
    int64_t f = 0;
    // Pads the fraction to nine digits and ignores further ones: "2.500123" gives f = 500123000.
    for (size_t i = 0; i < 9; ++i) f = f * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    *nanos = static_cast<int64_t>(*whole) * 1000000000 + f;
    return static_cast<double>(*whole) + static_cast<double>(f) / 1e9;
  }
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Trailing characters make the whole text invalid, and !(v >= 0) refuses NaN as well as negative
  // numbers. Infinity passes, with nanos held at INT64_MAX; meta then rejects it as a query time
  // and shortens it as a lock time.
  if (text.empty() || end != text.c_str() + text.size() || !(v >= 0)) return std::nullopt;
  *nanos = v * 1e9 < 9.2e18 ? static_cast<int64_t>(v * 1e9) : INT64_MAX;
  return v;
}

// "YYMMDD H:MM:SS" or "YYMMDD HH:MM:SS", one or more blanks between, as UTC.
std::optional<base::WallTime> shortTime(std::string_view s) {
  // Reads n digits at a position; -1 means that the text is too short or holds another character,
  // so callers need no bounds check of their own.
  auto digits = [&](size_t at, size_t n) -> int {
    if (at + n > s.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int yy = digits(0, 2), mon = digits(2, 2), day = digits(4, 2);
  size_t i = 6;
  if (yy < 0 || mon < 0 || day < 0 || i >= s.size() || s[i] != ' ') return std::nullopt;
  while (i < s.size() && s[i] == ' ') ++i;
  // In "240131  9:05:07" the character after the 9 is a colon, so the hour has one digit;
  // otherwise two are required.
  size_t hourLen = i + 1 < s.size() && s[i + 1] == ':' ? 1 : 2;
  int hour = digits(i, hourLen);
  i += hourLen;
  if (hour < 0 || i >= s.size() || s[i] != ':') return std::nullopt;
  int min = digits(i + 1, 2);
  if (min < 0 || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
  int sec = digits(i + 4, 2);
  if (sec < 0 || i + 6 != s.size()) return std::nullopt;
  // Second 60 is allowed for a leap second; timegm carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  // Two-digit years from 69 on belong to the 1900s: 24 gives 2024, 99 gives 1999. The latter is
  // read here but refused by start, which takes nothing up to kReference.
  tm.tm_year = (yy >= 69 ? 1900 + yy : 2000 + yy) - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return base::FromUnixNano(static_cast<int64_t>(timegm(&tm)) * 1000000000);
}

}  // namespace

Parser::Parser(Sink sink, base::Clock& clock, uint32_t maxConnections)
    : sink_(std::move(sink)), clock_(clock), connections_(proto::utils::stringdllist::List::New(maxConnections)) {
  // Room for every remembered connection is taken at once, so the map need not rehash while it
  // fills.
  databases_.reserve(maxConnections);
}

void Parser::Line(std::string_view line) {
  if (line.empty()) {
    // Only an entry that already has statement text is emitted; one cut short earlier is dropped,
    // as the state goes back to kStart in either case.
    if (state_ == State::kQuery && pending_ && !pending_->text_.empty()) query(kTimePrefix);
    state_ = State::kStart;
    return;
  }
  // Taken before the state machine, so this line neither changes the state nor becomes part of a
  // statement.
  if (startsWith(line, kRowsAffectedPrefix)) {
    rowsAffected(line);
    return;
  }
  // With a user line after a statement, query emits the old entry and returns kStart, then start
  // opens the new one and returns kMeta. When the state was kStart already, start has seen the
  // line and must not run twice.
  State next = run(state_, line);
  // The line that ends one entry may begin the next.
  if (next == State::kStart && state_ != State::kStart) next = start(line);
  state_ = next;
}

// An empty line within the text acts as a flush marker, as in Line; the final LF does not produce
// one.
void Parser::Lines(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    Line(text.substr(start, nl - start));
    start = nl + 1;
  }
}

void Parser::Close() {
  if (state_ == State::kQuery && pending_ && !pending_->text_.empty()) query(kTimePrefix);
  state_ = State::kStart;
}

Parser::State Parser::run(State s, std::string_view line) {
  switch (s) {
    case State::kStart: return start(line);
    case State::kUser: return user(line);
    case State::kMeta: return meta(line);
    case State::kQuery: return query(line);
  }
  return State::kStart;
}

Parser::State Parser::start(std::string_view line) {
  if (startsWith(line, kTimePrefix)) {
    std::string_view rest = line.substr(kTimePrefix.size());
    bool shortForm = false;
    // RFC 3339 is tried first. The short form is remembered because it has no zone, which lets
    // setTimestamp correct it later.
    auto t = base::ParseRFC3339(rest);
    if (!t) {
      t = shortTime(rest);
      shortForm = true;
    }
    if (!t || *t <= kReference) {
      log::Warnf("cannot parse time: %q", line);
      return State::kStart;
    }
    pending_ = std::make_shared<QueryEvent>();
    pending_->completionTs_ = *t;
    pending_->timestamp_ = *t;
    pending_->tsReliability_ = TsReliability::kTimeLine;
    pending_->shortFormTime_ = shortForm;
    return State::kUser;
  }
  if (startsWith(line, kUserPrefix)) {
    pending_ = std::make_shared<QueryEvent>();
    pending_->completionTs_ = clock_.Now();
    pending_->timestamp_ = pending_->completionTs_;
    pending_->tsReliability_ = TsReliability::kAgentClock;
    // This same line holds the user, so it is parsed at once and kUser is skipped.
    return user(line);
  }
  return State::kStart;
}

Parser::State Parser::user(std::string_view line) {
  // A second time line in a row ends up here; the kStart returned makes Line offer it to start,
  // where it replaces the first.
  if (!startsWith(line, kUserPrefix)) {
    log::Debugf("cannot parse user line: %q", line);
    return State::kStart;
  }
  UserGroups g;
  if (!MatchUser(line, &g)) {
    log::Warnf("cannot parse user line: %q", line);
    return State::kStart;
  }
  QueryEvent& e = *pending_;
  e.user_ = g.usr1.empty() ? g.usr2 : g.usr1;
  std::string_view origin = base::TrimSpace(g.host);
  e.origin_ = origin.empty() ? base::TrimSpace(g.addr) : origin;
  e.connectionId_ = base::TrimSpace(g.id);
  return State::kMeta;
}

Parser::State Parser::meta(std::string_view line) {
  QueryEvent& e = *pending_;
  if (startsWith(line, kThreadPrefix)) {
    ThreadGroups g;
    if (!MatchThread(line, &g)) {
      log::Warnf("cannot parse meta line: %q", line);
      return State::kStart;
    }
    std::string_view threadId = base::TrimSpace(g.threadId);
    // A thread id that is not a number falls through to the end and drops the entry.
    if (unsignedDecimal(threadId)) {
      std::string_view schema = base::TrimSpace(g.schema);
      // MariaDB writes an empty schema as "Schema:   QC_hit: No": what was
      // captured is then the next field's name.
      if (!schema.empty() && schema.back() == ':') schema = {};
      // The thread id replaces any id from the user line. An empty schema is stored too, so a
      // database remembered earlier for this connection no longer applies.
      e.connectionId_ = threadId;
      setDatabase(e.connectionId_, schema);
      return State::kMeta;
    }
  } else if (startsWith(line, kStatsPrefix)) {
    StatsGroups g;
    if (!MatchStats(line, &g)) {
      log::Warnf("cannot parse meta line: %q", line);
      return State::kStart;
    }
    std::string_view queryText = g.queryTime, lockText = g.lockTime, sentText = g.rowsSent,
                     examinedText = g.rowsExamined;
    int64_t queryNanos = 0, lockNanos = 0;
    auto qt = seconds(queryText, &queryNanos);
    if (!qt) {
      log::Warnf("cannot parse Query_time: %q", queryText);
      return State::kStart;
    }
    if (*qt > kMaxQueryTime) {
      if (!(*qt > kWrapLow && *qt < kWrapHigh)) {
        log::Warnf("invalid Query_time %q %v > %v : %q", queryText, *qt, kMaxQueryTime, line);
        return State::kStart;
      }
      // A wrapped negative time counts as one microsecond; seconds had set it to INT64_MAX.
      queryNanos = 1000;
    }
    auto lt = seconds(lockText, &lockNanos);
    if (!lt) {
      log::Warnf("cannot parse Lock_time: %q", lockText);
      return State::kStart;
    }
    // A lock time above the query time is cut to one microsecond, which also covers a wrapped lock
    // time.
    if (lockNanos > queryNanos) lockNanos = 1000;
    auto sent = unsignedDecimal(sentText);
    if (!sent) {
      log::Warnf("cannot parse Rows_sent: %q", sentText);
      return State::kStart;
    }
    // MySQL's log_slow_extra appends its fields after Rows_examined.
    std::string_view examinedToken = examinedText.substr(0, examinedText.find_first_of(" \t"));
    auto examined = unsignedDecimal(examinedToken);
    if (!examined) {
      log::Warnf("cannot parse Rows_examined: %q", examinedText);
      return State::kStart;
    }
    e.duration_ = base::Duration(queryNanos);
    // The log gives the completion, the event needs the start: completed at 12:00:10 after 2.5 s
    // gives 12:00:07.5.
    e.timestamp_ = e.completionTs_ - e.duration_;
    e.lockTime_ = base::Duration(lockNanos);
    // Rows_sent stands as the affected rows unless a "# Rows_affected:" line follows and replaces
    // it.
    e.rowsAffected_ = *sent;
    e.rowsExamined_ = *examined;
    return State::kQuery;
  }
  log::Debugf("cannot parse meta line: %q", line);
  return State::kStart;
}

Parser::State Parser::query(std::string_view line) {
  if (startsWith(line, kTimePrefix) || startsWith(line, kUserPrefix)) {
    // An entry without statement text, such as a lone administrator command, ends without an
    // event.
    if (!pending_->text_.empty()) finish();
    return State::kStart;
  }
  if (!pending_->text_.empty()) {
    // The 1 is for the newline that joins the lines. cut_ stays set until finish, so the warning
    // comes once per statement and the digest is marked truncated.
    if (pending_->text_.size() + 1 + line.size() > kMaxStatementBytes) {
      if (!cut_) log::Warnf("slow-log statement longer than %d bytes: the rest is dropped", kMaxStatementBytes);
      cut_ = true;
      return State::kQuery;
    }
    pending_->text_ += '\n';
    pending_->text_ += line;
    return State::kQuery;
  }
  return statementLine(line);
}

// The first statement line of an entry, or one of the lines before it.
Parser::State Parser::statementLine(std::string_view line) {
  QueryEvent& e = *pending_;
  if (startsWith(line, "SET ") && line.back() == ';') {
    // Tried on every SET line, as the timestamp may follow other assignments: "SET
    // insert_id=7,timestamp=1700000000;". The server's own SET lines are skipped even when the
    // time is not needed; other SET lines are the statement itself.
    if (setTimestamp(line)) return State::kQuery;
    if (startsWith(line, "SET timestamp=") || startsWith(line, "SET last_insert_id=") ||
        startsWith(line, "SET insert_id=")) {
      return State::kQuery;
    }
  }
  if (startsWith(line, "use ") && line.back() == ';') {
    // Drops "use " and the semicolon: "use `shop`;" has 11 characters, the 6 from position 4 are
    // "`shop`", and the backquotes go next.
    std::string_view db = line.substr(4, line.size() - 5);
    if (!db.empty() && db.front() == '`') db.remove_prefix(1);
    if (!db.empty() && db.back() == '`') db.remove_suffix(1);
    e.database_ = db;
    // finish looks the database up by connection, so an entry with an id needs it in the map;
    // e.database_ alone serves entries without one.
    if (!e.connectionId_.empty()) setDatabase(e.connectionId_, db);
    return State::kQuery;
  }
  // Must come before the test for "# " lines below, which would swallow it.
  if (startsWith(line, kAdminPrefix)) {
    administrator(line);
    return State::kQuery;
  }
  // MariaDB's meta lines after the statistics ("# Full_scan:", "#",
  // "# explain: ...") come before the statement.
  if (line == "#" || startsWith(line, "# ")) return State::kQuery;
  e.text_ = line;
  return State::kQuery;
}

// A "SET timestamp=" line that places the entry in time: for an entry with
// no time line (reliability 1, its seconds plus 500 ms), or with the short
// time form, which has no zone (its seconds, reliability unchanged).
bool Parser::setTimestamp(std::string_view line) {
  QueryEvent& e = *pending_;
  // Succeeds at most once per entry, since both branches below clear the condition that let them
  // run.
  if (e.tsReliability_ != TsReliability::kAgentClock && !e.shortFormTime_) return false;
  size_t at = line.find("timestamp=");
  if (at == std::string_view::npos) return false;
  std::string_view rest = base::TrimSpace(line.substr(at + 10));
  size_t end = rest.find_first_of(",; ");
  if (end == 0 || end == std::string_view::npos) return false;
  auto secs = unsignedDecimal(base::TrimSpace(rest.substr(0, end)));
  if (!secs || *secs > UINT32_MAX || *secs <= static_cast<uint64_t>(kReferenceUnix)) return false;
  const base::WallTime t = base::FromUnixNano(static_cast<int64_t>(*secs) * 1000000000);
  if (e.tsReliability_ == TsReliability::kAgentClock) {
    // Moves start and completion together: 1700000000 becomes a completion at 1700000000.5, and a
    // 2 s query then starts at 1699999998.5.
    e.AdjustBaseTs(t + std::chrono::milliseconds(500));
    e.tsReliability_ = TsReliability::kSetTimestamp;
  } else {
    e.AdjustBaseTs(t);
    e.shortFormTime_ = false;
  }
  return true;
}

void Parser::administrator(std::string_view line) {
  while (!line.empty() && line.back() == ';') line.remove_suffix(1);
  // The prefix ends in a blank, so removing semicolons cannot eat into it and this position stays
  // within the line.
  std::string_view rest = line.substr(kAdminPrefix.size());
  std::string_view word = rest.substr(0, rest.find(' '));
  QueryEvent& e = *pending_;
  if (word == "Ping" || word == "Close" || word == "Reset" || word == "Statistics") return;
  if (word == "Quit") {
    // A later connection with the same id must not inherit this one's database.
    forgetConnection(e.connectionId_);
    return;
  }
  if (word == "Prepare") {
    e.action_ = "prepare";
    return;
  }
  // Each unknown command is logged once; the limit of 1024 keeps odd input from growing the set
  // without end.
  if (reportedCommands_.size() < 1024 && reportedCommands_.emplace(word).second) {
    log::Printf("ADMIN CMD %q: %q", word, line);
  }
}

// Needs a pending event with non-empty text, which its caller query checks.
void Parser::finish() {
  QueryEvent& e = *pending_;
  const bool cut = std::exchange(cut_, false);
  // After a cut, the last character kept is not the statement's end, so a semicolon there stays.
  if (!cut && e.text_.back() == ';') e.text_.pop_back();
  // The digest is made from a copy, so text_ keeps the statement as logged; the buffer is reused
  // for the next one.
  scratch_ = e.text_;
  core::digest::Digest(scratch_, proto::mysql::FlagWord(), digested_);
  if (digested_.verb.empty()) return;
  e.verb_ = digested_.verb;
  e.digest_ = digested_.digest;
  e.id_ = core::ident::IDFromBytes(std::span(reinterpret_cast<const uint8_t*>(e.digest_.data()), e.digest_.size()));
  e.tags_ = std::move(digested_.tags);  // Digest clears them first
  e.digestTrunc_ = digested_.truncated || cut;
  // The first line of a statement is stored whatever its length, so a huge one could otherwise
  // leave this buffer large for good.
  if (scratch_.capacity() > kMaxStatementBytes) std::string().swap(scratch_);
  // Cleared only after digest, verb and id are set, so the event still counts in the metrics.
  if (proto::mysql::sensitive::QueryTextMayContainSensitiveData(e.verb_, e.digest_)) {
    e.text_.clear();
    e.textEmptyReason_ = "sensitive-data";
  }
  if (!e.connectionId_.empty()) {
    auto it = databases_.find(e.connectionId_);
    e.database_ = it == databases_.end() ? std::string() : it->second;
    if (e.database_.empty()) e.database_ = "null_database";
  } else if (e.database_.empty()) {
    e.database_ = "unknown_database";
  }
  // The event now belongs to the sink; e must not be used after this.
  sink_(std::move(pending_));
  pending_.reset();
}

void Parser::rowsAffected(std::string_view line) {
  if (!pending_) return;
  std::string_view n;
  if (!MatchRowsAffected(line, &n)) return;
  // An unreadable number counts as 0 and still replaces the value from Rows_sent.
  pending_->rowsAffected_ = unsignedDecimal(base::TrimSpace(n)).value_or(0);
}

void Parser::setDatabase(const std::string& connection, std::string_view db) {
  databases_[connection] = db;
  auto pushed = connections_.Push(connection);
  // The list chooses which connection to drop; erasing it here keeps the map to the same
  // connections, and so to the same limit.
  if (pushed.status == proto::utils::stringlru::PushStatus::PushEvicted) databases_.erase(pushed.evicted);
}

void Parser::forgetConnection(const std::string& connection) {
  databases_.erase(connection);
  connections_.Evict(connection);
}

ParseTask::ParseTask(base::Chan<base::LineBatch>& lines, base::Clock& clock) {
  // The task uses this, lines and clock by reference, so all three must outlive it.
  task_ = base::Spawn("slowlogParser", [this, &lines, &clock] {
    base::SetBatchScheduling();
    Parser p([this](EventPtr e) { events_.Send(std::move(e)); }, clock);
    while (auto batch = lines.Receive()) {
      for (std::string_view line : *batch) p.Line(line);
    }
    // The last entry has to be sent before the channel closes.
    p.Close();
    events_.Close();
  });
}

std::unique_ptr<ParseTask> Parse(base::Chan<base::LineBatch>& lines, base::Clock& clock) {
  return std::make_unique<ParseTask>(lines, clock);
}

}  // namespace zq::agents::zq_mysql_metrics::slowlog::parser
