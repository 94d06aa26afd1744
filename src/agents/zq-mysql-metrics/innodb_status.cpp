/*
 * Reads SHOW ENGINE INNODB STATUS from time to time, turns its text into gauge figures and sends
 * events for new deadlocks and foreign key errors. getInnodbStatus passes each tick to an
 * innodbCollector, which either takes a new reading or sends the figures of the last one again. A
 * reading is fetched, split into trimmed lines and cut into titled sections, and section parsers
 * write figures and events through a shared sectionContext. What has to last between parses, such
 * as the ID of the last deadlock, is kept in an innodbMemory, the process-wide one unless the
 * caller gives its own.
 */
#include "agents/zq-mysql-metrics/innodb_status.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "agents/action/action.h"
#include "agents/common/current_error.h"
#include "agents/dbagent/dbagent.h"
#include "agents/dbstatus/dbstatus.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "agents/proto/mysql/mysql.h"
#include "agents/queries/digestqueue.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/privileges.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "agents/zq-mysql-metrics/tables.h"
#include "base/json.h"
#include "base/text.h"
#include "core/ident/ident.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "ewma/ewma.h"
#include "log/log.h"
#include "platform/mysql/errors.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
namespace mysql = platform::mysql;
using Figures = std::map<std::string, double>;
using Lines = std::vector<std::string_view>;

constexpr std::string_view kStatement = "SHOW ENGINE INNODB STATUS";
using platform::mysql::kErrParse;
using platform::mysql::kErrNotSupportedYet;
using platform::mysql::kErrUnknownStorageEngine;
// The least distance between two readings, which holds during a high alert as well.
constexpr Ts kMinGap = 5;
// In nanoseconds: when the moving average of the statement's run time is above half a second,
// readings pause.
constexpr double kPauseAboveNs = 5e8;
constexpr Ts kPauseWindows = 10;
constexpr double kRuntimeDecay = 2.0 / 41;

// ---- the line reader ------------------------------------------------------

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// The value of a digit in bases up to 16, or -1. readInt compares it with its base, so "a" is 10
// in a hexadecimal number and ends a decimal one.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an integer of `base` at `pos`; false when there are no digits or it
// does not fit 64 bits.
bool readInt(std::string_view s, size_t& pos, int base, bool sign, double* out) {
  bool neg = false;
  if (sign && pos < s.size() && (s[pos] == '+' || s[pos] == '-')) neg = s[pos++] == '-';
  uint64_t v = 0;
  const size_t start = pos;
  // The largest magnitude that fits: 2^63 for a negative number, 2^63 - 1 for a signed positive
  // one and 2^64 - 1 for an unsigned one.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (sign ? (uint64_t{1} << 63) - 1 : ~uint64_t{0});
  for (; pos < s.size(); ++pos) {
    const int d = hexDigit(s[pos]);
    if (d < 0 || d >= base) break;
    // Tested before multiplying, so v cannot wrap. For a signed decimal with v =
    // 922337203685477580, the next digit 7 gives exactly 2^63 - 1 and is accepted, while 8 is
    // refused.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // A sign without digits ends here too. pos may have moved past the sign by then, which does not
  // matter because scanLine stops at the first failure.
  if (pos == start) return false;
  // Unsigned counts beyond the signed range read as 0.
  if (!sign && v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) v = 0;
  *out = neg ? -static_cast<double>(v) : static_cast<double>(v);
  return true;
}

// Finds the extent of the number by hand, then converts just that part. Digits before and after
// the point are counted together, so "5." and ".5" both count as numbers and "." does not.
bool readFloat(std::string_view s, size_t& pos, double* out) {
  const size_t start = pos;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  size_t digits = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos, ++digits;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos, ++digits;
  }
  if (digits == 0) return false;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    size_t p = pos + 1;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    const size_t expStart = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    // The exponent is taken only when it has digits: "7e" reads as 7 and leaves the "e" in the
    // line.
    if (p > expStart) pos = p;
  }
  auto v = base::ParseFloat(s.substr(start, pos - start));
  if (!v.ok()) return false;
  *out = *v;
  return true;
}

// ---- sections -------------------------------------------------------------

// How a section parser ended: understood, not understood, or broken off
// (an expected line missing), which abandons the whole parse.
struct outcome {
  enum Kind { kOk, kFail, kBroken } kind = kOk;
  // Set by broken() alone and used for the log message; a plain failure carries no reason.
  std::string why;
};
outcome ok() { return {}; }
outcome fail() { return {outcome::kFail, {}}; }
outcome broken(std::string why) { return {outcome::kBroken, std::move(why)}; }
outcome understood(bool yes) { return yes ? ok() : fail(); }

// What the section parsers share during one parse. It holds references, so it must not outlive the
// input or the result. Figures go straight into the result, so those of earlier sections stay
// there when a later section fails.
struct sectionContext {
  const innodbParseInput& in;
  innodbMemory& memory;
  Figures& figures;
  std::vector<api_client::Event>& events;
  bool mariadb() const { return in.flavour == innodbFlavour::kMariaDB; }
  // "MySQL thread id " and, from MariaDB, "MariaDB thread id ".
  bool isThreadLine(std::string_view line) const {
    return line.starts_with("MySQL thread id ") || (mariadb() && line.starts_with("MariaDB thread id "));
  }
  // The id of a thread line, 0 when it has none.
  double threadId(std::string_view line) const {
    double v[1] = {0};
    if (scanLine(line, "MySQL thread id %d", v).n == 1) return v[0];
    if (mariadb() && scanLine(line, "MariaDB thread id %d", v).n == 1) return v[0];
    return 0;
  }
};

