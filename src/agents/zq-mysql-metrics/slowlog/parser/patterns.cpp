#include "agents/zq-mysql-metrics/slowlog/parser/patterns.h"

#include <re2/re2.h>

namespace zq::agents::zq_mysql_metrics::slowlog::parser {
namespace {

using Piece = re2::StringPiece;
std::string_view sv(Piece p) { return std::string_view(p.data(), p.size()); }
Piece piece(std::string_view s) { return Piece(s.data(), s.size()); }

struct Patterns {
  RE2 user{R"(^# User@Host:\s+(?P<usr1>[^\[]*)\[(?P<usr2>.*)\]\s+@\s+(?P<host>.+?)(\s*\[(?P<addr>[^\s]*)\])(\s*Id:\s*(?P<id>.+))?$)"};
  RE2 thread{R"(^# Thread_id:\s+(?P<threadId>[^\s]+)\s+Schema:\s+(?P<schema>[^\s]+)\s)"};
  RE2 stats{R"(^# Query_time:\s+(?P<queryTime>[^\s]+)\s+Lock_time:\s+(?P<lockTime>[^\s]+)\s+Rows_sent:\s+(?P<rowsSent>[^\s]+)\s+Rows_examined:\s+(?P<rowsExamined>.+)$)"};
  RE2 rowsAffected{R"(^# Rows_affected:\s+(?P<rowsAffected>[^\s]+))"};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

// RE2's \s.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Where RE2 and the matchers below agree by construction: bytes that are
// single characters in UTF-8 and that '.' matches.
bool plainAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80 || c == '\n') return false;
  }
  return true;
}

// A cursor over one line.
struct Cursor {
  std::string_view s;
  size_t p;

  bool literal(std::string_view lit) {
    if (s.substr(p, lit.size()) != lit) return false;
    p += lit.size();
    return true;
  }
  // \s+ before a byte that is no space: all of them, at least one.
  bool spaces() {
    size_t start = p;
    while (p < s.size() && isSpace(s[p])) ++p;
    return p > start;
  }
  // [^\s]+ before \s or the end: the whole run, at least one byte.
  bool word(std::string_view* out) {
    size_t start = p;
    while (p < s.size() && !isSpace(s[p])) ++p;
    *out = s.substr(start, p - start);
    return p > start;
  }
  // \s+(.+)$ (or \s*(.+)$ when `atLeastOne` is false): what is left after
  // the spaces, or the last byte when only spaces are left.
  bool rest(std::string_view* out, bool atLeastOne) {
    size_t start = p;
    while (p < s.size() && isSpace(s[p])) ++p;
    if (atLeastOne && p == start) return false;
    if (p < s.size()) {
      *out = s.substr(p);
      return true;
    }
    if (s.size() - start < (atLeastOne ? 2u : 1u)) return false;
    *out = s.substr(s.size() - 1);
    return true;
  }
};

// (\s*Id:\s*(?P<id>.+))?$ from i.
bool userTail(std::string_view s, size_t i, UserGroups* g) {
  Cursor c{s, i};
  while (c.p < s.size() && isSpace(s[c.p])) ++c.p;
  if (c.literal("Id:") && c.rest(&g->id, false)) return true;
  g->id = {};
  return i == s.size();
}

// (\s*\[(?P<addr>[^\s]*)\]) and the tail, from e.
bool userAddr(std::string_view s, size_t e, UserGroups* g) {
  size_t i = e;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i >= s.size() || s[i] != '[') return false;
  const size_t a = i + 1;
  size_t r = a;
  while (r < s.size() && !isSpace(s[r])) ++r;
  for (size_t x = r; x-- > a;) {  // greedy: the last ']' first
    if (s[x] == ']' && userTail(s, x + 1, g)) {
      g->addr = s.substr(a, x - a);
      return true;
    }
  }
  return false;
}

