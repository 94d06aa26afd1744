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
//
// Step digests one token by the scanner's rules, for any call. FastSteps is
// the main loop of calls whose bytes are all in the buffer (top-level
// statements and their subqueries, the hot path): it digests the common
// tokens inline with its positions in locals and hands the rest to Step.
#include "core/digest/digest.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/errors.h"
#include "base/text.h"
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
  std::string* verb = nullptr;
  char d0 = '=';
  char d1 = ' ';
  int nesting = 0;  // inner statements being digested
  bool too_deep = false;  // the nesting bound was reached: every call ends where it is
  // The trigger search of chained statements (see ChainedTriggerIn).
  size_t text_end = 0;  // buffer offset of the top-level statement's end
  size_t trigger_from = std::string_view::npos;
  size_t trigger_last = std::string_view::npos;
  size_t trigger_tail = std::string_view::npos;
  // Bytes that are not UTF-8, for the preserve expression (see
  // PreserveMatch): searched from `invalid_from`, the first at `invalid_at`
  // (buf_len for none); `replaced` says whether the thread's replaced copy of
  // the statement belongs to this digest.
  size_t invalid_from = std::string_view::npos;
  size_t invalid_at = 0;
  bool replaced = false;
  int ascii = -1;  // whether every byte of the buffer is ASCII; -1: not looked at yet
};

// Subqueries nested deeper than this end the digest (as truncated) instead
// of recursing further, so no statement can exhaust the stack. The digest is
// then what was written up to the innermost subquery's "select": every
// enclosing call ends where its subquery started, as if its text ended there.
constexpr int kMaxNesting = 100;

// A stack of write positions that lives in the frame until it outgrows it.
class PositionStack {
 public:
  PositionStack() = default;
  PositionStack(const PositionStack&) = delete;
  PositionStack& operator=(const PositionStack&) = delete;
  ~PositionStack() {
    if (data_ != inline_) delete[] data_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t operator[](size_t i) const { return data_[i]; }
  void truncate(size_t n) { size_ = std::min(size_, n); }
  void clear() { size_ = 0; }
  void push_back(size_t v) {
    if (size_ == cap_) {
      auto* bigger = new size_t[cap_ * 2];
      std::memcpy(bigger, data_, size_ * sizeof(size_t));
      if (data_ != inline_) delete[] data_;
      data_ = bigger;
      cap_ *= 2;
    }
    data_[size_++] = v;
  }

 private:
  static constexpr size_t kInline = 8;
  size_t inline_[kInline];
  size_t* data_ = inline_;
  size_t size_ = 0;
  size_t cap_ = kInline;
};

constexpr long kUnset = -1;

enum class Outcome { kEnd, kSemicolon, kClosedByParen, kStoppedEarly };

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
  uint32_t call_flags = 0;  // as given, before the triggers' flags
  // Copied from the settings at set-up, so that no word looks them up.
  bool preserve_all = false;
  const RE2* preserve_re = nullptr;
  // FastSteps applies: every byte is in the buffer, no "pgsql" word forms, no
  // protected words.
  bool fast = false;
  bool inner = false;       // a subquery
  bool truncating = false;  // the statement is longer than the cap
  bool truncated = false;   // result: truncating, or a subquery was truncated
  bool version = false;     // inside an accepted "/*!"
  int depth = 0;            // open plain parentheses
  bool ended = false;       // the main loop ends with `outcome`
  Outcome outcome = Outcome::kEnd;

  // Section switches (may only go off during a statement).
  bool sel_cols = false, sel_cols_re = false, upd_cols = false, upd_cols_re = false;
  bool ins_cols = false, ins_cols_re = false, tables = false, tables_re = false;
  bool where = false, where_re = false, case_sw = false;
  bool any_section = false;

  // Section positions (write positions; kUnset, or 0 when set aside).
  long select_start = kUnset, select_end = kUnset;
  int select_depth = 0;
  long update_start = kUnset, update_end = kUnset;
  bool set_seen = false;
  int set_depth = 0;
  enum { kNoActive, kActiveSelect, kActiveUpdate } active = kNoActive;
  long insert_start = kUnset;
  bool explain_seen = false;
  long where_start = kUnset, where_end = kUnset;
  long case_start = kUnset;
  int case_depth = 0;
  int case_count = 0;
  bool select_seen = false, expecting_table = false;
  long table_w = kUnset, table_x = kUnset;
  std::vector<std::string> table_names;

  // Groups, for the repeated-group rule.
  PositionStack open_groups, close_groups;
  bool closed = false;       // a group's ')' was just written
  bool skip_repeat = false;  // ... but the repeated-group rule is not applied

  long ActiveStart() const {
    return active == kActiveSelect ? select_start : active == kActiveUpdate ? update_start : kUnset;
  }
  std::string_view Digest() const { return {reinterpret_cast<const char*>(out()), w}; }
  void End(Outcome o) {
    ended = true;
    outcome = o;
  }

  u8* in_p = nullptr;   // buf + in_off
  u8* out_p = nullptr;  // buf + out_off

  u8* in() const { return in_p; }
  u8* out() const { return out_p; }
  u8 B(size_t i) const { return i < avail ? in_p[i] : ' '; }
  u8 Last() const { return w > 0 ? out()[w - 1] : 0; }