// Looks for the pool's totals. A line that starts with "-" also ends the search, so the lines of a
// later part are not taken for totals; the scan then fails on that line.
outcome parseBufferPoolAndMemory(sectionContext& c, const Lines& body) {
  size_t i = 0;
  while (i < body.size() && !body[i].starts_with("Pending reads ") && !body[i].starts_with("-")) ++i;
  if (i == body.size()) return broken("no pending reads line");
  double reads[1];
  if (scanLine(body[i], "Pending reads %d", reads).n != 1 || reads[0] < 0) return fail();
  if (i + 1 == body.size()) return broken("no pending writes line");
  std::string writes(body[i + 1]);
  // The comma before "single page" is dropped so that one pattern fits both spellings: "flush list
  // 0, single page 0" becomes "flush list 0 single page 0".
  if (size_t at = writes.find(", single page "); at != std::string::npos) writes.replace(at, 2, " ");
  double w[3] = {0, 0, 0};
  if (contains(writes, " single page ")) {
    if (scanLine(writes, "Pending writes: LRU %d, flush list %d single page %d", w).n != 3) return fail();
  } else if (scanLine(writes, "Pending writes: LRU %d, flush list %d", w).n != 2) {
    return fail();
  }
  // w[2] is still 0 when the line has no single page count, and is then reported as 0.
  if (w[0] < 0 || w[1] < 0 || w[2] < 0) return fail();
  // Figures are stored only after both lines have been understood, so a failed section leaves none
  // of its own.
  c.figures["pending_reads"] = reads[0];
  c.figures["pending_lru_writes"] = w[0];
  c.figures["pending_flushlist_writes"] = w[1];
  c.figures["pending_singlepage_writes"] = w[2];
  return ok();
}

// Drops the first bracketed group: the trimmed texts before its "[" and
// after its "]", joined.
std::string cutBracket(std::string_view s) {
  const size_t open = s.find('[');
  const size_t close = s.find(']');
  // Without a "[" the text stays as it is; with a "[" but no "]" everything from the bracket on is
  // dropped.
  if (open == std::string_view::npos) return std::string(s);
  std::string out(base::TrimSpace(s.substr(0, open)));
  if (close != std::string_view::npos) out += base::TrimSpace(s.substr(close + 1));
  return out;
}

// Takes the lines in a fixed order after those of the I/O threads. The normal and ibuf lines may
// be absent, which leaves their figures at 0, but a flushes line is required.
outcome parseFileIo(sectionContext& c, const Lines& body) {
  size_t i = 0;
  while (i < body.size() && body[i].starts_with("I/O thread ")) ++i;
  double normal[2] = {0, 0}, ibuf[3] = {0, 0, 0}, flushes[2] = {0, 0};
  if (i < body.size() && body[i].starts_with("Pending normal")) {
    // The per-thread counts in brackets are cut out, once for reads and once for writes: "reads: 0
    // [0, 0] , aio writes: 0 [0, 0] ," becomes "reads: 0, aio writes: 0,", which fits the pattern
    // below.
    std::string s = cutBracket(body[i]);
    if (contains(s, "[")) s = cutBracket(s);
    const std::string_view t = base::TrimSpace(s);
    // Some servers give only the bracketed counts. What is left then has no totals, and both
    // figures stay 0.
    if (t != "Pending normal aio reads:, aio writes:," && t != "Pending normal aio reads:" &&
        scanLine(t, "Pending normal aio reads: %u, aio writes: %u,", normal).n != 2) {
      return fail();
    }
    ++i;
  }
  if (i < body.size() && body[i].starts_with("ibuf aio reads:")) {
    const std::string_view t = body[i];
    constexpr std::string_view kEmpty = "ibuf aio reads:, log i/o's:, sync i/o's:";
    // The same line without numbers, alone or followed by more after a comma, also leaves its
    // figures at 0.
    if (t != kEmpty && !t.starts_with(std::string(kEmpty) + ",") &&
        scanLine(t, "ibuf aio reads: %u, log i/o's: %u, sync i/o's: %u", ibuf).n != 3) {
      return fail();
    }
    ++i;
  }
  if (i == body.size()) return broken("no pending flushes line");
  if (c.mariadb() && body[i].starts_with("Pending flushes (fsync):")) {
    // MariaDB counts the buffer pool's and the log's fsyncs as one.
    if (scanLine(body[i], "Pending flushes (fsync): %u", &flushes[1]).n != 1) return fail();
  } else if (scanLine(body[i], "Pending flushes (fsync) log: %u; buffer pool: %u", flushes).n != 2) {
    return fail();
  }
  c.figures["pending_normal_aio_reads"] = normal[0];
  c.figures["pending_normal_aio_writes"] = normal[1];
  c.figures["pending_ibuf_aio_reads"] = ibuf[0];
  c.figures["pending_log_io"] = ibuf[1];
  c.figures["pending_sync_io"] = ibuf[2];
  c.figures["pending_log_flushes"] = flushes[0];
  c.figures["pending_pool_flushes"] = flushes[1];
  return ok();
}

// Adds the distance only when both positions were read: a sequence of 1500 and a checkpoint of
// 1200 give 300. It runs after a failed section too and then uses what was stored before the
// failure.
void parseLogPostHandler(Figures& f) {
  auto seq = f.find("log_sequence");
  auto ckpt = f.find("last_checkpoint");
  if (seq != f.end() && ckpt != f.end()) f["checkpoint_distance_bytes"] = seq->second - ckpt->second;
}

// "Log sequence number 0 123" (a high and a low word) or "... 4294967296".
bool readLsn(std::string_view line, std::string_view pattern, double* out) {
  double v[2] = {0, 0};
  // The number of values tells the two forms apart. With one value it is the position itself; with
  // two, the first counts units of 2^32, so "1 5" is 4294967301.
  const int n = scanLine(line, pattern, v).n;
  if (n < 1 || v[0] < 0 || v[1] < 0) return false;
  *out = n == 1 ? v[0] : v[0] * 4294967296.0 + v[1];
  return true;
}

outcome parseLogLines(sectionContext& c, const Lines& body) {
  bool sequenceRead = false;
  for (std::string_view line : body) {
    if (line.starts_with("Log sequence number ")) {
      double v = 0;
      if (!readLsn(line, "Log sequence number %d %d", &v)) return fail();
      c.figures["log_sequence"] = v;
      sequenceRead = true;
    } else if (line.starts_with("Last checkpoint at ")) {
      double v = 0;
      if (!readLsn(line, "Last checkpoint at %d %d", &v)) return fail();
      c.figures["last_checkpoint"] = v;
    } else if (line.ends_with(" pending chkp writes")) {
      double v[3] = {0, 0, 0};
      // "%s" fills a slot as well, with 0, so the checkpoint writes are in v[2] and not in v[1].
      // It takes any single word, so the wording after "pending log" may differ.
      if (scanLine(line, "%d pending log %s %d pending chkp writes", v).n != 3 || v[0] < 0 || v[2] < 0) {
        return fail();
      }
      c.figures["pending_log_writes"] = v[0];
      c.figures["pending_checkpoint_writes"] = v[2];
    } else if (contains(line, " log i/o's done, ")) {
      // This line marks a complete section for MySQL. If it never comes, the loop runs out and the
      // section fails.
      return ok();
    }
  }
  // MariaDB writes no i/o count: its section ends with the checkpoint.
  return understood(c.mariadb() && sequenceRead);
}