// \]\s+@\s+(?P<host>.+?) and what follows, from the ']' at j.
bool userHost(std::string_view s, size_t j, UserGroups* g) {
  Cursor c{s, j + 1};
  if (!c.spaces() || !c.literal("@")) return false;
  const size_t a = c.p;
  size_t m = 0;
  while (a + m < s.size() && isSpace(s[a + m])) ++m;
  for (size_t t = m; t >= 1; --t) {  // \s+ greedy, giving back one at a time
    const size_t h = a + t;
    for (size_t e = h + 1; e <= s.size(); ++e) {  // .+? lazy: the shortest host first
      if (userAddr(s, e, g)) {
        g->host = s.substr(h, e - h);
        return true;
      }
    }
  }
  return false;
}

bool userByHand(std::string_view s, UserGroups* g) {
  Cursor c{s, 0};
  if (!c.literal("# User@Host:") || !c.spaces()) return false;
  const size_t b1 = s.find('[', c.p);
  if (b1 == std::string_view::npos) return false;
  const size_t u = b1 + 1;
  for (size_t j = s.size(); j-- > u;) {  // .* greedy: the last ']' first
    if (s[j] == ']' && userHost(s, j, g)) {
      g->usr1 = s.substr(c.p, b1 - c.p);
      g->usr2 = s.substr(u, j - u);
      return true;
    }
  }
  return false;
}

}  // namespace

bool MatchUser(std::string_view line, UserGroups* g) {
  // The hand matcher backtracks as RE2's leftmost-first rule demands; short
  // lines with few brackets (every user line a server writes) keep that
  // cheap, anything else goes to RE2, which is linear.
  if (line.size() <= 256 && plainAscii(line)) {
    int brackets = 0;
    for (char ch : line) brackets += ch == '[' || ch == ']';
    if (brackets <= 4) {
      *g = {};
      return userByHand(line, g);
    }
  }
  return MatchUserRe2(line, g);
}

bool MatchThread(std::string_view line, ThreadGroups* g) {
  if (!plainAscii(line)) return MatchThreadRe2(line, g);
  Cursor c{line, 0};
  return c.literal("# Thread_id:") && c.spaces() && c.word(&g->threadId) && c.spaces() && c.literal("Schema:") &&
         c.spaces() && c.word(&g->schema) && c.p < line.size();
}

bool MatchStats(std::string_view line, StatsGroups* g) {
  if (!plainAscii(line)) return MatchStatsRe2(line, g);
  Cursor c{line, 0};
  return c.literal("# Query_time:") && c.spaces() && c.word(&g->queryTime) && c.spaces() && c.literal("Lock_time:") &&
         c.spaces() && c.word(&g->lockTime) && c.spaces() && c.literal("Rows_sent:") && c.spaces() &&
         c.word(&g->rowsSent) && c.spaces() && c.literal("Rows_examined:") && c.rest(&g->rowsExamined, true);
}

bool MatchRowsAffected(std::string_view line, std::string_view* rows) {
  if (!plainAscii(line)) return MatchRowsAffectedRe2(line, rows);
  Cursor c{line, 0};
  return c.literal("# Rows_affected:") && c.spaces() && c.word(rows);
}

bool MatchUserRe2(std::string_view line, UserGroups* g) {
  Piece usr1, usr2, host, bracket, addr, idPart, id;
  if (!RE2::FullMatch(piece(line), patterns().user, &usr1, &usr2, &host, &bracket, &addr, &idPart, &id)) return false;
  *g = {sv(usr1), sv(usr2), sv(host), sv(addr), sv(id)};
  return true;
}

bool MatchThreadRe2(std::string_view line, ThreadGroups* g) {
  Piece threadId, schema;
  if (!RE2::PartialMatch(piece(line), patterns().thread, &threadId, &schema)) return false;
  *g = {sv(threadId), sv(schema)};
  return true;
}

bool MatchStatsRe2(std::string_view line, StatsGroups* g) {
  Piece p[4];
  if (!RE2::FullMatch(piece(line), patterns().stats, &p[0], &p[1], &p[2], &p[3])) return false;
  *g = {sv(p[0]), sv(p[1]), sv(p[2]), sv(p[3])};
  return true;
}

bool MatchRowsAffectedRe2(std::string_view line, std::string_view* rows) {
  Piece n;
  if (!RE2::PartialMatch(piece(line), patterns().rowsAffected, &n)) return false;
  *rows = sv(n);
  return true;
}

}  // namespace zq::agents::zq_mysql_metrics::slowlog::parser
