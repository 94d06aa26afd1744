// Comment tags: name/value pairs in block comments, and the collected comment
// text.
#include <cstring>

#include "core/digest/internal.h"

namespace zq::core::digest::internal {

namespace {

// Lower-case letters, digits and '_' stay, upper-case letters are lowered,
// and every run of other bytes becomes one '_' (none at the start or after a
// '_').
size_t NormalizePlain(uint8_t* t, size_t n) {
  size_t j = 0;
  for (size_t i = 0; i < n; i++) {
    uint8_t b = t[i];
    if (IsWordByte(b)) {
      t[j++] = ToLowerByte(b);
    } else if (j > 0 && t[j - 1] != '_') {
      t[j++] = '_';
    }
  }
  return j;
}

bool IsComponentByte(uint8_t b) { return IsWordByte(b) || b == ':' || b == '='; }

// Keeps an identifier's stable prefix so that host names, ids and hashes in
// tag texts do not multiply the tag's values.
size_t NormalizeComponent(uint8_t* t, size_t len) {
  size_t n = 0;
  long d = -1;
  while (n < len && IsComponentByte(t[n])) {
    uint8_t b = t[n];
    if (b == ':' || b == '=') b = '_';
    b = ToLowerByte(b);
    t[n] = b;
    if (d < 0 && IsDigit(b)) d = static_cast<long>(n);
    n++;
  }
  // Start of the trailing run of hexadecimal-looking bytes; '_' does not
  // interrupt it.
  long h = -1;
  for (long i = static_cast<long>(n) - 1; i >= 0; i--) {
    uint8_t b = t[i];
    if (IsDigit(b) || (b >= 'a' && b <= 'f') || b == '_') {
      h = i;
    } else {
      break;
    }
  }
  if (n == 0 || d == 0 || (h == 0 && len > 3)) return 0;
  size_t cut;
  if (d < 0) {
    cut = (h >= 1 && n - static_cast<size_t>(h) >= 4) ? static_cast<size_t>(h) : n;
  } else {
    cut = (h >= 1 && h < d) ? static_cast<size_t>(h) : static_cast<size_t>(d);
  }
  if (cut == len) return len;
  if (t[cut - 1] == '_') return cut;
  t[cut] = '_';
  return cut + 1;
}

}  // namespace

size_t digestValue(uint8_t* text, size_t n, bool component) {
  return component ? NormalizeComponent(text, n) : NormalizePlain(text, n);
}

namespace {

// A tag name or value normalised from a copy of the comment's bytes (the
// statement's own bytes stay as they are). Short texts, nearly all, are
// copied to the stack, so that a candidate tag allocates nothing before it is
// taken.
class NormalizedText {
 public:
  NormalizedText(const uint8_t* text, size_t n, bool component) {
    uint8_t* copy = small_;
    if (n > sizeof(small_)) {
      large_.assign(reinterpret_cast<const char*>(text), n);
      copy = reinterpret_cast<uint8_t*>(large_.data());
    } else {
      std::memcpy(small_, text, n);
    }
    view_ = std::string_view(reinterpret_cast<const char*>(copy), digestValue(copy, n, component));
  }
  NormalizedText(const NormalizedText&) = delete;
  NormalizedText& operator=(const NormalizedText&) = delete;

  std::string_view view() const { return view_; }

 private:
  uint8_t small_[64];
  std::string large_;
  std::string_view view_;
};

}  // namespace

void ExtractTags(const uint8_t* body, size_t n, char name_value, char pair, uint32_t flags, std::vector<Tag>* tags) {
  if (n <= 2) return;
  const uint8_t nv = static_cast<uint8_t>(name_value);
  const uint8_t pd = static_cast<uint8_t>(pair);
  size_t end = n;
  if (IsSpace(body[end - 1])) end--;
  auto& s = settings();
  size_t g = 0;
  while (g < end) {
    const void* found = std::memchr(body + g, nv, end - g);
    if (found == nullptr) return;
    size_t dp = static_cast<size_t>(static_cast<const uint8_t*>(found) - body);
    if (dp == g) return;
    size_t ns = dp;
    while (ns > g && IsWordByte(body[ns - 1])) ns--;
    if (ns == dp) {
      g = dp + 1;
      continue;
    }
    if (dp + 1 < end && body[dp + 1] == nv) {
      g = dp + 2;
      continue;
    }
    size_t vs = dp + 1;
    size_t ve = vs;
    while (ve < end && body[ve] != pd) ve++;
    size_t vlen = ve - vs;
    if (ns > 0 && body[ns - 1] == '[' && vlen > 0 && body[ve - 1] == ']') vlen--;
    if (vlen > 0) {
      const NormalizedText name(body + ns, dp - ns, flags & kDigestTagNames);
      if (!name.view().empty()) {
        bool take;
        {
          std::lock_guard lock(s.tag_mu);
          take = s.allow.empty() ? s.deny.find(name.view()) == s.deny.end()
                                 : s.allow.find(name.view()) != s.allow.end();
        }
        if (take) {
          const NormalizedText value(body + vs, vlen, flags & kDigestTagValues);
          if (!value.view().empty()) tags->push_back(Tag{std::string(name.view()), std::string(value.view())});
        }
      }
    }
    g = ve + 1;
  }
}

void AppendCommentText(std::string* comments, const uint8_t* body, size_t n, size_t blanks_after) {
  if (comments->empty()) comments->append("/* ");
  comments->append(reinterpret_cast<const char*>(body), n);
  comments->append(blanks_after, ' ');
  if (comments->back() != ' ') comments->push_back(' ');
}

}  // namespace zq::core::digest::internal
