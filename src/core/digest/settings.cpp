/*
 * Keeps the digester's process-wide settings in one heap object and fills it through free
 * functions. Patterns pass through Compile, which hands a bad expression back as an error, and
 * trigger texts are folded before they are stored. The deny and allow sets change under tag_mu,
 * which ExtractTags also takes for its lookups. The other fields are written without a lock, so
 * those setters must finish before another thread digests.
 */
#include "core/digest/settings.h"

#include "core/digest/internal.h"

namespace zq::core::digest {

namespace internal {

// Never destroyed: digest calls may outlive static destruction.
Settings* const g_settings = new Settings();

Settings& settings() { return *g_settings; }

std::unique_ptr<RE2> Compile(std::string_view expression, base::Error* err) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingUTF8);
  opts.set_perl_classes(true);
  opts.set_word_boundary(true);
  // The order of alternatives counts: "a|ab" finds "a" in "ab".
  opts.set_longest_match(false);
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(expression.data(), expression.size()), opts);
  if (!re->ok()) {
    *err = base::Error(re->error());
    return nullptr;
  }
  *err = base::Error();
  return re;
}

// Folds in place: j never passes i, so no unread byte is overwritten. The ends are not trimmed, so
// "  FROM   Big " becomes " from big ". The caller must cut its buffer to the returned length.
size_t normalizeTriggerText(uint8_t* text, size_t n) {
  size_t j = 0;
  for (size_t i = 0; i < n; i++) {
    uint8_t b = kBytes.lower_space[text[i]];
    if (b == ' ' && j > 0 && text[j - 1] == ' ') continue;
    text[j++] = b;
  }
  return j;
}

}  // namespace internal

using internal::settings;

base::Error delimitersFlag::Set(std::string_view text) {
  // Checked before the writes, so a refused text leaves the old pair.
  if (text.size() > 2) return base::Error("too many delimiters provided");
  // Padded by bytes: a two-byte character fills the pair on its own.
  text_[0] = text.size() > 0 ? text[0] : ' ';
  text_[1] = text.size() > 1 ? text[1] : ' ';
  return base::Error();
}

delimitersFlag& TagDelimiters() { return settings().delimiters; }

void SetDenylistedTags(const std::vector<std::string>& names) {
  auto& s = settings();
  std::lock_guard lock(s.tag_mu);
  s.deny.clear();
  for (const auto& n : names) {
    if (!n.empty()) s.deny.insert(n);
  }
}

void SetAllowlistedTags(const std::vector<std::string>& names) {
  auto& s = settings();
  std::lock_guard lock(s.tag_mu);
  s.allow.clear();
  for (const auto& n : names) {
    // ExtractTags reads an empty allow set as no restriction; an empty name stored alone would
    // shut out every tag.
    if (!n.empty()) s.allow.insert(n);
  }
}

void AddDenylistedTag(std::string_view name) {
  if (name.empty()) return;
  auto& s = settings();
  std::lock_guard lock(s.tag_mu);
  s.deny.emplace(name);
}

void SetStopwords(const std::vector<std::string>& words) { settings().stopwords = words; }

void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& triggers) {
  auto& s = settings();
  s.triggers.clear();
  s.trigger_flags = 0;
  if (triggers.empty() || flags.bits() == 0) return;
  for (const auto& t : triggers) {
    std::string n = t;
    n.resize(internal::normalizeTriggerText(reinterpret_cast<uint8_t*>(n.data()), n.size()));
    if (!n.empty()) s.triggers.push_back(std::move(n));
  }
  // Flags are set only beside a stored trigger: {""} with 0x20 leaves both fields clear.
  if (!s.triggers.empty()) s.trigger_flags = flags.bits();
}

base::Error SetColumnStripRegexp(std::string_view expression, const std::vector<std::string>& verbs) {
  static const std::vector<std::string> kAll = {"insert", "select", "update"};
  auto& s = settings();
  // Verbs take effect one by one, so an unsupported verb returns with the earlier ones already
  // changed.
  for (const auto& verb : verbs.empty() ? kAll : verbs) {
    int i;
    if (verb == "insert") {
      i = internal::kInsertVerb;
    } else if (verb == "select") {
      i = internal::kSelectVerb;
    } else if (verb == "update") {
      i = internal::kUpdateVerb;
    } else {
      return base::Error("unsupported verb: " + verb);
    }
    if (expression.empty()) {
      s.column_re[i].reset();
      continue;
    }
    base::Error err;
    // The slot is overwritten before the error check, so a failed compile leaves this verb without
    // an expression.
    s.column_re[i] = internal::Compile(expression, &err);
    if (err) return err;
  }
  return base::Error();
}

base::Error SetTablesStripRegexp(std::string_view expression) {
  base::Error err;
  auto re = internal::Compile(expression, &err);
  // The result is still in a local, so returning here leaves tables_re untouched.
  if (err) return err;
  settings().tables_re = std::move(re);
  return base::Error();
}

base::Error SetWhereClauseStripRegexp(std::string_view expression) {
  base::Error err;
  auto re = internal::Compile(expression, &err);
  if (err) return err;
  settings().where_re = std::move(re);
  return base::Error();
}

base::Error SetPreserveLiteralRegexp(std::string_view expression) {
  auto& s = settings();
  s.preserve_re.reset();
  // RE2 rejects a lone "*", so it becomes a flag and never reaches Compile. The old state is
  // already gone, so a bad expression ends with no protection.
  s.preserve_all = expression == "*";
  if (expression.empty() || s.preserve_all) return base::Error();
  base::Error err;
  s.preserve_re = internal::Compile(expression, &err);
  return err;
}

int64_t MaxDigestLength() { return settings().max_digest_length; }
void SetMaxDigestLength(int64_t n) { settings().max_digest_length = n; }

void ResetDigestSettings() {
  auto& s = settings();
  (void)s.delimiters.Set("= ");
  // The two setters take tag_mu themselves, so it must not be held here.
  SetDenylistedTags({});
  SetAllowlistedTags({});
  s.stopwords.clear();
  s.triggers.clear();
  s.trigger_flags = 0;
  for (auto& re : s.column_re) re.reset();
  s.tables_re.reset();
  s.where_re.reset();
  s.preserve_re.reset();
  s.preserve_all = false;
  s.max_digest_length = 2147483583;
}

}  // namespace zq::core::digest