outcome parseLog(sectionContext& c, const Lines& body) {
  outcome o = parseLogLines(c, body);
  parseLogPostHandler(c.figures);
  return o;
}

// Neither line is required as long as the section has a first line: what is absent simply gives no
// figure.
outcome parseRowOperations(sectionContext& c, const Lines& body) {
  if (body.empty()) return broken("empty section");
  size_t i = 0;
  if (contains(body[0], "queries inside InnoDB")) {
    double v[2] = {0, 0};
    if (scanLine(body[0], "%d queries inside InnoDB, %d queries in queue", v).n != 2 || v[0] < 0 || v[1] < 0) {
      return fail();
    }
    c.figures["processing_queries"] = v[0];
    c.figures["queued_queries"] = v[1];
    if (body.size() == 1) return ok();
    i = 1;
  }
  double views[1] = {0};
  const int n = scanLine(body[i], "%d read views open inside InnoDB", views).n;
  // A line that does not begin with a number is not the read views line. The section still counts
  // as understood, without open_views.
  if (n == 0) return ok();
  if (views[0] < 0) return fail();
  c.figures["open_views"] = views[0];
  return ok();
}

// ---- TRANSACTIONS -----------------------------------------------------------

// The age in seconds of "<prefix>7 sec...", or nothing.
std::optional<double> transactionAge(std::string_view state, std::string_view pattern) {
  // The text is cut before " sec", so the pattern can end at the number: "ACTIVE 7 sec" is scanned
  // as "ACTIVE 7" and gives 7.
  const size_t sec = state.find(" sec");
  if (sec == std::string_view::npos) return std::nullopt;
  double v[1] = {0};
  if (scanLine(state.substr(0, sec), pattern, v).n != 1 || v[0] < 0) return std::nullopt;
  return v[0];
}

// Puts each transaction line into exactly one state and counts lock waits from lines of their own.
// The times are the longest of their kind, not sums: active transactions of 3 and 40 seconds
// report a count of 2 and a time of 40 seconds.
outcome parseTransactions(sectionContext& c, const Lines& body) {
  double notStarted = 0, committed = 0, rollback = 0, prepared = 0, active = 0, idle = 0, other = 0, locks = 0;
  double preparedAge = 0, activeAge = 0, idleSleep = 0, lockWait = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const std::string_view line = body[i];
    if (line.starts_with("---TRANSACTION ")) {
      double id[1];
      // The id is checked for its form only and its value is not used. MariaDB's form starts with
      // a bracket, which "%x" cannot read, so its beginning is enough.
      const bool mariadbId = c.mariadb() && line.starts_with("---TRANSACTION (0x");
      if (!mariadbId && scanLine(line, "---TRANSACTION %x", id).n != 1) return fail();
      const size_t comma = line.find(", ");
      if (comma == std::string_view::npos) return broken("a transaction line without a state");
      const std::string_view state = line.substr(comma + 2);
      if (state.starts_with("not started")) {
        ++notStarted;
      } else if (state.starts_with("COMMITTED IN MEMORY")) {
        ++committed;
      } else if (state.starts_with("forced rollback")) {
        ++rollback;
      } else if (state.starts_with("ACTIVE (PREPARED) ")) {
        // This state has to be tested before plain "ACTIVE ", which it also begins with. There the
        // scan would meet the bracket instead of a number and fail the whole section.
        std::optional<double> age = transactionAge(state, "ACTIVE (PREPARED) %f");
        if (!age) return fail();
        ++prepared;
        preparedAge = std::max(preparedAge, *age);
      } else if (state.starts_with("ACTIVE ")) {
        std::optional<double> age = transactionAge(state, "ACTIVE %f");
        if (!age) return fail();
        ++active;
        activeAge = std::max(activeAge, *age);
        // Idle transactions are looked for only when they are older than a second and the caller
        // gave a way to learn how long a thread has slept.
        if (*age > 1 && c.in.sleep != nullptr && *c.in.sleep) {
          double thread = 0;
          // The thread line belongs to this transaction only if it comes before the next
          // transaction line, so the search stops there.
          for (size_t j = i + 1; j < body.size() && !body[j].starts_with("---TRANSACTION "); ++j) {
            if (c.isThreadLine(body[j])) {
              thread = c.threadId(body[j]);
              break;
            }
          }
          if (thread > 0) {
            const double sleep = static_cast<double>((*c.in.sleep)(static_cast<uint64_t>(thread)));
            // The sleep has to fit inside the transaction. With an age of 30, a sleep of 12 counts
            // as idle for 12 seconds, while a sleep of 45 is not counted.
            if (sleep > 0 && sleep <= *age) {
              ++idle;
              idleSleep = std::max(idleSleep, sleep);
            }
          }
        }
      } else {
        ++other;
        if (c.memory.warnUnknownState) {
          // Cleared in the lasting memory, so the warning comes once and not again at each
          // reading.
          c.memory.warnUnknownState = false;
          log::Warnln("SHOW ENGINE INNODB STATUS: unknown TRX state", line);
        }
      }
    } else if (line.starts_with("------- TRX HAS BEEN WAITING ")) {
      double v[1] = {0};
      double wait = 0;
      // This form has to match to its end. The form in seconds begins with the same words and a
      // number, so testing the count of values alone would take 7 seconds for 7 microseconds.
      if (c.mariadb() && scanLine(line, "------- TRX HAS BEEN WAITING %f us FOR THIS LOCK", v).complete) {
        wait = v[0] / 1e6;
      } else if (scanLine(line, "------- TRX HAS BEEN WAITING %f SEC FOR THIS LOCK TO BE GRANTED:", v).n == 1) {
        wait = v[0];
      } else {
        return fail();
      }
      if (wait < 0) return fail();
      ++locks;
      lockWait = std::max(lockWait, wait);
    }
  }
  // The figures are written together at the end, zeros included, so a state that no transaction is
  // in any more drops to 0 instead of vanishing. A failure above writes none of them.
  Figures& f = c.figures;
  f["trx.state.notstarted.count"] = notStarted;
  f["trx.state.committed.count"] = committed;
  f["trx.state.rollback.count"] = rollback;
  f["trx.state.prepared.count"] = prepared;
  f["trx.state.prepared.time_us"] = preparedAge * 1e6;
  f["trx.state.active.count"] = active;
  f["trx.state.active.time_us"] = activeAge * 1e6;
  f["trx.state.active.idle.count"] = idle;
  f["trx.state.active.idle.time_us"] = idleSleep * 1e6;
  f["trx.state.other.count"] = other;
  // Idle transactions are left out of the sum because they are already counted as active.
  f["trx.count"] = notStarted + committed + rollback + prepared + active + other;
  f["trx.lock.count"] = locks;
  f["trx.lock.time_us"] = lockWait * 1e6;
  return ok();
}