  // Every write lands inside the buffer and before the read position.
  void Put(u8 b) {
    ZQ_DCHECK(out_off + w < sh->buf_len);
    ZQ_DCHECK(stopped || out_off + w < in_off + r);
    out_p[w++] = b;
  }
  void Put(std::string_view s) {
    for (char c : s) Put(static_cast<u8>(c));
  }
  // A blank that would land past the read position or the buffer (after a
  // placeholder or a subquery's digest that came out longer than its text)
  // is left out; trimming would drop it anyway.
  void Blank() {
    if (w > 0 && out()[w - 1] != ' ' && RoomBeforeRead()) Put(' ');
  }
  void Stop() {
    if (r < limit) r = limit;
    stopped = true;
  }
  size_t SkipSpace(size_t i, size_t bound) const {
    // Over the real bytes without B's test; the blanks past `avail` are all
    // skipped.
    const size_t real = std::min(bound, avail);
    while (i < real && IsSpace(in_p[i])) i++;
    return i >= avail && i < bound ? bound : i;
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
  // Whether a byte written now lands before the read position. A subquery's
  // digest can be as long as the text it read, its closing parenthesis
  // included (a placeholder, or a subquery cut by the nesting bound).
  // Room for one more byte before the read position; past the real text
  // (the blanks a chained statement reads beyond it) the buffer's end bounds it.
  bool RoomBeforeRead() const { return out_off + w < std::min(in_off + r, sh->buf_len); }
  // Writes as much of `s` as fits before the read position: a placeholder
  // longer than the text it replaces must not overwrite unread bytes or pass
  // the buffer's end.
  void PutBeforeRead(std::string_view s) {
    const size_t room = std::min(in_off + r, sh->buf_len) - (out_off + w);
    Put(s.substr(0, room));
  }
};

// Ends of quoted texts. q is the quote, alt the other quote that may continue
// the literal after it (0: none), doubling lets '' stand for a quote. The
// statement is `in` as in NumberEnd; with kAllReal every byte before `end` is
// real, and reads need no test.
template <bool kAllReal>
size_t QuotedEnd(const u8* in, size_t avail, size_t end, size_t open, u8 q, u8 alt, bool doubling) {
  auto at = [&](size_t k) -> u8 { return kAllReal || k < avail ? in[k] : ' '; };
  // The blanks past `avail` hold no quote.
  const size_t real = kAllReal ? end : std::min(end, avail);
  size_t i = open + 1;
  while (true) {
    const void* found = i < real ? std::memchr(in + i, q, real - i) : nullptr;
    if (found == nullptr) return end;
    const size_t f = static_cast<size_t>(static_cast<const u8*>(found) - in);
    if (doubling && q == '\'' && f + 1 < end && at(f + 1) == q) {
      i = f + 2;
      continue;
    }
    if (f > 0 && at(f - 1) == '\\') {
      size_t j = f;
      while (j > 0 && at(j - 1) == '\\') j--;
      if (j > 0 && (f - j) % 2 == 1) {
        i = f + 1;
        continue;
      }
    }
    size_t k = f + 1;
    while (k < real && IsSpace(in[k])) k++;
    if (k >= avail) k = end;  // only blanks follow
    if (k < end && (at(k) == q || (alt != 0 && at(k) == alt))) {
      if (at(k) == alt) std::swap(q, alt);
      i = k + 1;
      continue;
    }
    return f + 1;
  }
}

// QuotedEnd over the call's statement. Reads only the call's fixed fields, not
// its positions.
size_t SkipQuoted(const Call& c, size_t open, u8 q, u8 alt, bool doubling) {
  return c.avail >= c.end ? QuotedEnd<true>(c.in_p, c.avail, c.end, open, q, alt, doubling)
                          : QuotedEnd<false>(c.in_p, c.avail, c.end, open, q, alt, doubling);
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

// The end of a number literal starting at r, or 0 when none starts there;
// the statement's bytes are `in`, the first `avail` of them real and blanks
// after them up to `end`. `last` is the last byte written (0 when none). With
// kAllReal every byte before `end` is real, and reads need no test.
template <bool kAllReal>
size_t NumberEnd(const u8* in, size_t avail, size_t end, size_t r, u8 last) {
  auto at = [&](size_t k) -> u8 { return kAllReal || k < avail ? in[k] : ' '; };
  const u8 first = at(r);
  if (!IsDigit(first) && first != '+' && first != '-' && first != '.') return 0;
  size_t i = r;
  if (first == '+' || first == '-') i++;
  if (i >= end) return 0;
  if (at(i) == '0' && i + 1 < end && (at(i + 1) == 'x' || at(i + 1) == 'b')) {
    size_t j = i + 2;
    while (j < end && IsHex(at(j))) j++;
    if (j < end && IsWordByte(at(j))) return 0;
    return j;
  }
  size_t j = i;
  while (j < end && IsDigit(at(j))) j++;
  size_t digits = j - i;
  if (j < end && at(j) == '.') {
    if (digits == 0 && (last == '?' || IsWordByte(last))) return 0;
    j++;
    size_t k = j;
    while (j < end && IsDigit(at(j))) j++;
    digits += j - k;
  }
  if (digits == 0) return 0;
  if (j < end && (at(j) == 'e' || at(j) == 'E')) {
    j++;
    if (j < end && (at(j) == '+' || at(j) == '-')) j++;
    while (j < end && IsDigit(at(j))) j++;
    if (j < end && IsWordByte(at(j))) return 0;
    return j;
  }
  if (j < end && IsWordByte(at(j))) return 0;
  return j;
}

// NumberEnd over the call's statement. Reads only the call's fixed fields,
// not its positions.
size_t NumberAt(const Call& c, size_t r, u8 last) {
  return c.avail >= c.end ? NumberEnd<true>(c.in_p, c.avail, c.end, r, last)
                          : NumberEnd<false>(c.in_p, c.avail, c.end, r, last);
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
// the written word starts; `w` is the write position, advanced. Returns where
// the copy stopped. Bytes other than letters, digits, '_' and '$' end a word;
// in a quoted name (`name` set) they are copied unchanged. Works on locals
// only: the buffer's bytes may alias anything, the call's fields included, so
// a field read after a written byte would be read again from memory. `c` is
// for the debug checks.
inline size_t CopyWordBytes(const Call& c, const u8* in, u8* out, size_t avail, bool spare_hex, size_t i, size_t e,
                            size_t ws, bool name, size_t& w) {
  auto at = [&](size_t k) -> u8 { return k < avail ? in[k] : ' '; };
  // A write lands before the read position (i bytes consumed).
  auto put = [&](u8 b, size_t consumed) {
    ZQ_DCHECK(c.out_off + w < c.in_off + consumed && c.out_off + w < c.sh->buf_len);
    (void)c;
    (void)consumed;
    out[w++] = b;
  };
  const size_t real = std::min(e, avail);
  while (i < e) {
    const u8 b = at(i);
    const u8 cls = kBytes.cls[b];
    if (u8 l = kBytes.word_letter[b]; l != 0 && (!(cls & kHexLetter) || spare_hex || i == 0 || at(i - 1) != '_')) {
      // Letters and '$' make up most of every word. After one of them no
      // byte follows a '_', so the hexadecimal-run test cannot apply until
      // the next other byte: copy the run in a tight loop.
      put(l, i + 1);
      for (i++; i < real && (l = kBytes.word_letter[in[i]]) != 0; i++) put(l, i + 1);
      continue;
    }
    // Any other byte but a digit or '_' ends a word.
    if (!(cls & (kDigit | kUnderscore | kUpper | kLower | kDollar)) && !name) break;
    bool run = cls & kDigit;
    if (!run && (cls & kHexLetter) && !spare_hex && i > 0 && at(i - 1) == '_') {
      size_t j = i;
      while (j < e && IsHexLetter(at(j))) j++;
      run = j < e && IsDigit(at(j));
    }
    if (run) {
      size_t j = i;
      if (spare_hex) {
        while (j < e && IsDigit(at(j))) j++;
      } else {
        while (j < e && IsHex(at(j))) j++;
        size_t s = 0;
        while (s < w - ws && (IsHex(out[w - 1 - s]) || out[w - 1 - s] == '?')) s++;
        if (s > 1 || j - i > 1) {
          w -= s;
        } else if (s == 1 && out[w - 1] == '?') {
          w -= 1;
        }
      }
      i = j;
      put('?', i);
      continue;
    }
    if (cls & kUpper) {
      put(static_cast<u8>(b + ('a' - 'A')), i + 1);
    } else if ((cls & (kLower | kUnderscore)) || b == '$' || name) {
      put(b, i + 1);
    } else {
      break;
    }
    i++;
  }
  return i;
}

size_t CopyWord(Call& c, size_t i, size_t e, size_t ws, bool name) {
  size_t w = c.w;
  i = CopyWordBytes(c, c.in(), c.out(), c.avail, c.spare_hex, i, e, ws, name, w);
  c.w = w;
  c.r = std::max(c.r, i);
  return i;
}

// Literal keywords, judged on the digest [0, w) written so far. Returns the
// new write position.
inline size_t LiteralKeyword(u8* out, size_t w, uint32_t flags) {
  auto ends_with = [&](std::string_view s) {
    return w >= s.size() && std::memcmp(out + w - s.size(), s.data(), s.size()) == 0;
  };
  const u8 last = w > 0 ? out[w - 1] : 0;
  if (last == 'l' && w >= 6 && ends_with("null") && !(w >= 9 && ends_with("is null")) &&
      !(w >= 13 && ends_with("is not null"))) {
    if ((flags & kAllNulls) || ends_with("=null") || ends_with("= null")) {
      w -= 4;
      out[w++] = '?';
    }
  } else if (last == 'e' && w >= 6 && ends_with("true")) {
    w -= 4;
    out[w++] = '?';
  } else if (last == 'e' && w >= 7 && ends_with("false")) {
    w -= 5;
    out[w++] = '?';
  }
  return w;
}

// A word that crossed the limit is taken back with the blank before it.
// Returns the new write position.
inline size_t CutWordAtLimit(const u8* out, size_t w, size_t limit) {
  if (w > limit) {
    while (w > 1) {
      u8 b = out[w - 1];
      if (!(IsLower(b) || b == '_' || b == '?')) break;
      w--;
    }
    if (w > 1) w--;
  }
  return w;
}

// ---- Patterns over bytes that are not UTF-8 -------------------------------
//
// RE2 runs the patterns in UTF-8 mode, where '.' and negated classes match no
// byte outside valid UTF-8. The digester counts each such byte as one
// character, so the patterns see it as U+FFFD: text that holds one is matched
// in a copy with each replaced by the three bytes of U+FFFD, and match ends
// are taken back to offsets into the statement. Valid text, the common case,
// is matched where it lies.

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The offset of the first byte in [from, n) that is not part of valid UTF-8,
// or n.
size_t FirstInvalid(const u8* s, size_t from, size_t n) {
  const std::string_view text(reinterpret_cast<const char*>(s), n);
  size_t i = from;
  while (i < n) {
    // ASCII eight bytes at a time.
    uint64_t word;
    while (i + 8 <= n && (std::memcpy(&word, s + i, 8), (word & 0x8080808080808080ull) == 0)) i += 8;
    if (i == n) break;
    if (s[i] < 0x80) {
      i++;
      continue;
    }
    int32_t cp = 0;
    const size_t width = static_cast<size_t>(base::DecodeRune(text, i, cp));
    if (cp < 0) return i;
    i += width;
  }
  return n;
}

// Appends text with each byte that is not part of valid UTF-8 replaced;
// `at`, when given, gets the offset in text of each.
void AppendReplaced(std::string& out, std::string_view text, size_t offset, std::vector<size_t>* at) {
  size_t i = 0;
  while (i < text.size()) {
    int32_t cp = 0;
    const size_t width = static_cast<size_t>(base::DecodeRune(text, i, cp));
    if (cp < 0) {
      if (at != nullptr) at->push_back(offset + i);
      out += kReplacement;
      i++;
    } else {
      out.append(text.data() + i, width);
      i += width;
    }
  }
}

// Whether the buffer holds only ASCII bytes (the common case). The digest
// is made of the buffer's own bytes and ASCII placeholders, so then every
// text a pattern sees is ASCII, whenever this is first asked.
bool AsciiOnly(Shared& sh) {
  if (sh.ascii < 0) {
    size_t i = 0;
    uint64_t word;
    while (i + 8 <= sh.buf_len && (std::memcpy(&word, sh.buf + i, 8), (word & 0x8080808080808080ull) == 0)) i += 8;
    while (i < sh.buf_len && sh.buf[i] < 0x80) i++;
    sh.ascii = i == sh.buf_len;
  }
  return sh.ascii != 0;
}

// The buffer offset of the first byte at or after `from` (a buffer offset)
// that is not part of valid UTF-8, or buf_len. Reads move forward, so each
// stretch of the statement is decoded about once.
size_t NextInvalid(Shared& sh, size_t from) {
  if (AsciiOnly(sh)) return sh.buf_len;
  if (sh.invalid_from != std::string_view::npos && from >= sh.invalid_from && from <= sh.invalid_at) {
    return sh.invalid_at;
  }
  sh.invalid_from = from;
  sh.invalid_at = FirstInvalid(sh.buf, from, sh.buf_len);
  return sh.invalid_at;
}

// The statement from `base` on with its invalid bytes replaced, made once per
// digest when a preserve match first meets one. The bytes at and after the
// read position are the statement's own, so the copy stays right for every
// later match, which starts further on.
struct ReplacedText {
  size_t base = 0;  // buffer offset of text[0]
  std::string text;
  std::vector<size_t> at;  // buffer offsets of the replaced bytes, ascending

  // The offset in `text` of buffer offset `off` (base <= off).
  size_t Map(size_t off) const {
    const size_t before = static_cast<size_t>(std::lower_bound(at.begin(), at.end(), off) - at.begin());
    return off - base + before * (kReplacement.size() - 1);
  }
};

ReplacedText& Replaced(Shared& sh, size_t from) {
  thread_local ReplacedText r;
  if (!sh.replaced || from < r.base) {
    r.base = from;
    r.text.clear();
    r.at.clear();
    AppendReplaced(r.text, {reinterpret_cast<const char*>(sh.buf) + from, sh.buf_len - from}, from, &r.at);
    sh.replaced = true;
  }
  return r;
}

// Length of a non-empty anchored match of `re` on the statement at i (at most
// up to `to`), or 0.
size_t PreserveMatch(const Call& c, const RE2& re, size_t i, size_t to) {
  size_t real = std::min(to, c.avail);
  if (i >= real) return 0;
  re2::StringPiece m;
  if (NextInvalid(*c.sh, c.in_off + i) >= c.in_off + real) {
    re2::StringPiece text(reinterpret_cast<const char*>(c.in() + i), real - i);
    if (!re.Match(text, 0, text.size(), RE2::ANCHOR_START, &m, 1)) return 0;
    return m.size();
  }
  const ReplacedText& r = Replaced(*c.sh, c.in_off + i);
  const size_t from = r.Map(c.in_off + i);
  re2::StringPiece text(r.text.data() + from, r.Map(c.in_off + real) - from);
  if (!re.Match(text, 0, text.size(), RE2::ANCHOR_START, &m, 1) || m.empty()) return 0;
  // Back to the statement: the match ends on a character, so each replaced
  // byte before its end lies wholly inside it.
  const size_t end = from + m.size();
  size_t k = static_cast<size_t>(std::lower_bound(r.at.begin(), r.at.end(), c.in_off + i) - r.at.begin());
  while (k < r.at.size() && r.Map(r.at[k]) < end) k++;
  return r.base + end - k * (kReplacement.size() - 1) - (c.in_off + i);
}

// The word rule; returns where the written word starts.
size_t Word(Call& c) {
  const size_t ws = c.w;
  size_t i = c.r;
  if (c.preserve_all) {
    const size_t first = i;
    while (i < c.end && (IsWordByte(c.B(i)) || (i > first && c.B(i) == '$'))) {
      u8 b = ToLowerByte(c.B(i));
      i++;
      c.r = i;
      c.Put(b);
    }
  } else if (c.preserve_re != nullptr) {
    size_t m = PreserveMatch(c, *c.preserve_re, i, c.end);
    for (size_t k = 0; k < m; k++) {
      u8 b = ToLowerByte(c.B(i));
      i++;
      c.r = i;
      c.Put(b);
    }
  }
  c.r = CopyWord(c, i, c.end, ws, false);
  c.w = CutWordAtLimit(c.out(), LiteralKeyword(c.out(), c.w, c.flags), c.limit);
  return ws;
}

// A quoted name: back-quoted, ANSI double-quoted or bracketed.
void QuotedName(Call& c, bool record_table) {
  const size_t start_w = c.w;
  u8 opener = c.B(c.r);
  u8 closer = opener == '[' ? ']' : opener;
  size_t e = SkipQuoted(c, c.r, closer, 0, false);
  size_t start = c.r;
  c.r++;
  c.Put(opener);
  size_t keep = c.w;  // what survives when the name passes the limit
  size_t i = start + 1;
  // A name left open runs to the end of the text. The blanks a chained
  // statement reads past the buffer's bytes are not copied into it: they end
  // the digest and would be trimmed, and the digest may not have room for
  // them once a placeholder or a parenthesis used up what it saved.
  const size_t padding = e > std::max(c.avail, i) ? e - std::max(c.avail, i) : 0;
  e -= padding;
  if (c.preserve_all) {
    while (i < e) {
      u8 b = c.B(i++);
      c.r = i;
      c.Put(b);
    }
  } else {
    if (c.preserve_re != nullptr) {
      size_t inner_end = (e > start + 1 && c.B(e - 1) == closer && e - 1 > start) ? e - 1 : e;
      size_t m = PreserveMatch(c, *c.preserve_re, i, inner_end);
      for (size_t k = 0; k < m; k++) {
        u8 b = c.B(i++);
        c.r = i;
        c.Put(b);
      }
      keep = c.w;
    }
    CopyWord(c, i, e, keep, true);
  }
  c.r = e + padding;
  if (c.w > c.limit) c.w = keep;
  if (record_table && (c.tables || c.tables_re) && c.expecting_table && c.table_x == kUnset && !c.version) {
    c.table_names.emplace_back(reinterpret_cast<const char*>(c.out() + start_w), c.w - start_w);
    c.expecting_table = false;
  }
}

// Room for the call of a chained statement, built only when a ';' chains one
// (std::optional would clear all of its bytes for every statement, and so
// would a value-initialising `new Call()` for every chained one: every field
// has its initialiser).
class ChainedCall {
 public:
  ChainedCall() = default;
  ChainedCall(const ChainedCall&) = delete;
  ChainedCall& operator=(const ChainedCall&) = delete;
  ~ChainedCall() {
    if (call_ != nullptr) call_->~Call();
  }
  // Replaces the previous chained call, if any, by a new one.
  Call& emplace() {
    if (call_ != nullptr) call_->~Call();
    call_ = nullptr;
    call_ = new (storage_) Call;
    return *call_;
  }

 private:
  alignas(Call) unsigned char storage_[sizeof(Call)];
  Call* call_ = nullptr;
};

// Readies the call of an empty chained statement (its ';' came first) for the
// next statement, in place of a new call: it read nothing, so only what its
// set-up and its ';' changed differs from a new call's, and the set-up of the
// next statement sets the rest. Floods of ';' cost less so.
void ReuseEmptyCall(Call& c) {
  c.r = c.w = 0;
  c.stopped = c.truncating = c.truncated = false;
  c.sel_cols = c.sel_cols_re = c.upd_cols = c.upd_cols_re = false;
  c.ins_cols = c.ins_cols_re = c.tables = c.tables_re = false;
  c.where = c.where_re = c.case_sw = c.any_section = false;
}

struct CallResult {
  size_t w = 0;          // digest length
  long end_index = -1;   // read position minus one when the call ended
  bool closed_by_paren = false;
  bool stopped_early = false;
  bool truncated = false;
};

CallResult DigestStatement(Shared* sh, size_t in_off, size_t out_off, size_t avail, size_t len, uint32_t flags,
                           bool inner, bool normalize);

// Whether `re` matches somewhere in text, a text made from the statement.
bool Matches(Shared& sh, const std::unique_ptr<RE2>& re, std::string_view text) {
  if (!re) return false;
  if (AsciiOnly(sh) || FirstInvalid(reinterpret_cast<const u8*>(text.data()), 0, text.size()) == text.size()) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
  }
  thread_local std::string replaced;
  replaced.clear();
  AppendReplaced(replaced, text, 0, nullptr);
  return RE2::PartialMatch(re2::StringPiece(replaced.data(), replaced.size()), *re);
}

// The insert expression is matched against the first `limit` bytes of the
// work buffer: the digest so far followed by the statement bytes not yet
// overwritten.
bool InsertRegexpMatchesBuffer(const Call& c) {
  const auto& re = settings().column_re[kInsertVerb];
  if (!re) return false;
  if (c.in_off == c.out_off && c.limit <= c.avail) {
    return Matches(*c.sh, re, {reinterpret_cast<const char*>(c.out()), c.limit});
  }
  thread_local std::string scratch;
  scratch.assign(c.Digest());
  for (size_t i = c.w; i < c.limit; i++) scratch.push_back(static_cast<char>(c.B(i)));
  return Matches(*c.sh, re, scratch);
}

// Replaces the digest bytes [a, b) by `text` (shorter than b - a).
void Collapse(Call& c, size_t a, size_t b, std::string_view text) {
  ZQ_DCHECK(a + text.size() <= b && b <= c.w);
  std::memcpy(c.out() + a, text.data(), text.size());
  std::memmove(c.out() + a + text.size(), c.out() + b, c.w - b);
  c.w -= b - a - text.size();
}

// Writes `text` at digest position a and ends the digest after it.
void PlaceAndEnd(Call& c, size_t a, std::string_view text) {
  ZQ_DCHECK(c.out_off + a + text.size() <= c.sh->buf_len);
  ZQ_DCHECK(c.stopped || c.out_off + a + text.size() <= c.in_off + c.r);
  std::memcpy(c.out() + a, text.data(), text.size());
  c.w = a + text.size();
}

std::string buildTablesText(std::vector<std::string>& tablesByName) {
  std::sort(tablesByName.begin(), tablesByName.end());
  std::string text = " <tables: ";
  bool derived = false;
  for (const auto& n : tablesByName) {
    if (n == "...") {
      derived = true;
      continue;
    }
    text += n;
    text += ", ";
  }
  if (derived) {
    text += "...> ";
  } else {
    text[text.size() - 2] = '>';
  }
  return text;
}

// Replaces the table section by the sorted table names. Returns whether it
// did.
bool TableCollapse(Call& c) {
  if (!(c.tables || c.tables_re) || c.table_w < 1) return false;
  if (c.tables_re && !Matches(*c.sh, settings().tables_re, c.Digest())) return false;
  const size_t W = static_cast<size_t>(c.table_w);
  std::string text = buildTablesText(c.table_names);
  if (c.table_w > static_cast<long>(c.w)) return false;
  if (c.table_x > c.table_w) {
    const size_t X = static_cast<size_t>(c.table_x);
    if (X > c.w) return false;
    if (text.size() >= X - W) return false;
    Collapse(c, W, X, text);
    const long shift = static_cast<long>(W + text.size()) - static_cast<long>(X);
    if (c.where_start >= c.table_x) c.where_start += shift;
    if (c.where_end >= c.table_x) c.where_end += shift;
    return true;
  }
  if (c.table_x == kUnset && text.size() < c.r - std::min(c.r, W)) {
    PlaceAndEnd(c, W, text);
    return true;
  }
  return false;
}

// At a ';' that another statement follows, the table section of the statement
// before it ends there, so that the collapse cannot swallow the statements
// after it; the placeholder's closing blank does not stand before the ';'.
void TablesAtSemicolon(Call& c) {
  if (!c.any_section) return;  // no table section was opened
  if (TableCollapse(c) && c.table_x == kUnset && c.Last() == ' ') c.w--;
  c.table_w = kUnset;
}

// Closes the sections still open at a ';' (p: the read position) or at the
// end of the call (p: the limit).
void PendingSections(Call& c, size_t p) {
  // Without a section switch no section position was ever set.
  if (!c.any_section) return;
  const auto& s = settings();
  auto column_match = [&](bool by_re, int verb) { return !by_re || Matches(*c.sh, s.column_re[verb], c.Digest()); };
  // A section that an earlier collapse cut away (the table text can replace
  // everything after a FROM) is left alone.
  const long w = static_cast<long>(c.w);
  if (c.select_start > 0 && c.select_end > c.select_start && c.select_end <= w) {
    if (column_match(c.sel_cols_re, kSelectVerb)) {
      const long d = c.select_end - c.select_start - 11;
      Collapse(c, static_cast<size_t>(c.select_start), static_cast<size_t>(c.select_end), " <columns> ");
      if (c.where_start > d) {
        c.where_start -= d;
        if (c.where_end != kUnset) c.where_end -= d;
      } else {
        c.where_start = 0;
      }
    }
  } else if (c.update_start > 0 && c.update_end > c.update_start && c.update_end <= w) {
    if (column_match(c.upd_cols_re, kUpdateVerb)) {
      const long d = c.update_end - c.update_start - 11;
      Collapse(c, static_cast<size_t>(c.update_start), static_cast<size_t>(c.update_end), " <columns> ");
      if (c.where_start > d) {
        c.where_start -= d;
        if (c.where_end != kUnset) c.where_end -= d;
      } else {
        c.where_start = 0;
      }
    }
  } else if (const long o = c.ActiveStart(); o > 0 && o <= w && c.outcome != Outcome::kClosedByParen) {
    auto holds = [&](long start, bool on, bool by_re, int verb) {
      return start >= 1 && (on || (by_re && Matches(*c.sh, s.column_re[verb], c.Digest())));
    };
    if (holds(c.insert_start, c.ins_cols, c.ins_cols_re, kInsertVerb) ||
        holds(c.select_start, c.sel_cols, c.sel_cols_re, kSelectVerb) ||
        holds(c.update_start, c.upd_cols, c.upd_cols_re, kUpdateVerb)) {
      if (static_cast<long>(p) - o < 10) {
        c.w = static_cast<size_t>(o);
      } else {
        PlaceAndEnd(c, static_cast<size_t>(o), " <columns>");
      }
      c.where_start = 0;
    }
  }
  if (c.case_start > 0 && c.case_start <= static_cast<long>(p) - 1 && c.case_start <= static_cast<long>(c.w)) {
    c.out()[c.case_start] = '~';
    c.w = static_cast<size_t>(c.case_start) + 1;
  }
  if (c.where_start >= 1 && c.where_start <= static_cast<long>(c.w) &&
      (!c.where_re || Matches(*c.sh, s.where_re, c.Digest()))) {
    if (c.where_end > c.where_start && c.where_end - c.where_start > 14 && c.where_end <= static_cast<long>(c.w)) {
      Collapse(c, static_cast<size_t>(c.where_start), static_cast<size_t>(c.where_end), " <conditions> ");
    } else if (c.where_end == kUnset && static_cast<long>(c.r) - c.where_start >= 13) {
      PlaceAndEnd(c, static_cast<size_t>(c.where_start), " <conditions>");
    }
  }
  c.select_start = c.select_end = c.update_start = c.update_end = c.insert_start = kUnset;
  c.where_start = c.where_end = c.case_start = kUnset;
  c.set_seen = c.explain_seen = false;
  c.active = Call::kNoActive;
  c.case_count = 0;
}

// The table collapse, the pending sections and the trimming that end a call.
void EndSections(Call& c) {
  if (c.any_section) {
    TableCollapse(c);
    c.table_w = kUnset;
    // A subquery ends at its closing parenthesis, not at the limit: an open
    // CASE folds only when text was read after it, so its '~' never lands on
    // or past the parenthesis.
    PendingSections(c, c.ended && c.outcome == Outcome::kClosedByParen ? c.r - 1 : c.limit);
  }
  while (c.w > 0 && (c.out()[c.w - 1] == ' ' || c.out()[c.w - 1] == ';')) c.w--;
}

// The repeated-group rule, after a group's ')' was written.
void RepeatedGroups(Call& c) {
  auto& open = c.open_groups;
  auto& close = c.close_groups;
  if (!open.empty() && !close.empty()) {
    for (long k = static_cast<long>(close.size()) - 1;
         k >= 0 && k >= static_cast<long>(close.size()) - static_cast<long>(open.size()); k--) {
      const size_t oi = static_cast<size_t>(k) + open.size() - close.size();
      const size_t o = open[oi];
      const size_t p = close[static_cast<size_t>(k)];
      const size_t w = c.w;
      if (0 < p && p < o && p + 1 < w && 2 * p >= w && std::memcmp(c.out() + p, c.out() + 2 * p - w, w - p) == 0) {
        c.w = p;
        close.truncate(static_cast<size_t>(k));
        open.truncate(oi);
      }
    }
  }
  close.push_back(c.w);
}

// A subquery: the statement from `start` is digested as an inner statement
// written at the write position. Returns its result.
CallResult Inner(Call& c, size_t start) {
  c.sh->nesting++;
  CallResult in = DigestStatement(c.sh, c.in_off + start, c.out_off + c.w, c.avail > start ? c.avail - start : 0,
                                  c.end - start, c.flags, true, false);
  c.sh->nesting--;
  c.truncated |= in.truncated;
  return in;
}

bool TooDeep(Call& c) {
  if (c.sh->nesting < kMaxNesting) return false;
  c.sh->too_deep = true;
  c.truncated = true;
  c.limit = c.r;
  return true;
}

// After a subquery: whether the nesting bound ended it, and with it this call.
bool EndedTooDeep(Call& c) {
  if (!c.sh->too_deep) return false;
  c.limit = c.r;
  return true;
}

// "select" just written after '(' (its bytes start the digest at ws).
void Subquery(Call& c, size_t ws) {
  if (TooDeep(c)) return;
  c.w = ws;
  const size_t start = c.r - 6;
  std::memcpy(c.in() + start, "select", 6);
  CallResult in = Inner(c, start);
  if ((c.tables || c.tables_re) && c.expecting_table && c.table_x == kUnset && !c.version) {
    c.table_names.emplace_back("...");
    c.expecting_table = false;
  }
  c.r = start + static_cast<size_t>(in.end_index + 1);
  if (c.w + in.w <= c.limit) {
    c.w += in.w;
    if (EndedTooDeep(c)) return;
    if (in.closed_by_paren && c.w < c.limit && c.RoomBeforeRead()) {
      c.Put(')');
      c.closed = true;
      c.depth--;
    }
  } else {
    const long room = static_cast<long>(c.limit) - static_cast<long>(c.w);
    long keep = 0;
    for (long i = std::min<long>(room, static_cast<long>(in.w) - 1); i >= 0; i--) {
      if (c.out()[c.w + static_cast<size_t>(i)] == ' ') {
        keep = i + 1;
        break;
      }
    }
    c.w += static_cast<size_t>(keep);
    if (EndedTooDeep(c)) return;
  }
  if (in.stopped_early) c.limit = c.r;
}

template <size_t N>
bool WordIn(std::string_view word, const std::string_view (&set)[N]) {
  for (auto k : set) {
    if (word == k) return true;
  }
  return false;
}

// The keyword step after a word written at ws.
void KeywordStep(Call& c, size_t ws) {
  if (c.w <= ws) return;
  const std::string_view word(reinterpret_cast<const char*>(c.out() + ws), c.w - ws);
  if (ws > 0 && c.out()[ws - 1] == '(' && word == "select") {
    Subquery(c, ws);
    return;
  }
  if (c.version || !c.any_section) return;

  if ((c.tables || c.tables_re) && c.table_x == kUnset) {
    static constexpr std::string_view kEnds[] = {"where", "limit", "group", "order", "having"};
    if (!c.select_seen) {
      if (word == "select") c.select_seen = true;
    } else if (!c.expecting_table && (word == "from" || word == "join")) {
      c.expecting_table = true;
      if (c.table_w == kUnset) c.table_w = static_cast<long>(c.w);
    } else if (c.expecting_table) {
      c.table_names.emplace_back(word);
      c.expecting_table = false;
    } else if (c.table_w != kUnset && WordIn(word, kEnds)) {
      c.table_x = static_cast<long>(ws);
    }
  }

  if ((c.where || c.where_re) && c.where_end == kUnset) {
    static constexpr std::string_view kEnds[] = {"limit", "group", "order",  "having", "union",  "intersect", "for",
                                                 "lock",  "except", "into", "fetch",  "window", "offset",    "procedure"};
    if (word == "where") {
      if (c.where_start == kUnset) c.where_start = static_cast<long>(c.w);
    } else if (c.where_start != kUnset && WordIn(word, kEnds)) {
      c.where_end = static_cast<long>(ws);
    }
  }

  if ((c.sel_cols || c.sel_cols_re) && c.select_start != 0 && c.select_end == kUnset) {
    if (c.select_start == kUnset) {
      if (word == "select") {
        c.select_start = static_cast<long>(c.w);
        c.active = Call::kActiveSelect;
        c.select_depth = c.depth;
        c.ins_cols = c.ins_cols_re = c.upd_cols = c.upd_cols_re = false;
      } else if (word == "explain") {
        c.explain_seen = true;
        c.ins_cols = c.ins_cols_re = c.upd_cols = c.upd_cols_re = false;
      } else if (!c.explain_seen) {
        c.sel_cols = c.sel_cols_re = false;
      }
    } else if (word == "from" && c.depth == c.select_depth) {
      if (static_cast<long>(ws) - c.select_start < 12) {
        c.select_start = 0;
      } else {
        c.select_end = static_cast<long>(ws);
      }
    }
  }

  if ((c.upd_cols || c.upd_cols_re) && c.update_start != 0 && c.update_end == kUnset) {
    if (c.update_start == kUnset) {
      if (word == "update") {
        c.update_start = static_cast<long>(c.w);
        c.active = Call::kActiveUpdate;
        c.sel_cols = c.sel_cols_re = c.ins_cols = c.ins_cols_re = false;
      } else {
        c.upd_cols = c.upd_cols_re = false;
      }
    } else if (!c.set_seen) {
      if (word == "set" && c.depth == 0) {
        c.update_start = static_cast<long>(c.w);
        c.set_depth = 0;
        c.set_seen = true;
      }
    } else if (word == "where" && c.depth == c.set_depth) {
      if (static_cast<long>(ws) - c.update_start < 12) {
        c.update_start = 0;
      } else {
        c.update_end = static_cast<long>(ws);
      }
    }
  }

  if (c.ins_cols || c.ins_cols_re) {
    if (c.insert_start == kUnset) {
      if (word == "insert" || word == "replace") {
        c.insert_start = static_cast<long>(c.w);
        c.sel_cols = c.sel_cols_re = c.upd_cols = c.upd_cols_re = false;
      } else {
        c.ins_cols = c.ins_cols_re = false;
      }
    } else if (word == "set") {
      if (c.ins_cols || InsertRegexpMatchesBuffer(c)) {
        c.Stop();
        if (c.end >= c.w + 10) c.Put(" <columns>");
      } else {
        c.ins_cols = c.ins_cols_re = false;
      }
    }
  }

  if (c.case_sw) {
    if (word == "case") {
      c.case_count++;
      if (c.case_start == kUnset) {
        c.case_start = static_cast<long>(c.w);
        c.case_depth = c.depth;
      }
    } else if (word == "end" && c.case_count >= 1) {
      c.case_count--;
      if (c.case_count == 0 && c.depth == c.case_depth) {
        const size_t cs = static_cast<size_t>(c.case_start);
        std::memcpy(c.out() + cs, "~end", 4);
        c.w = cs + 4;
        c.case_start = kUnset;
      }
    }
  }
}

bool IsQuotedNameOpener(const Call& c, u8 b) {
  return (b == '`' && c.mysql) || (b == '"' && c.ansi) || (b == '[' && c.mssql);
}

// An IN list: literals fold to one "?", words and names stay.
void InList(Call& c) {
  c.open_groups.push_back(c.w);
  bool dropped = false;
  while (true) {
    c.r = c.SkipSpace(c.r, c.limit);
    if (c.r >= c.limit) break;
    const u8 b = c.B(c.r);
    if (b == '/' && c.r + 1 < c.limit && c.B(c.r + 1) == '*') {
      BlockComment(c);
      continue;
    }
    if (IsLetter(b)) {
      size_t j = c.r;
      while (j < c.limit && IsWordByte(c.B(j))) j++;
      const size_t n = j - c.r;
      auto ieq = [&](std::string_view kw) {
        if (n != kw.size()) return false;
        for (size_t i = 0; i < n; i++) {
          if (ToLowerByte(c.B(c.r + i)) != static_cast<u8>(kw[i])) return false;
        }
        return true;
      };
      if (!dropped && j < c.limit && ieq("select")) {
        if (TooDeep(c)) return;
        const size_t start = c.r;
        CallResult in = Inner(c, start);
        c.r = start + static_cast<size_t>(in.end_index + 1);
        if (c.w + in.w <= c.limit) {
          c.w += in.w;
          if (EndedTooDeep(c)) return;
          if (c.w < c.limit && c.RoomBeforeRead()) {
            c.Put(')');
            c.closed = true;
          }
        }
        if (in.stopped_early || c.sh->too_deep) c.limit = c.r;
        return;
      }
      if (ieq("null")) {
        dropped = true;
        c.r = j;
        continue;
      }
      const size_t at = c.w;
      const size_t from = c.r;
      c.r = j;
      for (size_t i = 0; i < n; i++) c.Put(c.B(from + i));
      size_t m = digestValue(c.out() + at, n, true);
      if (m > 0 && c.out()[at + m - 1] == '_') c.out()[at + m - 1] = '?';
      c.w = at + m;
      size_t k = c.SkipSpace(c.r, c.limit);
      if (k >= c.limit) {
        c.r = k;
        break;
      }
      c.r = k;
      if (c.B(k) == ',') {
        c.r = k + 1;
        c.Put(',');
      }
      continue;
    }
    if (size_t e = NumberAt(c, c.r, c.Last()); e != 0) {
      c.r = e;
      dropped = true;
      continue;
    }
    if (b == '\'' || (b == '"' && !c.ansi)) {
      c.r = b == '\'' ? SkipSingleQuoted(c, c.r) : SkipDoubleQuoted(c, c.r);
      dropped = true;
      continue;
    }
    if (b == ',' || b == '?') {
      c.r++;
      dropped = true;
      continue;
    }
    if (IsQuotedNameOpener(c, b)) {
      QuotedName(c, false);
      dropped = true;
      continue;
    }
    if (b == '%' || b == '*' || b == '+' || b == '-' || b == '/' || b == '<' || b == '=' || b == '>') {
      c.r++;
      c.Put(b);
      dropped = true;
      continue;
    }
    if (c.pgsql && b == '$' && c.r + 1 < c.limit && IsDigit(c.B(c.r + 1))) {
      c.r++;
      while (c.r < c.limit && IsDigit(c.B(c.r))) c.r++;
      dropped = true;
      continue;
    }
    if (c.pgsql && b == '(' && c.r + 2 < c.limit && c.B(c.r + 1) == '$' && IsDigit(c.B(c.r + 2))) {
      size_t j = c.r + 2;
      while (j < c.limit && IsDigit(c.B(j))) j++;
      if (j < c.limit && c.B(j) == ')') {
        c.r = j + 1;
        dropped = true;
        continue;
      }
    }
    break;
  }
  if (dropped && c.w < c.limit && c.Last() == '(') c.Put('?');
  if (c.r < c.limit && c.B(c.r) == ')') {
    c.r++;
    c.Put(')');
    c.closed = true;
  }
}

bool ValuesStopByte(u8 b) {
  return b == '"' || b == '#' || b == '%' || b == '*' || b == '+' || b == '-' || b == '/' || IsDigit(b) || b == ';' ||
         b == '<' || b == '=' || b == '>' || IsUpper(b) || b == '_' || b == '`' || IsLower(b);
}

constexpr std::array<bool, 256> MakeValuesMarks() {
  std::array<bool, 256> t{};
  for (u8 b : {'"', '\'', '(', ')', ',', '/'}) t[b] = true;
  return t;
}

inline constexpr std::array<bool, 256> kValuesMarks = MakeValuesMarks();

// A VALUES or FIELD list: its groups, and further groups after commas, fold
// into one "(?)".
void ValuesList(Call& c) {
  c.open_groups.push_back(c.w);
  int depth = 1;
  bool empty = true;
  bool trailing_comma = false;
  while (c.r < c.limit) {
    const u8 b = c.B(c.r);
    if ((b == '"' && !c.ansi) || b == '\'') {
      c.r = b == '\'' ? SkipSingleQuoted(c, c.r) : SkipDoubleQuoted(c, c.r);
      empty = false;
    } else if (b == '(') {
      depth++;
      trailing_comma = false;
      c.r++;
    } else if (b == ')') {
      if (depth == 0) break;
      depth--;
      c.r++;
    } else if (b == ',') {
      trailing_comma = depth == 0;
      c.r++;
    } else if (b == '/') {
      if (c.r + 1 < c.limit && c.B(c.r + 1) == '*') {
        BlockComment(c);
      } else {
        c.r++;
      }
    } else if (depth > 0) {
      if (!IsSpace(b)) empty = false;
      c.r++;
      // Inside a group only quotes, parentheses, commas and '/' need the
      // tests above: pass the other real bytes in one go.
      const u8* const in = c.in();
      const size_t real = std::min(c.limit, c.avail);
      size_t r = c.r;
      while (r < real && !kValuesMarks[in[r]]) {
        empty = empty && IsSpace(in[r]);
        r++;
      }
      c.r = r;
    } else if (ValuesStopByte(b) || (b == '!' && c.r + 1 < c.limit && c.B(c.r + 1) == '=')) {
      break;
    } else {
      c.r++;
    }
  }
  if (c.w < c.limit) {
    if (!empty) c.Put('?');
    if (c.w < c.limit) {
      c.Put(')');
      c.closed = true;
      if (trailing_comma && c.r < c.limit) c.Put(',');
    }
  }
  if (c.r < c.limit && c.r > 0 && IsSpace(c.B(c.r - 1))) c.Blank();
  if (c.r >= c.limit) c.skip_repeat = true;
}

bool EndsWithAfterNonWord(const Call& c, std::string_view s, size_t min_w) {
  return c.w >= min_w && c.DigestEndsWith(s) && !IsWordByte(c.out()[c.w - s.size() - 1]);
}

// A '(' has just been written.
void OpenParen(Call& c) {
  if (c.insert_start >= 1 && (c.ins_cols || (c.ins_cols_re && InsertRegexpMatchesBuffer(c)))) {
    c.Stop();
    if (c.w + 4 <= c.limit) c.Put("...)");
    c.End(Outcome::kStoppedEarly);
    return;
  }
  if (EndsWithAfterNonWord(c, "in(", 5) || EndsWithAfterNonWord(c, "in (", 6)) {
    InList(c);
    return;
  }
  if (EndsWithAfterNonWord(c, "value(", 7) || EndsWithAfterNonWord(c, "values(", 8) ||
      EndsWithAfterNonWord(c, "value (", 8) || EndsWithAfterNonWord(c, "values (", 9) ||
      (c.w >= 7 && c.DigestEndsWith("field(")) || (c.w >= 8 && c.DigestEndsWith("field ("))) {
    ValuesList(c);
    return;
  }
  c.open_groups.push_back(c.w);
  c.r = c.SkipSpace(c.r, c.limit);
  c.depth++;
}

void CloseParen(Call& c) {
  if (c.Last() == ' ') c.w--;
  c.Put(')');
  if (c.inner && c.depth == 0) {
    c.w--;
    c.End(Outcome::kClosedByParen);
    return;
  }
  c.closed = true;
  c.depth--;
}

// Dollar-quoted text: "$", an optional tag, "$", up to the same sequence.
bool DollarQuoted(Call& c) {
  size_t j = c.r + 1;
  while (j < c.limit && IsWordByte(c.B(j))) j++;
  if (j >= c.end || c.B(j) != '$') return false;
  const size_t tag = j + 1 - c.r;
  size_t i = j + 1;
  while (true) {
    size_t f = c.Find('$', i, c.end);
    if (f >= c.end) {
      c.r = c.end;
      break;
    }
    if (f + tag <= c.end) {
      bool same = true;
      for (size_t k = 0; k < tag && same; k++) same = c.B(f + k) == c.B(c.r + k);
      if (same) {
        c.r = f + tag;
        break;
      }
    }
    i = f + 1;
  }
  c.Put('?');
  return true;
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
    OpenParen(c);
    return;
  }
  if (b == ')') {
    c.r++;
    CloseParen(c);
    return;
  }
  if (b == '$' && c.pgsql && !(has_next && IsDigit(next)) && DollarQuoted(c)) return;
  c.r++;
  c.Put(b);
}

// The pgsql word forms: "array[...]" and the argument of start_replication.
void PgsqlWord(Call& c, size_t ws, size_t read_start) {
  const std::string_view word(reinterpret_cast<const char*>(c.out() + ws), c.w > ws ? c.w - ws : 0);
  if (word == "array" && (ws == 0 || !IsWordByte(c.out()[ws - 1]))) {
    size_t j = c.r;
    if (j < c.limit && c.B(j) == ' ') j++;
    if (j < c.limit && c.B(j) == '[') {
      size_t close = c.Find(']', j + 1, c.end);
      bool digits = false;
      for (size_t i = j + 1; i < close; i++) digits |= IsDigit(c.B(i));
      c.r = close < c.end ? close + 1 : c.end;
      c.PutBeforeRead(digits ? "[?]" : "[]");
    }
    return;
  }
  if (word == "start_replication" && ws == read_start) {
    size_t j = c.SkipSpace(c.r, c.limit);
    size_t e = j;
    while (e < c.end && !IsSpace(c.B(e))) e++;
    if (j >= c.limit || e == j) return;
    bool slot = e - j == 4;
    for (size_t i = 0; i < 4 && slot; i++) slot = ToLowerByte(c.B(j + i)) == static_cast<u8>("slot"[i]);
    if (slot) return;
    c.r = e;
    c.PutBeforeRead(" ?");
  }
}

// The classes of a token's first byte. Each class stands for the scanner
// rules that can apply to its bytes; Step tries them in the scanner's order.
// One table lookup and one switch replace a chain of up to twenty tests per
// token.
enum TokenClass : uint8_t {
  kTokOther,         // written as it is
  kTokSpace,         // whitespace
  kTokLetter,        // a word
  kTokPrefixLetter,  // B X N E, either case: a prefixed string or a word
  kTokDigit,         // a number or a word
  kTokQuote,         // a single-quoted string in every dialect
  kTokDoubleQuote,   // a string, a quoted name or punctuation by dialect
  kTokUnderscore,    // a character-set introducer or punctuation
  kTokBackquote,     // a quoted name in "mysql"
  kTokBracket,       // a quoted name in "mssql"
  kTokSlash,         // a block comment or punctuation
  kTokStar,          // the end of a version comment or punctuation
  kTokMinus,         // a line comment, a number or punctuation
  kTokPlus,          // a number or punctuation
  kTokDot,           // a number or the qualifier dot
  kTokHash,          // a line comment in "mysql"
  kTokCompare,       // < = >
  kTokBangColon,     // ! and :, an operator before '='
  kTokOpen,
  kTokClose,
  kTokDollar,        // a dollar-quoted string in "pgsql"
};

constexpr std::array<uint8_t, 256> MakeTokenClasses() {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; b++) {
    const u8 cls = kBytes.cls[b];
    uint8_t k = kTokOther;
    if (cls & kSpace) {
      k = kTokSpace;
    } else if (cls & kDigit) {
      k = kTokDigit;
    } else if (cls & (kUpper | kLower)) {
      const int l = b | 0x20;
      k = (l == 'b' || l == 'x' || l == 'n' || l == 'e') ? kTokPrefixLetter : kTokLetter;
    }
    t[b] = k;
  }
  t['\''] = kTokQuote;
  t['"'] = kTokDoubleQuote;
  t['_'] = kTokUnderscore;
  t['`'] = kTokBackquote;
  t['['] = kTokBracket;
  t['/'] = kTokSlash;
  t['*'] = kTokStar;
  t['-'] = kTokMinus;
  t['+'] = kTokPlus;
  t['.'] = kTokDot;
  t['#'] = kTokHash;
  t['<'] = t['='] = t['>'] = kTokCompare;
  t['!'] = t[':'] = kTokBangColon;
  t['('] = kTokOpen;
  t[')'] = kTokClose;
  t['$'] = kTokDollar;
  return t;
}

