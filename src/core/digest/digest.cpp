// The digester's engine: one forward pass over the statement that writes the
// digest over the bytes already read.
//
// A call reads through `in` and writes through `out`, both offsets into the
// caller's buffer with out <= in, so the write position never passes the read
// position. For the top-level statement both are the buffer's start. A
// chained statement reads where its predecessor stopped reading and writes
// where it stopped writing; the statement it sees is the rest of the buffer
// followed by as many blanks as the digest so far is shorter than the text it
// came from (the digest of a chained statement behaves as if the rest of the
// buffer had been moved down to the write position, without the move).
#include "core/digest/digest.h"

#include <algorithm>
#include <cstring>

#include "base/errors.h"
#include "core/digest/internal.h"

namespace zq::core::digest {

namespace {

using namespace internal;  // NOLINT: the byte classes

using u8 = uint8_t;

// What is shared by every call of one `Digest`: the buffer, tags, comments.
struct Shared {
  u8* buf = nullptr;
  size_t buf_len = 0;
  std::vector<Tag>* tags = nullptr;
  std::string* comments = nullptr;
  char d0 = '=';
  char d1 = ' ';
};

struct Call {
  Shared* sh = nullptr;
  size_t in_off = 0;   // buffer offset of the first statement byte
  size_t out_off = 0;  // buffer offset of the first digest byte
  size_t avail = 0;    // statement bytes actually in the buffer; blanks follow up to `end`
  size_t end = 0;      // scan end
  size_t limit = 0;    // no token starts at or after it
  size_t r = 0;        // read position
  size_t w = 0;        // write position
  bool stopped = false;  // reading stopped: every byte counts as read
  uint32_t flags = 0;
  bool mysql = false, pgsql = false, mssql = false, ansi = false, spare_hex = false;
  bool truncating = false;  // the statement is longer than the cap
  bool version = false;  // inside an accepted "/*!"
  int depth = 0;

  u8* in() const { return sh->buf + in_off; }
  u8* out() const { return sh->buf + out_off; }
  u8 B(size_t i) const { return i < avail ? sh->buf[in_off + i] : ' '; }
  u8 Last() const { return w > 0 ? out()[w - 1] : 0; }