// ---- LATEST DETECTED DEADLOCK ----------------------------------------------

// The decimal number between `prefix` and `suffix` of the line, 0 when it
// is none; nothing when the line is not of that form.
std::optional<uint64_t> numberBetween(std::string_view line, std::string_view prefix, std::string_view suffix) {
  // The length is tested first, so that beginning and end cannot overlap in a short line and the
  // subtraction below cannot wrap.
  if (line.size() < prefix.size() + suffix.size() || !line.starts_with(prefix) || !line.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string_view digits = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  auto v = base::ParseUint(digits, 10);
  return v.ok() ? *v : 0;
}

// The ID is written as 16 hexadecimal digits with leading zeros: 255 gives
// "host.queries.q.00000000000000ff.time_us".
std::string queryMetric(uint64_t id) { return base::Sprintf("host.queries.q.%016x.time_us", id); }

api_client::Event innodbEvent(std::string type, Ts start) {
  api_client::Event e;
  e.Start = start;
  e.UUID = core::uuid::Rand();
  e.Host = dbagent::hostId;
  e.Type = std::move(type);
  e.Level = "warn";
  return e;
}

// A digest of 0 stands for an unknown query, and the event then gets no metric name.
api_client::Event deadlockEvent(Ts now, uint64_t digest, std::string message) {
  api_client::Event e = innodbEvent("MySQL deadlock", now);
  e.Digest = digest;
  if (digest != 0) e.Metric = queryMetric(digest);
  e.Message = std::move(message);
  return e;
}

// A statement's verb and, when `accepts` takes the verb, the query ID of
// its digest (else 0), the digest then registered.
struct statementId {
  uint64_t id = 0;
  std::string verb;
  bool accepted = false;
};
template <class Accepts>
statementId statementQueryId(std::string_view statement, queries::DigestQueue* digests, Accepts accepts) {
  std::string copy(statement);
  core::digest::DigestResult d = proto::mysql::Digest(copy);
  // Only the verb is moved out of d; its digest is still needed further down.
  statementId out{0, std::move(d.verb)};
  out.accepted = accepts(out.verb);
  if (!out.accepted) return out;
  out.id = core::ident::IDFromString(d.digest);
  if (out.id != 0 && digests != nullptr) digests->QueueQueryDigest(out.id, d.digest);
  return out;
}

// The query ID of a statement's digest, 0 when it has no verb; registers
// the digest when it has.
uint64_t statementQueryId(std::string_view statement, queries::DigestQueue* digests) {
  return statementQueryId(statement, digests, [](std::string_view verb) { return !verb.empty(); }).id;
}

// Walks the lines in three steps: a numbered transaction line, then its thread line, then the
// statement up to the next "***" line, which leads back to the first step. It ends at the line
// that names the victim and adds at most one event.
outcome parseDeadlock(sectionContext& c, const Lines& body) {
  std::string all;
  for (std::string_view l : body) all += l;
  // The server repeats the last deadlock in each status until a new one replaces it, so an ID of
  // the whole section tells whether this one was already handled.
  const uint64_t id = core::ident::IDFromString(all);
  // On the first run the deadlock may be older than this process, so it is remembered without an
  // event.
  if (c.in.firstRun || id == c.memory.lastDeadlock) {
    c.memory.lastDeadlock = id;
    return ok();
  }
  // Stored before the parsing: if this section cannot be understood, it fails one reading, and the
  // next one passes over it as known.
  c.memory.lastDeadlock = id;
  enum { kBetween, kBeforeThread, kStatement } mode = kBetween;
  std::map<uint64_t, uint64_t> queries;  // transaction number -> query ID
  uint64_t current = 0;
  std::string statement;
  std::optional<uint64_t> victim;
  for (size_t i = 0; i < body.size() && !victim; ++i) {
    const std::string_view line = body[i];
    switch (mode) {
      case kBetween:
        if (auto n = numberBetween(line, "*** (", ") TRANSACTION:")) {
          // 0 means that there was no number between the brackets; the line is then passed over.
          if (*n != 0) {
            current = *n;
            mode = kBeforeThread;
          }
        } else if (auto v = numberBetween(line, "*** WE ROLL BACK TRANSACTION (", ")")) {
          victim = *v;
        }
        break;
      case kBeforeThread:
        if (c.isThreadLine(line)) mode = kStatement;
        break;
      case kStatement:
        // MariaDB follows a statement with "*** WAITING FOR ..." and the like.
        if (line.starts_with("*** (") || (c.mariadb() && line.starts_with("*** "))) {
          queries[current] = statementQueryId(statement, c.in.digests);
          statement.clear();
          mode = kBetween;
          // MySQL's line that ends a statement is of no further use; MariaDB's
          // may be the victim line itself.
          if (c.mariadb() && !line.starts_with("*** (")) --i;
        } else {
          statement.append(line);
          // The blank keeps the last word of one line apart from the first word of the next when
          // the digest is made.
          statement += ' ';
        }
        break;
    }
  }
  if (victim) {
    auto o = queries.find(*victim);
    // Fails when the victim's statement was not collected or when there is no second transaction
    // to set against it.
    if (o == queries.end() || queries.size() < 2) return fail();
    // The other side: the first other transaction whose statement is known,
    // else the first other one.
    uint64_t r = 0;
    for (const auto& [n, q] : queries) {
      if (n != *victim && q != 0) {
        r = q;
        break;
      }
    }
    // Either ID may be 0, when no digest could be made from the statement; the four messages cover
    // which of the two are known.
    const uint64_t killed = o->second;
    std::string message;
    if (killed != 0 && r != 0) {
      message = base::Sprintf("Query %016x was killed due to a deadlock with query %016x", killed, r);
    } else if (killed != 0) {
      message = base::Sprintf("Query %016x was killed due to a deadlock", killed);
    } else if (r != 0) {
      message = base::Sprintf("An unknown query was killed due to a deadlock with query %016x", r);
    } else {
      message = "Deadlock involving unknown queries";
    }
    c.events.push_back(deadlockEvent(c.in.now, killed, std::move(message)));
    return ok();
  }
  if (queries.size() < 2) return fail();
  // A set drops repeats: two transactions that ran the same statement leave one ID, which the
  // message below then names on both sides.
  std::set<uint64_t> known;
  for (const auto& [n, q] : queries) {
    if (q != 0) known.insert(q);
  }
  if (known.empty()) return broken("no statement of the deadlock is known");
  const uint64_t first = *known.begin();
  if (known.size() == 1) {
    c.events.push_back(deadlockEvent(
        c.in.now, first, base::Sprintf("Query %016x was killed due to a deadlock with query %016x", first, first)));
  } else {
    // Without a victim line neither query can be blamed, so the digest is 0 and the two lowest IDs
    // appear only in the message.
    api_client::Event e = deadlockEvent(
        c.in.now, 0,
        base::Sprintf("Queries %016x and %016x deadlocked; unknown which was killed", first, *std::next(known.begin())));
    c.events.push_back(std::move(e));
  }
  return ok();
}

// ---- LATEST FOREIGN KEY ERROR ---------------------------------------------

struct fkForm {
  std::string_view beginning;
  // Whether the message is enough for an event when no statement was found with it.
  bool alone;
};
constexpr std::array<fkForm, 8> kFkForms{{
    {"Error in foreign key constraint creation for ", true},
    {"Error in dropping of a foreign key constraint of ", true},
    {"Syntax error in dropping of a foreign key constraint of ", true},
    {"Foreign key constraint fails for ", true},
    {"Cannot DISCARD table ", false},
    {"Cannot drop table ", false},
    {"Cannot truncate table ", false},
    {"InnoDB: Renaming table ", false},
}};

// Joins the lines from `from` up to but not including `to`; an empty range gives "".
std::string joinLines(const Lines& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// Looks for the first line with a known message and takes the lines between the thread line and it
// as the statement. The whole section is kept as well, since a change in it is how foreignKeyStep
// notices a new error.
void extractForeignKey(const sectionContext& c, const Lines& body, innodbParse& p) {
  // When no known message is found, this value stands: a section with any text can still lead to
  // an event, with a general message.
  p.fkFlag = !body.empty();
  std::optional<size_t> statementStart;
  for (size_t i = 0; i < body.size(); ++i) {
    const std::string_view line = body[i];
    if (!statementStart && c.isThreadLine(line)) statementStart = i + 1;
    const fkForm* found = nullptr;
    size_t at = std::string_view::npos;
    for (const fkForm& f : kFkForms) {
      const size_t pos = line.find(f.beginning);
      // npos is the largest value, so a form that is not in the line never wins, and among those
      // that are the leftmost one does.
      if (pos < at) {
        at = pos;
        found = &f;
      }
    }
    if (found == nullptr) continue;
    // Drops what comes before the known words, and after that the colons and blanks at the end.
    std::string_view message = line.substr(at);
    while (!message.empty() && (message.back() == ':' || isBlank(message.back()))) message.remove_suffix(1);
    p.fkMessage = std::string(message);
    p.fkFlag = found->alone;
    // Without a thread line, or with the message right after it, there are no lines in between and
    // the statement stays empty.
    if (statementStart && *statementStart < i) p.fkStatement = joinLines(body, *statementStart, i);
    break;
  }
  p.fkText = joinLines(body, 0, body.size());
}

// ---- the walk ---------------------------------------------------------------

bool isDashes(std::string_view s) {
  return s.size() >= 3 && std::all_of(s.begin(), s.end(), [](char ch) { return ch == '-'; });
}

// Tests only that there are no small letters, so blanks, digits and signs may appear, as in "FILE
// I/O".
bool isUpper(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
}

bool isHeader(const Lines& lines, size_t k) {
  // A header is dashes, a title in capitals and a closing line of the same length. The closing
  // line may be of "=", so the end mark of the whole text also counts as a header; that is what
  // closes the last section. The first test keeps k + 2 inside the lines.
  return k + 2 < lines.size() && isDashes(lines[k]) && isUpper(lines[k + 1]) && lines[k + 2].size() == lines[k].size() &&
         (lines[k + 2][0] == '-' || lines[k + 2][0] == '=');
}

using sectionParser = outcome (*)(sectionContext&, const Lines&);

struct sectionEntry {
  std::string_view title;
  sectionParser parse;
};
// Titles have to match exactly, and a section that is not in the table is passed over, apart from
// the foreign key one. The position in the table is also the index into `done`.
constexpr std::array<sectionEntry, 6> kSectionParsers{{
    {"BUFFER POOL AND MEMORY", parseBufferPoolAndMemory},
    {"FILE I/O", parseFileIo},
    {"LOG", parseLog},
    {"ROW OPERATIONS", parseRowOperations},
    {"TRANSACTIONS", parseTransactions},
    {"LATEST DETECTED DEADLOCK", parseDeadlock},
}};

// The lines are views into `text`, which has to outlive them. They are trimmed and empty ones
// dropped, so the parsers can count on neighbouring lines and on text at the very start.
Lines splitLines(std::string_view text) {
  Lines lines;
  lines.reserve(text.size() / 48 + 8);
  size_t start = 0;
  // "<=" lets the text after the last newline through as a line; the step past its end then stops
  // the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimSpace(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

// Anything that does not name MariaDB counts as MySQL, an empty version included.
innodbFlavour innodbFlavourOf(std::string_view version) {
  return contains(version, "MariaDB") ? innodbFlavour::kMariaDB : innodbFlavour::kMySQL;
}

innodbMemory& processInnodbMemory() {
  // Made at the first call and never deleted, so it can still be used while the process shuts
  // down.
  static auto* m = new innodbMemory;
  return *m;
}

void ResetInnodbMemoryForTest() { processInnodbMemory() = innodbMemory{}; }

// Matches the pattern from the start of the line and stops at the first difference. `values` needs
// a slot for each verb, "%s" included. Text after the last verb does not change n, so a caller
// that depends on it has to look at `complete`.
scanned scanLine(std::string_view line, std::string_view pattern, double* values) {
  scanned r;
  size_t pos = 0;
  auto skipBlanks = [&] {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
  };
  for (size_t p = 0; p < pattern.size(); ++p) {
    const char ch = pattern[p];
    if (ch == '%' && p + 1 < pattern.size()) {
      const char verb = pattern[++p];
      skipBlanks();
      double v = 0;
      bool got = false;
      switch (verb) {
        case 'd': got = readInt(line, pos, 10, true, &v); break;
        case 'u': got = readInt(line, pos, 10, false, &v); break;
        case 'x': got = readInt(line, pos, 16, true, &v); break;
        case 'f': got = readFloat(line, pos, &v); break;
        case 's': {
          const size_t start = pos;
          while (pos < line.size() && !isBlank(line[pos])) ++pos;
          got = pos > start;
          break;
        }
        default: return r;
      }
      if (!got) return r;
      // For "%s" the value is 0, which keeps the slots in step with the verbs.
      values[r.n++] = v;
    } else if (ch == ' ') {
      // A blank in the pattern fits any run of blanks and also the end of the line. That is how
      // "number %d %d" reads a line with a single number and returns one value.
      if (pos == line.size()) continue;
      if (!isBlank(line[pos])) return r;
      skipBlanks();
    } else {
      if (pos == line.size() || line[pos] != ch) return r;
      ++pos;
    }
  }
  r.complete = true;
  return r;
}

// Checks the frame of the text first, then walks from header to header. A section is parsed when
// the header after it is reached, as only then is its end known.
innodbParse parseShowEngineInnodbStatus(const innodbParseInput& in, std::string_view text) {
  innodbParse p;
  const Lines lines = splitLines(text);
  const size_t n = lines.size();
  // Six lines are the least, three of the heading and three of the end mark, and testing this
  // first keeps n - 3 from wrapping. A text cut off before its end mark is reported as ended early
  // and not as badly formed.
  if (n < 6 || lines[n - 3] != "----------------------------" || lines[n - 2] != "END OF INNODB MONITOR OUTPUT" ||
      lines[n - 1] != "============================") {
    p.err = base::Error(std::string(kInnodbEofText));
    return p;
  }
  if (lines[0] != "=====================================" || !lines[1].ends_with(" INNODB MONITOR OUTPUT") ||
      lines[2] != lines[0]) {
    p.err = base::Error(std::string(kInnodbParseErrorText));
    return p;
  }
  sectionContext c{in, in.memory != nullptr ? *in.memory : processInnodbMemory(), p.figures, p.events};
  // Marks the sections already parsed, so that a title that turns up again does not overwrite
  // their figures.
  std::array<bool, kSectionParsers.size()> done{};
  bool fkSeen = false;
  std::optional<std::string_view> title;
  size_t bodyStart = 0;
  Lines body;
  for (size_t k = 3; k < n;) {
    if (!isHeader(lines, k)) {
      ++k;
      continue;
    }
    // The first header has no section before it to parse.
    if (title) {
      body.assign(lines.begin() + static_cast<ptrdiff_t>(bodyStart), lines.begin() + static_cast<ptrdiff_t>(k));
      size_t which = 0;
      while (which < kSectionParsers.size() && kSectionParsers[which].title != *title) ++which;
      if (which < kSectionParsers.size() && !done[which]) {
        const outcome o = kSectionParsers[which].parse(c, body);
        // An expected line is missing, so the parse stops with the same error as for a text that
        // was cut off.
        if (o.kind == outcome::kBroken) {
          log::Warnf("panic parsing SHOW ENGINE INNODB STATUS section %q: %s", *title, o.why);
          p.err = base::Error(std::string(kInnodbEofText));
          return p;
        }
        if (o.kind == outcome::kFail) {
          auto marked = c.memory.fullTextSections.find(*title);
          if (marked != c.memory.fullTextSections.end()) {
            // Taking the title out means that the section's text is logged once; later failures of
            // the same section log just its title.
            c.memory.fullTextSections.erase(marked);
            log::Warnln("error parsing SHOW ENGINE INNODB STATUS section", *title,
                        "\n" + joinLines(body, 0, body.size()));
          } else {
            log::Warnln("error parsing SHOW ENGINE INNODB STATUS section", *title);
          }
          p.err = base::Error(std::string(kInnodbParseErrorText));
          return p;
        }
        done[which] = true;
      } else if (!fkSeen && *title == "LATEST FOREIGN KEY ERROR") {
        fkSeen = true;
        extractForeignKey(c, body, p);
      }
    }
    title = lines[k + 1];
    // The body starts after the three header lines and ends before the next header.
    bodyStart = k + 3;
    k += 3;
  }
  return p;
}

// Sorts the result into kinds on which the collector decides whether to go on. The known privilege
// is asked first, so no statement is sent that is expected to be refused.
innodbFetchResult getShowEngineInnodbStatusText(util::Db& db) {
  innodbFetchResult r;
  if (!hasPrivilege(kProcessPrivilegeKey)) {
    r.kind = innodbFetch::kNoPrivilege;
    return r;
  }
  action::Timer timer = action::Start("Query SHOW ENGINE INNODB STATUS", 2s, 0s);
  auto rows = db.Query(metricagent::Marker() + std::string(kStatement));
  timer.Done();
  if (!rows.ok()) {
    r.err = rows.error();
    // The server may still refuse when the privilege was believed to be there, and that has the
    // same result.
    if (mysql::IsServerError(r.err, mysql::kErrSpecificAccessDenied)) {
      r.kind = innodbFetch::kNoPrivilege;
    } else if (mysql::IsServerError(r.err, kErrParse) || mysql::IsServerError(r.err, kErrNotSupportedYet) ||
               mysql::IsServerError(r.err, kErrUnknownStorageEngine)) {
      r.kind = innodbFetch::kUnsupported;
    }
    return r;
  }
  util::ResultSet& rs = **rows;
  const size_t columns = rs.Columns().size();
  if (columns != 1 && columns != 3) {
    log::Warnln("SHOW ENGINE INNODB STATUS returns", columns, "columns");
    rs.Close();
    r.kind = innodbFetch::kUnsupported;
    return r;
  }
  if (!rs.Next()) {
    // Having no row may also mean that reading failed. Only when there is no error is the result
    // really empty.
    r.err = rs.Err();
    if (!r.err) {
      r.err = base::Error(std::string(mysql::kNoRowsText));
      r.kind = innodbFetch::kNoRows;
    }
    rs.Close();
    return r;
  }
  // The status text is the last column: index 0 of one column, index 2 of three.
  const size_t status = columns - 1;
  if (rs.IsNull(status) || rs.Text(status).empty()) {
    r.err = base::Error(std::string(kInnodbEofText));
  } else {
    r.text = std::string(rs.Text(status));
    r.kind = innodbFetch::kText;
  }
  rs.Close();
  return r;
}

namespace {

// The collector's state, for as long as its task runs.
class innodbCollector {
 public:
  // Keeps references to the queues, the database and the state, which have to outlive the
  // collector. The window is held between 1 and 2^32 - 1, so it is never zero. Whether foreign key
  // texts may be sent is settled here from the options and does not change while the task runs.
  innodbCollector(SamplesQueue& samples, EventsQueue& events, util::Db& db, checkin::State& state,
                  threadSleepReader sleep, std::function<innodbFlavour()> flavour)
      : samples_(samples),
        events_(events),
        db_(db),
        state_(state),
        sleep_(std::move(sleep)),
        flavour_(std::move(flavour)),
        window_(static_cast<Ts>(std::max<int64_t>(1, std::min<int64_t>(showInnodbStatus, 0xffffffff)))),
        restricted_(metricagent::disableSampling || metricagent::disableSamplingText ||
                    !metricagent::queryCommentPattern.empty() || !metricagent::securityGateway.empty()) {}

  // False when the collector gives up.
  bool tick(base::WallTime at) {
    // While the server is not alive nothing is sent, not even the cached figures, but the task
    // goes on.
    if (!dbstatus::IsAlive()) return true;
    const Ts now = core::ts::FromTime(at);
    // The difference is taken as signed because a pause puts lastRun_ ahead of now: 600 ahead
    // gives -600, which is below the gap and holds the reading back. Unsigned, it would look like
    // a very long time ago.
    if (static_cast<int32_t>(now - lastRun_) < static_cast<int32_t>(kMinGap)) {
      send(now);
      return true;
    }
    // During a high alert each tick past the gap takes a reading. Otherwise there is one moment
    // per window, chosen from the window and the host ID, and the other ticks send the cached
    // figures.
    if (!HighAlert().Get()) {
      const Ts due = core::ts::RandomlyWithinNext(core::ts::Floor(now, window_), window_,
                                                  {static_cast<uint32_t>(dbagent::hostId)});
      if (now != due) {
        send(now);
        return true;
      }
    }
    return run(now);
  }

 private:
  bool run(Ts now) {
    if (runtime_.Value() > kPauseAboveNs) {
      log::Warnf("temporarily disabling SHOW ENGINE INNODB STATUS: runtime = %.2fs", runtime_.Value() / 1e9);
      // An error already shown is not replaced by the milder warning.
      if (state_.Get() != checkin::kError) state_.Warn("");
      // Without this the old average would start the next pause as soon as this one is over.
      runtime_.Set(0);
      // With a window of 60 this is 600 ahead, and the gap of 5 comes on top, so the next reading
      // is possible 605 after now.
      lastRun_ = now + kPauseWindows * window_;
      return true;
    }
    const base::MonoTime start = base::DefaultClock().Monotonic();
    innodbFetchResult text = getShowEngineInnodbStatusText(db_);
    // Failed statements are timed too, so a server that answers slowly with errors can also bring
    // on the pause.
    runtime_.Add(static_cast<double>(std::chrono::nanoseconds(base::DefaultClock().Monotonic() - start).count()));
    switch (text.kind) {
      case innodbFetch::kNoPrivilege: {
        log::Warnln("SHOW ENGINE INNODB STATUS disabled due to lack of PROCESS privilege");
        state_.Warn(needsPrivilege(kProcessPrivilegeKey, processPrivilegeMessage(), &events_));
        return false;
      }
      case innodbFetch::kUnsupported:
        return giveUp("SHOW ENGINE INNODB STATUS unsupported");
      case innodbFetch::kNoRows:
        // No rows at the first reading is taken as lasting and ends the task. After a good reading
        // it is treated like any passing error, by the fall-through.
        if (firstRun_) return giveUp("SHOW ENGINE INNODB STATUS unsupported (no rows)");
        [[fallthrough]];
      case innodbFetch::kOther:
        errors_.Update(text.err);
        state_.Error("");
        // The figures of the last reading stay in the cache, so the ticks that follow go on
        // sending them.
        lastRun_ = now;
        return true;
      case innodbFetch::kText:
        break;
    }
    // Null when no reader was given, which turns the count of idle transactions off.
    const threadSleepReader* sleep = sleep_ ? &sleep_ : nullptr;
    innodbParse p = parseShowEngineInnodbStatus(
        {.flavour = flavour_ ? flavour_() : innodbFlavour::kMySQL,
         .firstRun = firstRun_,
         .now = core::ts::Now(),
         .sleep = sleep,
         .digests = digestQueueSlot().load()},
        text.text);
    // Events are sent before the parse error is looked at, so a deadlock that was understood is
    // reported even when a later section failed.
    for (api_client::Event& e : p.events) events_.Send(std::move(e));
    // The cache is replaced even after a failed parse. It then holds the figures of the sections
    // before the failure, and later ticks send those.
    cached_.clear();
    for (const auto& [key, value] : p.figures) cached_.emplace_back("mysql.innodb." + key, value);
    lastRun_ = now;
    if (p.err) {
      // Only the first failure in a row is logged; a good parse arms the message again.
      if (logParseError_) {
        log::Warnln("could not parse SHOW ENGINE INNODB STATUS:", p.err.text());
        logParseError_ = false;
      }
      state_.Error("");
      return true;
    }
    send(now);
    state_.Ok();
    // Kept aside because firstRun_ is cleared before foreignKeyStep needs it.
    const bool first = firstRun_;
    firstRun_ = false;
    logParseError_ = true;
    if (!restricted_) foreignKeyStep(now, first, p);
    return true;
  }

  bool giveUp(const char* why) {
    log::Warnln(why);
    state_.Warn("");
    return false;
  }

  // Sends the cache under the time of this tick and not that of the reading. Before the first
  // reading the sample has no figures.
  void send(Ts now) {
    core::telemetry::Sample sample{dbagent::hostId, now, {}};
    for (const auto& [name, value] : cached_) sample.Add(name, value, core::telemetry::kTypeGauge);
    samples_.Send(std::move(sample));
  }

  void foreignKeyStep(Ts now, bool first, const innodbParse& p) {
    if (p.fkText == lastForeignKey_) return;
    // Stored before the checks below, so an error found at the first reading, or one that gives no
    // event, is not taken for new next time.
    lastForeignKey_ = p.fkText;
    if (p.fkText.empty() || first) return;
    api_client::Event e = innodbEvent("MySQL new Foreign Key error", now);
    if (!p.fkStatement.empty()) {
      // Statements with another verb get no query ID, and the event then carries just the message.
      // std::less<> allows the lookup by string_view without building a string.
      static const std::set<std::string, std::less<>> kVerbs{"alter",  "call",    "create", "delete", "insert",
                                                             "load",   "replace", "update", "with"};
      const statementId d = statementQueryId(p.fkStatement, digestQueueSlot().load(),
                                             [](std::string_view verb) { return kVerbs.count(verb) != 0; });
      if (d.accepted) {
        const uint64_t id = d.id;
        e.Digest = id;
        e.Metric = queryMetric(id);
        e.Message = p.fkMessage.empty()
                        ? base::Sprintf("Query [%016x](zq.query.id=%016x) triggered a Foreign Key error", id, id)
                        : base::Sprintf("Query [%016x](zq.query.id=%016x) triggered a Foreign Key error: %s", id, id,
                                        p.fkMessage);
      } else {
        // The statement and the section hold literals and row values:
        // only their sizes are logged.
        log::Printf("SEIS: invalid verb [%s]; short=[%s]\nquery=[%d bytes]\nfull=[%d bytes]", d.verb, p.fkMessage,
                    p.fkStatement.size(), p.fkText.size());
        e.Message = p.fkMessage;
      }
    } else if (p.fkFlag) {
      log::Printf("SEIS: empty query; short=[%s]\nfull=[%d bytes]", p.fkMessage, p.fkText.size());
      e.Message = p.fkMessage;
    } else {
      // Neither a statement nor a message that can stand alone, as with "Cannot drop table": no
      // event is sent.
      return;
    }
    // Invalid UTF-8 in the row dumps is written as U+FFFD: the object is
    // always valid JSON.
    base::json::Writer w;
    w.BeginObject().Key("foreignKeyError").String(p.fkText).EndObject();
    if (w.error()) {
      log::Warnln("could not marshal foreign key error:", w.error().text());
      return;
    }
    e.Meta = w.Take();
    // Reached with an empty message when no known form was found in the section.
    if (e.Message.empty()) e.Message = "SHOW ENGINE INNODB STATUS has a different Foreign Key error since last check.";
    events_.Send(std::move(e));
  }

  SamplesQueue& samples_;
  EventsQueue& events_;
  util::Db& db_;
  checkin::State& state_;
  threadSleepReader sleep_;
  std::function<innodbFlavour()> flavour_;
  const Ts window_;
  const bool restricted_;
  // The time of the last reading, or a time ahead of now while readings pause.
  Ts lastRun_ = 0;
  // The last reading's figures, in key order, by their metric names.
  std::vector<std::pair<std::string, double>> cached_;
  // Stays true until a reading has been parsed without error, so old deadlocks and foreign key
  // errors are passed over even if the first tries fail.
  bool firstRun_ = true;
  bool logParseError_ = true;
  ewma::VariableEWMA runtime_{kRuntimeDecay};
  common::currentError errors_ = common::ErrLogger("getInnodbStatus:", 0s, true);
  std::string lastForeignKey_;
};

}  // namespace

// Runs until the tick channel gives no more ticks or the collector gives up for lack of privilege
// or support. The collector's state ends with it.
void getInnodbStatus(SamplesQueue& samples, EventsQueue& events, TickChannel& ticks, util::Db& db,
                     checkin::State& state, threadSleepReader sleep, std::function<innodbFlavour()> flavour) {
  innodbCollector c(samples, events, db, state, std::move(sleep), std::move(flavour));
  while (std::optional<base::WallTime> at = ticks.Receive()) {
    if (!c.tick(*at)) return;
  }
}

// The database is captured as a shared pointer, which keeps it alive as long as the task does. A
// setting of 0 or less starts no task.
void launchInnodbStatus(core::polytick::Ticker& global, std::shared_ptr<util::Db> db, threadSleepReader sleep) {
  if (showInnodbStatus <= 0) return;
  goWithState(global, "getInnodbStatus", [db, sleep](TickChannel& ticks, checkin::State& state) {
    getInnodbStatus(samplesQueue(), eventsQueue(), ticks, *db, state, sleep, [] {
      // The version is asked for at each parse and not once at the start, so a checker that learns
      // it later still counts; until then the server is read as MySQL.
      std::shared_ptr<BlacklistableVariableChecker> vars = VariablesChecker();
      std::optional<std::string> version = vars ? vars->GetVariable("version") : std::nullopt;
      return innodbFlavourOf(version.value_or(""));
    });
  });
}

}  // namespace zq::agents::zq_mysql_metrics