inline constexpr std::array<uint8_t, 256> kTokenClasses = MakeTokenClasses();

// The word rule and the keyword step.
void WordStep(Call& c) {
  const size_t read_start = c.r;
  const size_t ws = Word(c);
  if (c.pgsql) PgsqlWord(c, ws, read_start);
  KeywordStep(c, ws);
}

// Writes a byte that no rule claims.
void PutAsIs(Call& c, u8 b) {
  c.r++;
  c.Put(b);
}

// One step of the main loop at the read position (not a ';').
void Step(Call& c) {
  const u8 b = c.B(c.r);
  // Rules that look at the next byte apply only when it lies before the limit.
  const bool has_next = c.r + 1 < c.limit;
  const u8 next = has_next ? c.B(c.r + 1) : 0;

  switch (kTokenClasses[b]) {
    case kTokSpace:
      c.r = c.SkipSpace(c.r + 1, c.end);
      c.Blank();
      return;
    case kTokLetter:
      WordStep(c);
      return;
    case kTokPrefixLetter:
      if (has_next && next == '\'') {
        const u8 l = b | 0x20;
        if (l == 'b' || l == 'x') {
          c.r = SkipQuoted(c, c.r + 1, '\'', 0, false);
          c.Put('?');
          return;
        }
        if (l == 'e' && c.pgsql) {
          c.r = SkipQuoted(c, c.r + 1, '\'', 0, true);
          c.Put('?');
          return;
        }
        if (l == 'n' && c.mysql) {
          c.r = SkipSingleQuoted(c, c.r + 1);
          c.Put('?');
          return;
        }
      }
      WordStep(c);
      return;
    case kTokDigit:
      if (size_t e = NumberAt(c, c.r, c.Last()); e != 0) {
        NumberRule(c, e);
      } else {
        WordStep(c);
      }
      return;
    case kTokQuote:
      c.r = SkipSingleQuoted(c, c.r);
      c.Put('?');
      return;
    case kTokDoubleQuote:
      if (c.mysql && !c.ansi) {
        c.r = SkipDoubleQuoted(c, c.r);
        c.Put('?');
      } else if (c.ansi) {
        QuotedName(c, true);
      } else {
        PutAsIs(c, b);
      }
      return;
    case kTokUnderscore:
      if (c.mysql && c.r + 2 < c.limit && IsAlnum(next)) {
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
      PutAsIs(c, b);
      return;
    case kTokBackquote:
      if (c.mysql) {
        QuotedName(c, true);
      } else {
        PutAsIs(c, b);
      }
      return;
    case kTokBracket:
      if (c.mssql) {
        QuotedName(c, true);
      } else {
        PutAsIs(c, b);
      }
      return;
    case kTokSlash:
      if (has_next && next == '*') {
        if (c.r + 2 == c.limit) {
          c.Stop();
        } else if (VersionCommentAt(c, c.r)) {
          c.r += 3;
          c.Put("/*!");
          c.version = true;
        } else if (BlockComment(c)) {
          c.Blank();
        }
        return;
      }
      PutAsIs(c, b);
      return;
    case kTokStar:
      if (has_next && next == '/') {
        c.r += 2;
        c.Put("*/");
        c.version = false;
        return;
      }
      PutAsIs(c, b);
      return;
    case kTokMinus:
      if (has_next && next == '-') {
        if (c.r + 2 >= c.limit) {
          c.Stop();
          return;
        }
        if (c.mssql || IsSpace(c.B(c.r + 2))) {
          LineComment(c, c.r + 2);
          return;
        }
      }
      [[fallthrough]];
    case kTokPlus:
      if (size_t e = NumberAt(c, c.r, c.Last()); e != 0) {
        NumberRule(c, e);
      } else {
        PutAsIs(c, b);
      }
      return;
    case kTokDot:
      if (size_t e = NumberAt(c, c.r, c.Last()); e != 0) {
        NumberRule(c, e);
      } else {
        Punctuation(c, b, has_next, next);
      }
      return;
    case kTokHash:
      if (c.mysql) {
        LineComment(c, c.r + 1);
      } else {
        PutAsIs(c, b);
      }
      return;
    case kTokCompare:
    case kTokBangColon:
    case kTokOpen:
    case kTokClose:
    case kTokDollar:
      Punctuation(c, b, has_next, next);
      return;
    default:
      PutAsIs(c, b);
      return;
  }
}

// What follows a step that may have closed a group: the repeated-group rule.
void AfterStep(Call& c) {
  if (c.closed) {
    if (!c.skip_repeat) RepeatedGroups(c);
    c.closed = c.skip_repeat = false;
  }
}

// The main loop for a call whose bytes are all in the buffer. The common
// tokens (blanks, words, numbers, strings, back-quoted names, commas, dots
// and comparisons) are digested here as Step would, with the positions in
// locals: a byte written through the buffer may alias any field of the call,
// so code that keeps the positions in the call reloads them after every
// written byte. Other tokens go to Step with the positions written back.
// Returns at a ';' (true, not consumed), at the limit, at an early end, or
// when a step moved the limit (false).
bool FastSteps(Call& c) {
  const u8* const in = c.in();
  u8* const out = c.out();
  const size_t limit = c.limit;
  const size_t end = c.end;  // == avail: no blanks stand for moved bytes
  const uint32_t flags = c.flags;
  const bool spare_hex = c.spare_hex;
  const bool any_section = c.any_section;
  bool version = c.version;
  const bool mysql_strings = c.mysql && !c.ansi;  // double quotes delimit strings
  size_t r = c.r;
  size_t w = c.w;
  // Every write lands inside the buffer and before the read position.
  auto put = [&](u8 b) {
    ZQ_DCHECK(c.out_off + w < c.sh->buf_len && c.out_off + w < c.in_off + r);
    out[w++] = b;
  };
  auto skip_space = [&](size_t i, size_t bound) {
    while (i < bound && IsSpace(in[i])) i++;
    return i;
  };
  // The number rule (as NumberRule) for a literal from r to e.
  auto number = [&](u8 first, size_t e) {
    r = e;
    if (first == '+' || first == '-') {
      const u8 last = w > 0 ? out[w - 1] : 0;
      if (w > 0 && (last == '?' || last == '_' || IsLower(last) || (last == ' ' && w >= 2 && out[w - 2] == '?'))) {
        put(first);
      }
    }
    if ((flags & kDropDollarBeforeNumber) && w > 0 && out[w - 1] == '$') w--;
    if (w < limit) put('?');
  };

  while (r < limit) {
    const u8 b = in[r];
    const bool has_next = r + 1 < limit;
    switch (kTokenClasses[b]) {
      case kTokSpace:
        r = skip_space(r + 1, end);
        if (w > 0 && out[w - 1] != ' ') put(' ');
        continue;
      case kTokPrefixLetter:
        if (has_next && in[r + 1] == '\'') break;  // perhaps a prefixed string
        [[fallthrough]];
      case kTokLetter:
      word: {
        // The word rule without protection (as Word), then the keyword step
        // when it can do anything: with a section switch on, or for "select"
        // after '(' (a subquery).
        const size_t ws = w;
        r = CopyWordBytes(c, in, out, end, spare_hex, r, end, ws, false, w);
        w = CutWordAtLimit(out, LiteralKeyword(out, w, flags), limit);
        if (w > ws && (any_section || (ws > 0 && out[ws - 1] == '('))) {
          c.r = r;
          c.w = w;
          KeywordStep(c, ws);
          AfterStep(c);
          if (c.ended || c.limit != limit) return false;
          r = c.r;
          w = c.w;
        }
        continue;
      }
      case kTokDigit:
        if (size_t e = NumberAt(c, r, w > 0 ? out[w - 1] : 0); e != 0) {
          number(b, e);
          continue;
        }
        goto word;
      case kTokMinus:
        if (has_next && in[r + 1] == '-') break;  // perhaps a comment
        [[fallthrough]];
      case kTokPlus:
        if (size_t e = NumberAt(c, r, w > 0 ? out[w - 1] : 0); e != 0) {
          number(b, e);
        } else {
          r++;
          put(b);
        }
        continue;
      case kTokDot:
        if (size_t e = NumberAt(c, r, w > 0 ? out[w - 1] : 0); e != 0) {
          number(b, e);
        } else if (!version) {
          r++;
          if (w > 0 && out[w - 1] == ' ') w--;
          put('.');
          r = skip_space(r, limit);
        } else {
          r++;
          put(b);
        }
        continue;
      case kTokQuote:
        r = SkipQuoted(c, r, '\'', mysql_strings ? '"' : 0, false);
        put('?');
        continue;
      case kTokDoubleQuote:
        if (!mysql_strings) break;
        r = SkipQuoted(c, r, '"', '\'', false);
        put('?');
        continue;
      case kTokBackquote:
        if (!c.mysql) break;
        c.r = r;
        c.w = w;
        QuotedName(c, true);
        r = c.r;
        w = c.w;
        continue;
      case kTokBangColon:
        if (!(has_next && in[r + 1] == '=')) {
          r++;
          put(b);
          continue;
        }
        [[fallthrough]];
      case kTokCompare:
        r++;
        if (w > 0 && out[w - 1] == ' ') w--;
        put(b);
        r = skip_space(r, limit);
        continue;
      case kTokStar:
        if (has_next && in[r + 1] == '/') break;  // the end of a version comment
        r++;
        put(b);
        continue;
      case kTokOther:
        if (b == ';') break;
        r++;
        put(b);
        continue;
      default:
        break;
    }
    c.r = r;
    c.w = w;
    if (b == ';') return true;
    Step(c);
    AfterStep(c);
    if (c.ended || c.limit != limit) return false;
    r = c.r;
    w = c.w;
    version = c.version;
  }
  c.r = r;
  c.w = w;
  return false;
}

// Whether a trigger occurs in `text`, the statement's real bytes; with
// `blank_after` a blank follows them, which a trigger's closing blank can
// match.
bool TriggerIn(const Settings& s, std::string_view text, bool blank_after) {
  for (const auto& t : s.triggers) {
    if (text.find(t) != std::string_view::npos) return true;
    if (blank_after && t.back() == ' ') {
      std::string_view head(t.data(), t.size() - 1);
      if (text.size() >= head.size() && text.substr(text.size() - head.size()) == head) return true;
    }
  }
  return false;
}

// TriggerIn for a chained statement starting at buffer offset `from`. While no
// cap cuts them, the texts of chained statements are the rest of the buffer,
// each a suffix of the one before and not yet overwritten: searching each
// whole would take time quadratic in the number of statements. The first
// search records where the last trigger occurrence starts and the shortest
// trigger head (a trigger less its closing blank) that ends the text; a later
// text holds a trigger iff that occurrence starts within it, or a blank
// follows it and it is at least that head long.
bool ChainedTriggerIn(Shared& sh, const Settings& s, size_t from, std::string_view text, bool blank_after) {
  constexpr size_t npos = std::string_view::npos;
  // A text cut by its cap is searched as it is.
  if (from + text.size() != sh.text_end || (sh.trigger_from != npos && from < sh.trigger_from)) {
    return TriggerIn(s, text, blank_after);
  }
  if (sh.trigger_from == npos) {
    sh.trigger_from = from;
    for (const auto& t : s.triggers) {
      // The last occurrence, by forward searches: rfind compares at every
      // position, find skips to the first byte with memchr.
      size_t z = npos;
      for (size_t at = text.find(t); at != npos; at = text.find(t, at + 1)) z = at;
      if (z != npos && (sh.trigger_last == npos || from + z > sh.trigger_last)) sh.trigger_last = from + z;
      if (t.back() == ' ') {
        std::string_view head(t.data(), t.size() - 1);
        if (text.size() >= head.size() && text.substr(text.size() - head.size()) == head) {
          sh.trigger_tail = std::min(sh.trigger_tail, head.size());
        }
      }
    }
  }
  return (sh.trigger_last != npos && sh.trigger_last >= from) ||
         (blank_after && sh.trigger_tail != npos && text.size() >= sh.trigger_tail);
}

// Sets up a call over the statement [in_off, in_off + len) of which the first
// `avail` bytes are in the buffer (blanks follow). Returns false for an empty
// result. `top_level` calls search the triggers; `normalize` folds the
// statement for them first.
bool SetUp(Call& c, Shared* sh, size_t in_off, size_t out_off, size_t avail, size_t len, uint32_t flags, bool inner,
           bool normalize) {
  const auto& s = settings();
  c.sh = sh;
  c.in_off = in_off;
  c.out_off = out_off;
  c.in_p = sh->buf + in_off;
  c.out_p = sh->buf + out_off;
  c.call_flags = c.flags = flags;
  c.inner = inner;
  c.preserve_all = s.preserve_all;
  c.preserve_re = s.preserve_re.get();
  const int64_t cap = s.max_digest_length;
  if (cap <= 0 || len == 0) return false;
  if ((flags & kNoLengthCap) || len <= static_cast<uint64_t>(cap)) {
    c.limit = c.end = len;
  } else {
    c.limit = static_cast<size_t>(cap);
    c.end = std::min<size_t>(len, static_cast<size_t>(cap) + 63);
    c.truncating = true;
  }
  c.truncated = c.truncating;
  c.avail = std::min(avail, c.end);
  if (!inner && !s.triggers.empty()) {
    if (normalize) {
      c.avail = c.end = normalizeTriggerText(c.in(), c.avail);
    } else if (c.end > c.avail) {
      // The statement was normalised with the one before; only the blanks
      // that stand for the moved bytes fold.
      c.end = c.avail + ((c.avail > 0 && c.in()[c.avail - 1] == ' ') ? 0 : 1);
    }
    c.limit = std::min(c.limit, c.end);
    const std::string_view text(reinterpret_cast<const char*>(c.in()), c.avail);
    const bool blank_after = c.end > c.avail;
    if (normalize) sh->text_end = in_off + c.avail;
    if (normalize ? TriggerIn(s, text, blank_after) : ChainedTriggerIn(*sh, s, in_off, text, blank_after)) {
      c.flags |= s.trigger_flags;
    }
  }
  const uint32_t f = c.flags;
  c.mysql = f & kMysql;
  c.pgsql = f & kPgsql;
  c.mssql = f & kMssql;
  c.ansi = f & kAnsiQuotes;
  c.spare_hex = f & kSpareHex;
  // Usually no section is asked for: every switch stays off.
  constexpr uint32_t kSectionFlags = kStripSelectColumns | kStripSelectColumnsOnTruncate | kStripUpdateColumns |
                                     kStripUpdateColumnsOnTruncate | kStripInsertColumns | kStripSelectTablesAlways |
                                     kStripSelectTablesOnTruncate | kCollapseWhereAlways | kCollapseWhereOnTruncate |
                                     kStripCaseAlways;
  if ((f & kSectionFlags) || s.column_re[kInsertVerb] || s.column_re[kSelectVerb] || s.column_re[kUpdateVerb] ||
      s.tables_re || s.where_re) {
    c.sel_cols = (f & kStripSelectColumns) || (c.truncating && (f & kStripSelectColumnsOnTruncate));
    c.sel_cols_re = !c.sel_cols && s.column_re[kSelectVerb];
    c.upd_cols = (f & kStripUpdateColumns) || (c.truncating && (f & kStripUpdateColumnsOnTruncate));
    c.upd_cols_re = !c.upd_cols && s.column_re[kUpdateVerb];
    c.ins_cols = f & kStripInsertColumns;
    c.ins_cols_re = !c.ins_cols && s.column_re[kInsertVerb];
    c.tables = (f & kStripSelectTablesAlways) || (c.truncating && (f & kStripSelectTablesOnTruncate));
    c.tables_re = !c.tables && s.tables_re;
    c.where = (f & kCollapseWhereAlways) || (c.truncating && (f & kCollapseWhereOnTruncate));
    c.where_re = !c.where && s.where_re;
    const bool others = c.sel_cols || c.sel_cols_re || c.upd_cols || c.upd_cols_re || c.ins_cols || c.ins_cols_re ||
                        c.tables || c.tables_re || c.where || c.where_re;
    c.case_sw = (f & kStripCaseAlways) && !others;
    c.any_section = others || c.case_sw;
  }
  c.fast = c.avail == c.end && !c.pgsql && !c.preserve_all && c.preserve_re == nullptr;
  c.r = c.SkipSpace(0, c.limit);
  return c.end > 0;
}

// The main loop, until a ';', the limit, or an early end.
Outcome Run(Call& c) {
  while (c.r < c.limit) {
    if (c.fast) {
      // (An empty chained statement need not set up the fast loop.)
      if (c.in_p[c.r] == ';' || FastSteps(c)) return Outcome::kSemicolon;
    } else {
      if (c.B(c.r) == ';') return Outcome::kSemicolon;
      Step(c);
      AfterStep(c);
    }
    if (c.ended) return c.outcome;
  }
  return Outcome::kEnd;
}

// Stop words cut the digest of a top-level statement [start, end): each stop
// word in turn is searched, and when it occurs before the cut so far the cut
// moves to the end of that occurrence. A statement with chained statements
// is cut level by level, from the last chained statement out, each level
// searching from its own start to the end the level after it left. Searching
// every level whole would take time quadratic in the number of statements:
// a level's text from the next level's start on lies within the next level's
// text, so a word's first occurrence in it either starts before the next
// level's start or is the first occurrence the next level found, if that
// still ends in time.
class StopWordCutter {
 public:
  explicit StopWordCutter(const Shared& sh) : buf_(reinterpret_cast<const char*>(sh.buf)) {}
  StopWordCutter(const StopWordCutter&) = delete;
  StopWordCutter& operator=(const StopWordCutter&) = delete;

  // The cut of [start, end); `start` is below the previous call's.
  size_t Cut(size_t start, size_t end) {
    constexpr size_t npos = std::string_view::npos;
    if (prev_start_ == npos) {
      words_ = &settings().stopwords;
      // Kept per thread, so that no call allocates once it has grown.
      thread_local std::vector<size_t> first;
      first.assign(words_->size(), npos);
      first_ = &first;
    }
    const std::vector<std::string>& words = *words_;
    std::vector<size_t>& first = *first_;
    size_t cut = end;
    for (size_t k = 0; k < words.size(); k++) {
      const std::string& word = words[k];
      if (word.empty()) continue;
      auto find = [&](size_t to) {
        if (to <= start) return npos;
        const size_t z = std::string_view(buf_ + start, to - start).find(word);
        return z == npos ? npos : start + z;
      };
      size_t z;
      if (prev_start_ == npos) {
        z = find(end);
      } else {
        z = find(std::min(end, prev_start_ + word.size() - 1));
        if (z == npos && first[k] != npos && first[k] + word.size() <= end) z = first[k];
      }
      first[k] = z;
      if (z != npos && z < cut) cut = z + word.size();
    }
    prev_start_ = start;
    return cut;
  }

 private:
  const char* buf_;
  const std::vector<std::string>* words_ = nullptr;
  // Per word, where it first occurs in the previous call's text (buffer
  // offsets), or npos.
  std::vector<size_t>* first_ = nullptr;
  size_t prev_start_ = std::string_view::npos;
};

// ';' with truncate_multi_stmt: the first statement stays, the rest becomes
// ";..." when it digests to anything. The rest is still digested, for its tags.
void TruncateMulti(Call& c) {
  if (c.Last() == ' ') c.w--;
  // The first statement's sections end at its ';', before the marker.
  TablesAtSemicolon(c);
  PendingSections(c, c.r);
  const bool room = c.limit >= 2 && c.w < c.limit - 1;
  size_t pos = c.r + 1;
  c.Stop();
  if (!room) return;
  bool rest_nonempty = false;
  bool reachable = true;  // every statement before this one passed on its rest
  // Each statement after it is digested like a chained one, written where
  // the marker will go: only its tags and whether it is empty count.
  size_t in_off = c.in_off, avail = c.avail, end = c.end;
  size_t out_off = c.out_off + c.w;
  while (true) {
    Call t;
    if (!SetUp(t, c.sh, in_off + pos, out_off, avail > pos ? avail - pos : 0, end - std::min(end, pos),
               c.call_flags, false, false)) {
      break;
    }
    Outcome o = Run(t);
    if (o == Outcome::kSemicolon) {
      if (t.Last() == ' ') t.w--;
      rest_nonempty |= reachable && t.w > 0;
      reachable &= t.limit >= 2 && t.w < t.limit - 1;
      if (!reachable) break;
      in_off = t.in_off;
      avail = t.avail;
      end = t.end;
      pos = t.r + 1;
      out_off = t.out_off + t.w;
      continue;
    }
    if (o != Outcome::kStoppedEarly) EndSections(t);
    rest_nonempty |= reachable && t.w > 0;
    break;
  }
  if (rest_nonempty) {
    const size_t n = std::min<size_t>(4, c.limit - c.w);
    c.Put(std::string_view(";...", n));
    c.truncated = true;
  }
}

CallResult DigestStatement(Shared* sh, size_t in_off, size_t out_off, size_t avail, size_t len, uint32_t flags,
                           bool inner, bool normalize) {
  CallResult res;
  Call c0;
  if (!SetUp(c0, sh, in_off, out_off, avail, len, flags, inner, normalize)) return res;
  const bool stops = !settings().stopwords.empty();
  // Where each chained statement's digest starts, for its stop words (kept
  // only when there are stop words).
  PositionStack starts;
  bool truncated = false;
  ChainedCall chain;
  Call* c = &c0;
  Outcome o = Run(c0);
  size_t set_up_r = c0.r;  // the read position after the set-up of *c
  while (o == Outcome::kSemicolon) {
    const bool empty = c != &c0 && c->r == set_up_r;
    if (!c->inner && (c->call_flags & kTruncateMultiStmt)) {
      TruncateMulti(*c);
      o = Outcome::kEnd;
      break;
    }
    // The sections of the statement end at its ';'.
    TablesAtSemicolon(*c);
    PendingSections(*c, c->r);
    c->r++;
    c->Put(';');
    if (c->r >= c->end) {
      o = Outcome::kEnd;
      break;
    }
    if (IsSpace(c->B(c->r))) {
      if (c->r == c->end - 1) {
        o = Run(*c);
        continue;
      }
      c->r++;
      c->Blank();
    }
    // The rest of the buffer is the next statement, digested from here on.
    const size_t r = c->r, w = c->w;
    const size_t next_in = c->in_off + r, next_out = c->out_off + w;
    const size_t next_avail = c->avail > r ? c->avail - r : 0;
    const size_t next_len = c->end - w;
    const uint32_t next_flags = c->call_flags;
    c->Stop();
    truncated |= c->truncated;
    if (c == &c0) res.end_index = static_cast<long>(c0.r) - 1;
    if (empty) {
      ReuseEmptyCall(*c);
    } else {
      c = &chain.emplace();
    }
    if (!SetUp(*c, sh, next_in, next_out, next_avail, next_len, next_flags, false, false)) {
      c->out_off = next_out;
      c->out_p = sh->buf + next_out;
      o = Outcome::kStoppedEarly;  // nothing to end
      break;
    }
    set_up_r = c->r;
    if (stops) starts.push_back(c->out_off);
    // (A statement that is only its ';' needs no main loop.)
    o = c->r < c->limit && c->B(c->r) == ';' ? Outcome::kSemicolon : Run(*c);
  }
  if (c == &c0) {
    res.end_index = static_cast<long>(c0.r) - 1;
    res.closed_by_paren = o == Outcome::kClosedByParen;
    res.stopped_early = o == Outcome::kStoppedEarly;
  }
  auto trim = [&](size_t start, size_t end) {
    while (end > start && (sh->buf[end - 1] == ' ' || sh->buf[end - 1] == ';')) end--;
    return end;
  };
  StopWordCutter cutter(*sh);
  // The last statement's end, then the ends of the statements it was chained
  // to, from the innermost out. Without stop words only their trims remain,
  // and those amount to one.
  size_t end = c->out_off + c->w;
  if (o != Outcome::kStoppedEarly) {
    EndSections(*c);
    truncated |= c->truncated;
    end = c->out_off + c->w;
    if (c != &c0 && stops) end = cutter.Cut(c->out_off, end);
  }
  if (c != &c0) {
    for (size_t i = starts.size() - (stops ? 1 : 0); i-- > 0;) end = cutter.Cut(starts[i], trim(starts[i], end));
    end = trim(c0.out_off, end);
  }
  if (!inner) {
    const std::string_view d(reinterpret_cast<const char*>(sh->buf + c0.out_off), end - c0.out_off);
    sh->verb->assign(VerbOf(d));
    if (stops && !(c == &c0 && o == Outcome::kStoppedEarly)) end = cutter.Cut(c0.out_off, end);
  }
  res.w = end - c0.out_off;
  res.truncated = truncated;
  return res;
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
  sh.verb = &result.verb;
  if (delimiters.size() == 2) {
    sh.d0 = delimiters[0];
    sh.d1 = delimiters[1];
  } else {
    sh.d0 = s.delimiters.name_value();
    sh.d1 = s.delimiters.pair();
  }

  CallResult r = DigestStatement(&sh, 0, 0, statement.size(), statement.size(), flags.bits(), false, true);
  result.digest = std::string_view(statement.data(), r.w);
  result.truncated = r.truncated;
  if (!result.comments.empty()) result.comments += "*/";
}

DigestResult Digest(std::span<char> statement, SqlDigestFlags flags, std::string_view delimiters) {
  DigestResult r;
  Digest(statement, flags, r, delimiters);
  return r;
}

}  // namespace zq::core::digest