  // Every write lands inside the buffer and before the read position.
  void Put(u8 b) {
    ZQ_DCHECK(out_off + w < sh->buf_len);
    ZQ_DCHECK(stopped || out_off + w < in_off + r);
    sh->buf[out_off + w++] = b;
  }
  void Put(std::string_view s) {
    for (char c : s) Put(static_cast<u8>(c));
  }
  void Blank() {
    if (w > 0 && out()[w - 1] != ' ') Put(' ');
  }
  void Stop() {
    if (r < limit) r = limit;
    stopped = true;
  }
  size_t SkipSpace(size_t i, size_t bound) const {
    while (i < bound && IsSpace(B(i))) i++;
    return i;
  }
  // First position of byte c in [from, to), or `to`.
  size_t Find(u8 c, size_t from, size_t to) const {
    size_t real = std::min(to, avail);
    if (from < real) {
      const void* p = std::memchr(in() + from, c, real - from);
      if (p != nullptr) return static_cast<size_t>(static_cast<const u8*>(p) - in());
    }
    return to;  // the blanks past `avail` hold no other byte
  }
  // First position of "*/" at or after `from` below `to`, or `to`.
  size_t FindCommentEnd(size_t from, size_t to) const {
    while (true) {
      size_t s = Find('*', from, to);
      if (s + 1 >= to) return to;
      if (B(s + 1) == '/') return s;
      from = s + 1;
    }
  }
  bool DigestEndsWith(std::string_view s) const {
    return w >= s.size() && std::memcmp(out() + w - s.size(), s.data(), s.size()) == 0;
  }
};

// Ends of quoted texts. q is the quote, alt the other quote that may continue
// the literal after it (0: none), doubling lets '' stand for a quote.
size_t SkipQuoted(const Call& c, size_t open, u8 q, u8 alt, bool doubling) {
  size_t i = open + 1;
  while (true) {
    size_t f = c.Find(q, i, c.end);
    if (f >= c.end) return c.end;
    if (doubling && q == '\'' && f + 1 < c.end && c.B(f + 1) == q) {
      i = f + 2;
      continue;
    }
    if (f > 0 && c.B(f - 1) == '\\') {
      size_t j = f;
      while (j > 0 && c.B(j - 1) == '\\') j--;
      if (j > 0 && (f - j) % 2 == 1) {
        i = f + 1;
        continue;
      }
    }
    size_t k = c.SkipSpace(f + 1, c.end);
    if (k < c.end && (c.B(k) == q || (alt != 0 && c.B(k) == alt))) {
      if (c.B(k) == alt) std::swap(q, alt);
      i = k + 1;
      continue;
    }
    return f + 1;
  }
}

// Single-quoted string in the call's dialect, starting at its quote.
size_t SkipSingleQuoted(const Call& c, size_t open) {
  if (c.mysql) return SkipQuoted(c, open, '\'', c.ansi ? 0 : '"', false);
  if (c.pgsql && c.DigestEndsWith("escape ")) {
    size_t f = c.Find('\'', open + 1, c.end);
    return f >= c.end ? c.end : f + 1;
  }
  return SkipQuoted(c, open, '\'', 0, c.pgsql);
}

size_t SkipDoubleQuoted(const Call& c, size_t open) { return SkipQuoted(c, open, '"', c.mysql ? '\'' : 0, false); }

// A block comment at r ("/*"): its tags, its text, and the whitespace after
// it. Returns whether whitespace followed.
bool BlockComment(Call& c) {
  size_t body = c.r + 2;
  size_t close = c.FindCommentEnd(body, c.end);
  if (close >= c.end) {
    if ((c.flags & kCollectComments) && c.end > body) {
      size_t real = std::min(c.end, c.avail);
      size_t n = real > body ? real - body : 0;
      AppendCommentText(c.sh->comments, c.in() + std::min(body, real), n, c.end - body - n);
    }
    c.r = c.end;
    c.stopped = true;
    return false;
  }
  size_t n = close - body;
  // A terminated comment lies within the real bytes: "*/" was found there.
  if ((c.flags & kCollectComments) && n > 0) AppendCommentText(c.sh->comments, c.in() + body, n, 0);
  ExtractTags(c.in() + body, n, c.sh->d0, c.sh->d1, c.flags, c.sh->tags);
  size_t after = close + 2;
  c.r = c.SkipSpace(after, c.end);
  return c.r > after;
}

// Skips a line comment whose text starts at `from`.
void LineComment(Call& c, size_t from) {
  size_t lf = c.Find('\n', from, c.end);
  if (lf >= c.end) {
    c.Stop();
    return;
  }
  c.r = c.SkipSpace(lf + 1, c.end);
}

bool VersionCommentAt(const Call& c, size_t r) {
  if (!c.mysql || c.B(r + 2) != '!' || r + 2 >= c.end || c.end - (r + 2) <= 9) return false;
  if (!IsSpace(c.B(r + 8))) return false;
  int v = 0;
  for (size_t i = r + 3; i < r + 8; i++) {
    if (!IsDigit(c.B(i))) return false;
    v = v * 10 + (c.B(i) - '0');
  }
  return v >= 10000 && v <= 89999;
}

// The end of a number literal starting at r, or 0 when none starts there.
size_t NumberAt(const Call& c, size_t r) {
  size_t i = r;
  if (c.B(i) == '+' || c.B(i) == '-') i++;
  if (i >= c.end) return 0;
  if (c.B(i) == '0' && i + 1 < c.end && (c.B(i + 1) == 'x' || c.B(i + 1) == 'b')) {
    size_t j = i + 2;
    while (j < c.end && IsHex(c.B(j))) j++;
    if (j < c.end && IsWordByte(c.B(j))) return 0;
    return j;
  }
  size_t j = i;
  while (j < c.end && IsDigit(c.B(j))) j++;
  size_t digits = j - i;
  if (j < c.end && c.B(j) == '.') {
    if (digits == 0) {
      u8 last = c.Last();
      if (c.w > 0 && (last == '?' || IsWordByte(last))) return 0;
    }
    j++;
    size_t k = j;
    while (j < c.end && IsDigit(c.B(j))) j++;
    digits += j - k;
  }
  if (digits == 0) return 0;
  if (j < c.end && (c.B(j) == 'e' || c.B(j) == 'E')) {
    j++;
    if (j < c.end && (c.B(j) == '+' || c.B(j) == '-')) j++;
    while (j < c.end && IsDigit(c.B(j))) j++;
    if (j < c.end && IsWordByte(c.B(j))) return 0;
    return j;
  }
  if (j < c.end && IsWordByte(c.B(j))) return 0;
  return j;
}

void NumberRule(Call& c, size_t e) {
  u8 first = c.B(c.r);
  c.r = e;
  if (first == '+' || first == '-') {
    u8 last = c.Last();
    bool operand = c.w > 0 && (last == '?' || last == '_' || IsLower(last) ||
                               (last == ' ' && c.w >= 2 && c.out()[c.w - 2] == '?'));
    if (operand) c.Put(first);
  }
  if ((c.flags & kDropDollarBeforeNumber) && c.Last() == '$') c.w--;
  if (c.w < c.limit) c.Put('?');
}

// Copies name or word bytes from [i, e) lower-cased, with digit runs (and,
// unless spare_hex, hexadecimal runs after '_') replaced by "?". `ws` is where
// the written word starts. Bytes other than letters, digits, '_' and '$' end a
// word; in a quoted name (`name` set) they are copied unchanged.
size_t CopyWord(Call& c, size_t i, size_t e, size_t ws, bool name) {
  while (i < e) {
    u8 b = c.B(i);
    bool run = IsDigit(b);
    if (!run && !c.spare_hex && IsHexLetter(b) && i > 0 && c.B(i - 1) == '_') {
      size_t j = i;
      while (j < e && IsHexLetter(c.B(j))) j++;
      run = j < e && IsDigit(c.B(j));
    }
    if (run) {
      size_t j = i;
      if (c.spare_hex) {
        while (j < e && IsDigit(c.B(j))) j++;
      } else {
        while (j < e && IsHex(c.B(j))) j++;
        size_t s = 0;
        while (s < c.w - ws && (IsHex(c.out()[c.w - 1 - s]) || c.out()[c.w - 1 - s] == '?')) s++;
        if (s > 1 || j - i > 1) {
          c.w -= s;
        } else if (s == 1 && c.out()[c.w - 1] == '?') {
          c.w -= 1;
        }
      }
      i = j;
      c.r = std::max(c.r, i);
      c.Put('?');
      continue;
    }
    if (IsUpper(b)) {
      b = ToLowerByte(b);
    } else if (!(IsLower(b) || b == '_' || b == '$') && !name) {
      break;
    }
    i++;
    c.r = std::max(c.r, i);
    c.Put(b);
  }
  return i;
}

// Length of a non-empty anchored match of `re` on the statement at i (at most
// up to `to`), or 0.
size_t PreserveMatch(const Call& c, const RE2& re, size_t i, size_t to) {
  size_t real = std::min(to, c.avail);
  if (i >= real) return 0;
  re2::StringPiece text(reinterpret_cast<const char*>(c.in() + i), real - i);
  re2::StringPiece m;
  if (!re.Match(text, 0, text.size(), RE2::ANCHOR_START, &m, 1)) return 0;
  return m.size();
}

// The word rule; returns where the written word starts.
size_t Word(Call& c) {
  const auto& s = settings();
  const size_t ws = c.w;
  size_t i = c.r;
  if (s.preserve_all) {
    const size_t first = i;
    while (i < c.end && (IsWordByte(c.B(i)) || (i > first && c.B(i) == '$'))) {
      u8 b = ToLowerByte(c.B(i));
      i++;
      c.r = i;
      c.Put(b);
    }
  } else if (s.preserve_re) {
    size_t m = PreserveMatch(c, *s.preserve_re, i, c.end);
    for (size_t k = 0; k < m; k++) {
      u8 b = ToLowerByte(c.B(i));
      i++;
      c.r = i;
      c.Put(b);
    }
  }
  c.r = CopyWord(c, i, c.end, ws, false);

  // Literal keywords, judged on the digest written so far.
  if (c.w >= 6 && c.DigestEndsWith("null") && !(c.w >= 9 && c.DigestEndsWith("is null")) &&
      !(c.w >= 13 && c.DigestEndsWith("is not null"))) {
    if ((c.flags & kAllNulls) || c.DigestEndsWith("=null") || c.DigestEndsWith("= null")) {
      c.w -= 4;
      c.Put('?');
    }
  } else if (c.w >= 6 && c.DigestEndsWith("true")) {
    c.w -= 4;
    c.Put('?');
  } else if (c.w >= 7 && c.DigestEndsWith("false")) {
    c.w -= 5;
    c.Put('?');
  }

  // A word that crossed the limit is taken back with the blank before it.
  if (c.w > c.limit) {
    while (c.w > 1) {
      u8 b = c.out()[c.w - 1];
      if (!(IsLower(b) || b == '_' || b == '?')) break;
      c.w--;
    }
    if (c.w > 1) c.w--;
  }
  return ws;
}

// A quoted name: back-quoted, ANSI double-quoted or bracketed.
void QuotedName(Call& c) {
  const auto& s = settings();
  u8 opener = c.B(c.r);
  u8 closer = opener == '[' ? ']' : opener;
  size_t e = SkipQuoted(c, c.r, closer, 0, false);
  size_t start = c.r;
  c.r++;
  c.Put(opener);
  size_t keep = c.w;  // what survives when the name passes the limit
  size_t i = start + 1;
  if (s.preserve_all) {
    while (i < e) {
      u8 b = c.B(i++);
      c.r = i;
      c.Put(b);
    }
  } else {
    if (s.preserve_re) {
      size_t inner_end = (e > start + 1 && c.B(e - 1) == closer && e - 1 > start) ? e - 1 : e;
      size_t m = PreserveMatch(c, *s.preserve_re, i, inner_end);
      for (size_t k = 0; k < m; k++) {
        u8 b = c.B(i++);
        c.r = i;
        c.Put(b);
      }
      keep = c.w;
    }
    CopyWord(c, i, e, keep, true);
  }
  c.r = e;
  if (c.w > c.limit) c.w = keep;
}

void Punctuation(Call& c, u8 b, bool has_next, u8 next) {
  if (b == '.' && !c.version) {
    c.r++;
    if (c.Last() == ' ') c.w--;
    c.Put('.');
    c.r = c.SkipSpace(c.r, c.limit);
    return;
  }
  if (b == '<' || b == '=' || b == '>' || ((b == '!' || b == ':') && has_next && next == '=')) {
    c.r++;
    if (c.Last() == ' ') c.w--;
    c.Put(b);
    c.r = c.SkipSpace(c.r, c.limit);
    return;
  }
  if (b == '(') {
    c.r++;
    c.Put('(');
    c.r = c.SkipSpace(c.r, c.limit);
    c.depth++;
    return;
  }
  if (b == ')') {
    c.r++;
    if (c.Last() == ' ') c.w--;
    c.Put(')');
    c.depth--;
    return;
  }
  c.r++;
  c.Put(b);
}

// One step of the main loop at the read position.
void Step(Call& c) {
  const u8 b = c.B(c.r);
  const bool has_next = c.r + 1 < c.limit;
  const u8 next = has_next ? c.B(c.r + 1) : 0;

  if (IsSpace(b)) {
    c.r = c.SkipSpace(c.r + 1, c.end);
    c.Blank();
    return;
  }
  if (b == '/' && next == '*' && has_next) {
    if (c.r + 2 == c.limit) {
      c.Stop();
      return;
    }
    if (VersionCommentAt(c, c.r)) {
      c.r += 3;
      c.Put("/*!");
      c.version = true;
      return;
    }
    if (BlockComment(c)) c.Blank();
    return;
  }
  if (b == '*' && next == '/' && has_next) {
    c.r += 2;
    c.Put("*/");
    c.version = false;
    return;
  }
  if (b == '-' && next == '-' && has_next) {
    if (c.r + 2 >= c.limit) {
      c.Stop();
      return;
    }
    if (c.mssql || IsSpace(c.B(c.r + 2))) {
      LineComment(c, c.r + 2);
      return;
    }
  }
  if (b == '#' && c.mysql) {
    LineComment(c, c.r + 1);
    return;
  }
  if ((b == 'B' || b == 'X' || b == 'b' || b == 'x') && has_next && next == '\'') {
    c.r = SkipQuoted(c, c.r + 1, '\'', 0, false);
    c.Put('?');
    return;
  }
  if (c.pgsql && (b == 'E' || b == 'e') && has_next && next == '\'') {
    c.r = SkipQuoted(c, c.r + 1, '\'', 0, true);
    c.Put('?');
    return;
  }
  if (c.mysql) {
    if (b == '\'') {
      c.r = SkipSingleQuoted(c, c.r);
      c.Put('?');
      return;
    }
    if (b == '"' && !c.ansi) {
      c.r = SkipDoubleQuoted(c, c.r);
      c.Put('?');
      return;
    }
    if ((b == 'N' || b == 'n') && has_next && next == '\'') {
      c.r = SkipSingleQuoted(c, c.r + 1);
      c.Put('?');
      return;
    }
    if (b == '_' && c.r + 2 < c.limit && IsAlnum(next)) {
      size_t j = c.r + 1;
      while (j < c.limit && IsAlnum(c.B(j))) j++;
      while (j < c.limit && IsSpace(c.B(j))) j++;
      if (j < c.limit && c.B(j) == '\'') {
        c.r = SkipSingleQuoted(c, j);
        c.Put('?');
        return;
      }
      if (j < c.limit && c.B(j) == '"' && !c.ansi) {
        c.r = SkipDoubleQuoted(c, j);
        c.Put('?');
        return;
      }
    }
  } else if (b == '\'') {
    c.r = SkipSingleQuoted(c, c.r);
    c.Put('?');
    return;
  }
  if ((b == '`' && c.mysql) || (b == '"' && c.ansi) || (b == '[' && c.mssql)) {
    QuotedName(c);
    return;
  }
  if (size_t e = NumberAt(c, c.r); e != 0) {
    NumberRule(c, e);
    return;
  }
  if (IsAlnum(b)) {
    Word(c);
    return;
  }
  Punctuation(c, b, has_next, next);
}

// Sets up a call over the statement [in_off, in_off + len) of which the first
// `avail` bytes are in the buffer. Returns false for an empty result.
bool SetUp(Call& c, Shared* sh, size_t in_off, size_t out_off, size_t avail, size_t len, uint32_t flags,
           bool top_level) {
  const auto& s = settings();
  c.sh = sh;
  c.in_off = in_off;
  c.out_off = out_off;
  c.flags = flags;
  const int64_t cap = s.max_digest_length;
  if (cap <= 0 || len == 0) return false;
  if ((flags & kNoLengthCap) || len <= static_cast<uint64_t>(cap)) {
    c.limit = c.end = len;
  } else {
    c.limit = static_cast<size_t>(cap);
    c.end = std::min<size_t>(len, static_cast<size_t>(cap) + 63);
    c.truncating = true;
  }
  c.avail = std::min(avail, c.end);
  if (top_level && !s.triggers.empty()) {
    c.avail = c.end = normalizeTriggerText(c.in(), c.avail);
    c.limit = std::min(c.limit, c.end);
    std::string_view text(reinterpret_cast<const char*>(c.in()), c.avail);
    for (const auto& t : s.triggers) {
      if (text.find(t) != std::string_view::npos) {
        c.flags |= s.trigger_flags;
        break;
      }
    }
  }
  c.mysql = c.flags & kMysql;
  c.pgsql = c.flags & kPgsql;
  c.mssql = c.flags & kMssql;
  c.ansi = c.flags & kAnsiQuotes;
  c.spare_hex = c.flags & kSpareHex;
  return c.end > 0;
}

void Run(Call& c) {
  c.r = c.SkipSpace(0, c.limit);
  while (c.r < c.limit) Step(c);
  while (c.w > 0 && (c.out()[c.w - 1] == ' ' || c.out()[c.w - 1] == ';')) c.w--;
}

}  // namespace

void Digest(std::span<char> statement, SqlDigestFlags flags, DigestResult& result, std::string_view delimiters) {
  result.digest = {};
  result.verb.clear();
  result.tags.clear();
  result.comments.clear();
  result.truncated = false;

  const auto& s = settings();
  Shared sh;
  sh.buf = reinterpret_cast<u8*>(statement.data());
  sh.buf_len = statement.size();
  sh.tags = &result.tags;
  sh.comments = &result.comments;
  if (delimiters.size() == 2) {
    sh.d0 = delimiters[0];
    sh.d1 = delimiters[1];
  } else {
    sh.d0 = s.delimiters.name_value();
    sh.d1 = s.delimiters.pair();
  }

  Call c;
  if (!SetUp(c, &sh, 0, 0, statement.size(), statement.size(), flags.bits(), true)) return;
  result.truncated = c.truncating;
  Run(c);
  result.digest = std::string_view(statement.data(), c.w);
  result.verb = GetVerb(result.digest);
  size_t cut = c.w;
  for (const auto& word : s.stopwords) {
    if (word.empty()) continue;
    size_t z = result.digest.find(word);
    if (z != std::string_view::npos && z < cut) cut = z + word.size();
  }
  result.digest = result.digest.substr(0, cut);
  if (!result.comments.empty()) result.comments += "*/";
}

DigestResult Digest(std::span<char> statement, SqlDigestFlags flags, std::string_view delimiters) {
  DigestResult r;
  Digest(statement, flags, r, delimiters);
  return r;
}

}  // namespace zq::core::digest
