/*
 * Decides which sampled statements may be explained, runs EXPLAIN for them and turns the answer
 * into one JSON plan text. canExplain judges a statement by its digest and remembers the verdict
 * by id; explainQuery then checks the blacklist, opens a transaction, selects the database, finds
 * a working EXPLAIN form on first use, and runs it. JSON and tabular answers take separate paths
 * through doExplain but both end as a JSON object that encodePlan writes out with the warnings.
 * The two remembered sets are used under the mutex. The EXPLAIN forms are kept twice, for hidden
 * and for plain text.
 */
#include "agents/zq-mysql-metrics/explain.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "agents/metricagent/metricagent.h"
#include "agents/proto/mysql/mysql.h"
#include "agents/zq-mysql-metrics/connection.h"
#include "agents/zq-mysql-metrics/options.h"
#include "base/json.h"
#include "base/text.h"
#include "core/digest/flags.h"
#include "core/ident/ident.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "platform/mysql/errors.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

namespace mysql = platform::mysql;
namespace setsk = core::stats::sketch::set;
namespace json = base::json;
using value_t = nlohmann::json::value_t;

using platform::mysql::kErrParse;
using platform::mysql::kErrUnknownExplainFormat;
using platform::mysql::kErrLockWaitTimeout;

class poolTx final : public explainTx {
 public:
  explicit poolTx(mysql::Tx tx) : tx_(std::move(tx)) {}
  using util::Db::Query;
  // The using-declaration above keeps the base class's other Query overloads callable on this
  // type; this override would otherwise hide them by name.
  base::Result<std::unique_ptr<util::ResultSet>> Query(std::string_view sql, const mysql::Args& args) override {
    auto rows = tx_.Query(sql, args);
    if (!rows.ok()) return rows.error();
    return util::RowsResultSet(std::move(rows).value());
  }
  base::Error Rollback() override { return tx_.Rollback(); }

 private:
  mysql::Tx tx_;
};

// Caps the pool at one connection, so EXPLAINs run one after another on a single session. The cap
// and Close act on the shared Pool object itself, so every other holder of that pointer is
// affected too.
class poolConn final : public explainConn {
 public:
  explicit poolConn(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {
    pool_->SetMaxOpen(1);
    pool_->SetMaxIdle(1);
  }
  base::Result<std::unique_ptr<explainTx>> Begin() override {
    auto tx = pool_->Begin();
    if (!tx.ok()) return tx.error();
    return std::unique_ptr<explainTx>(std::make_unique<poolTx>(std::move(tx).value()));
  }
  void Close() override { pool_->Close(); }

 private:
  std::shared_ptr<Pool> pool_;
};

// Rolls the transaction back on every way out.
class rollbackGuard {
 public:
  explicit rollbackGuard(explainTx& tx) : tx_(tx) {}
  // A destructor cannot return the rollback's error, so it is dropped. The guard keeps only a
  // reference: declare it after the transaction, so that it is destroyed first.
  ~rollbackGuard() { tx_.Rollback(); }
  rollbackGuard(const rollbackGuard&) = delete;
  rollbackGuard& operator=(const rollbackGuard&) = delete;

 private:
  explainTx& tx_;
};

// A delimiter of the digest patterns: neither a digit, a lower-case letter,
// nor one of _ ? $ ~ `.
bool isDelimiter(char c) {
  // Upper-case letters fall through and count as delimiters, so the patterns suit text whose words
  // are in lower case.
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) return false;
  return c != '_' && c != '?' && c != '$' && c != '~' && c != '`';
}

// `word` somewhere at or after `from`, with a delimiter right before it (at
// index `from` - 1 or later) and right after it.
bool delimitedWordAfter(std::string_view d, std::string_view word, size_t from) {
  // A hit inside a longer word, such as "from" in "valid_from", is passed over and the search goes
  // on one character later. A word that ends the text does not match, since a delimiter must
  // follow it.
  for (size_t p = d.find(word, from); p != std::string_view::npos; p = d.find(word, p + 1)) {
    if (p >= 1 && isDelimiter(d[p - 1]) && p + word.size() < d.size() && isDelimiter(d[p + word.size()])) {
      return true;
    }
  }
  return false;
}

// "select", one character or more, a delimiter, "from", a delimiter.
bool selectWithFrom(std::string_view d) {
  // Index 8 leaves room for "select" (0 to 5), one character (6) and a delimiter (7). In "select a
  // from t" the word starts at 9 and matches; in "select from t" it starts at 7 and does not.
  return d.starts_with("select") && delimitedWordAfter(d, "from", 8);
}

// One character or more, a delimiter, "select", a delimiter.
bool hasSubquery(std::string_view d) { return delimitedWordAfter(d, "select", 2); }

// "auto" follows the extended-explain feature, and a value other than "true" or "auto" forbids
// subqueries.
bool subqueriesAllowed() {
  if (allowExplainSubquery.Is("true")) return true;
  return allowExplainSubquery.Is("auto") && extendedExplain().Get();
}

// Makes a name fit to stand in a USE statement, where it cannot be passed as an argument. Outer
// backticks are stripped first, so a name that comes quoted is not quoted twice; inner ones are
// doubled so they cannot end the identifier. The name a`b becomes `a``b`.
std::string quoteIdentifier(std::string_view name) {
  while (!name.empty() && name.front() == '`') name.remove_prefix(1);
  while (!name.empty() && name.back() == '`') name.remove_suffix(1);
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  out += '`';
  return out;
}

// Only an error sent by the server yields a record; client-side failures give none, and the caller
// then has just the plain error.
std::optional<api_client::ExplainError> explainErrorOf(const base::Error& err) {
  if (!mysql::IsServerError(err)) return std::nullopt;
  return api_client::ExplainError{err.code(), std::to_string(err.code()), serverMessage(err)};
}

// Failures that say nothing about the statement: the client's own (server
// gone, time-out, closed pool) and a lock wait that ran out.
bool sparesBlacklist(const base::Error& err) {
  // "No error" is not spared: explainQuery also asks after an EXPLAIN that succeeded without a
  // usable plan, and that statement is to be blacklisted.
  if (err.ok()) return false;
  if (mysql::IsServerError(err)) return err.code() == kErrLockWaitTimeout;
  return err.kind() == base::ErrorKind::kNetwork || err.TypeName() == mysql::kClientErrorType ||
         mysql::IsPoolClosed(err);
}

// ---- Scan records ----------------------------------------------------------

template <class R, std::optional<std::string> R::*M>
base::Error textField(void* r, const util::ResultSet& rs, size_t i) {
  // The cast is unchecked. The record handed to scanRow must be of the very type whose target list
  // supplied this function.
  static_cast<R*>(r)->*M = util::NullableText(rs, i);
  return base::Error();
}
// Makes one plain function per number member. The member is cleared first, so both SQL NULL and a
// failed scan leave it absent instead of holding an older value.
template <class R, class T, std::optional<T> R::*M,
          base::Error (*Scan)(const util::ResultSet&, size_t, T*)>
base::Error numberField(void* r, const util::ResultSet& rs, size_t i) {
  std::optional<T>& out = static_cast<R*>(r)->*M;
  out.reset();
  if (rs.IsNull(i)) return base::Error();
  T v{};
  if (auto err = Scan(rs, i, &v)) return err;
  out = v;
  return base::Error();
}
template <class R, std::optional<int64_t> R::*M>
constexpr scanField intField = numberField<R, int64_t, M, util::ScanInt>;
template <class R, std::optional<double> R::*M>
constexpr scanField floatField = numberField<R, double, M, util::ScanFloat>;

// One row of a tabular EXPLAIN. All members are optional because a column may be NULL or may be
// missing from the form the server accepted.
struct explainWithNull {
  std::optional<int64_t> Id;
  std::optional<std::string> SelectType, Table, Partitions, Type, PossibleKeys, Key, KeyLen, Ref;
  std::optional<int64_t> Rows;
  std::optional<double> Filtered;
  std::optional<std::string> Extra;
};

// Column names are compared exactly, including case, hence "Extra" beside the lower-case names. A
// column not listed here makes scanRow fail on the first row, so a new server column must be added
// to this list and to explainWithNull.
const std::vector<scanTarget>& explainTargets() {
  using E = explainWithNull;
  static const std::vector<scanTarget> t = {
      {"id", intField<E, &E::Id>},
      {"select_type", textField<E, &E::SelectType>},
      {"table", textField<E, &E::Table>},
      {"partitions", textField<E, &E::Partitions>},
      {"type", textField<E, &E::Type>},
      {"possible_keys", textField<E, &E::PossibleKeys>},
      {"key", textField<E, &E::Key>},
      {"key_len", textField<E, &E::KeyLen>},
      {"ref", textField<E, &E::Ref>},
      {"rows", intField<E, &E::Rows>},
      {"filtered", floatField<E, &E::Filtered>},
      {"Extra", textField<E, &E::Extra>},
  };
  return t;
}

struct queryWarning {
  std::optional<std::string> Level;
  std::optional<int64_t> Code;
  std::optional<std::string> Message;
};

const std::vector<scanTarget>& warningTargets() {
  using W = queryWarning;
  static const std::vector<scanTarget> t = {
      {"Level", textField<W, &W::Level>},
      {"Code", intField<W, &W::Code>},
      {"Message", textField<W, &W::Message>},
  };
  return t;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Maps a tabular row to keys like those of a JSON plan. NULL text becomes an empty string, which
// drops the three list keys but leaves access_type, table_name and key_length present and empty.
nlohmann::json classicTable(const explainWithNull& e) {
  nlohmann::json t = nlohmann::json::object();
  t["access_type"] = e.Type.value_or("");
  // The cast cuts off the fraction: 33.33 is stored as 33 and 0.7 as 0, while 0.4 is left out
  // altogether.
  if (e.Filtered && *e.Filtered > 0.5) t["filtered"] = static_cast<int64_t>(*e.Filtered);
  if (e.Key && !e.Key->empty()) t["key"] = *e.Key;
  addNonEmptyArray(t, "possible_keys", e.PossibleKeys.value_or(""));
  addNonEmptyArray(t, "ref", e.Ref.value_or(""));
  addNonEmptyArray(t, "partitions", e.Partitions.value_or(""));
  t["rows"] = e.Rows.value_or(0);
  t["table_name"] = e.Table.value_or("");
  t["key_length"] = e.KeyLen.value_or("");
  if (e.Extra && !e.Extra->empty()) {
    const std::string& x = *e.Extra;
    // "Using where; Using filesort" gives "(where)", whereas an Extra text without "Using where"
    // is copied whole.
    t["attached_condition"] = contains(x, "Using where") ? std::string("(where)") : x;
    if (contains(x, "Using index")) t["using_index"] = true;
    if (contains(x, "Using filesort")) t["using_filesort"] = true;
    if (contains(x, "Using temporary")) t["using_temporary_table"] = true;
    if (contains(x, "Using index condition")) t["index_condition"] = "(some condition)";
    if (contains(x, "Using join buffer (Block Nested Loop)")) t["using_join_buffer"] = "Block Nested Loop";
  }
  return t;
}

// Takes the first non-empty value of the first column as the whole plan and ignores later rows.
// With no such value, the result set's own error wins over the generic "unexpected EOF".
doExplainOutcome jsonPlan(util::ResultSet& rs) {
  doExplainOutcome out;
  std::string text;
  while (rs.Next()) {
    if (auto err = util::ScanText(rs, 0, &text)) {
      out.err = err;
      return out;
    }
    if (!text.empty()) break;
  }
  if (text.empty()) {
    base::Error err = rs.Err();
    out.err = err ? err : base::Error("unexpected EOF");
    return out;
  }
  rs.Close();
  auto plan = safeUnmarshal(text);
  if (!plan.ok()) {
    out.err = plan.error();
    return out;
  }
  // Tested on the server's raw text, because the pattern includes the space after the colon. One
  // named table anywhere in the plan is enough to turn the flag off.
  out.noTables = contains(text, "\"No tables used\"") && !contains(text, "\"table_name\": \"");
  out.plan = std::move(plan).value();
  // Added to blank-reason objects as well, so callers must recognise those by their
  // ExplainBlankReason key and not by size.
  out.plan["ExplainType"] = "mysql/json/1";
  return out;
}

doExplainOutcome classicPlan(util::ResultSet& rs) {
  doExplainOutcome out;
  std::vector<scanField> fields = columnNamesToPointers(rs.Columns(), explainTargets());
  nlohmann::json rows = nlohmann::json::array();
  while (rs.Next()) {
    // A fresh record per row keeps values of one row from showing up in the next.
    explainWithNull e;
    if (auto err = scanRow(rs, fields, &e)) {
      out.err = err;
      return out;
    }
    if (e.Table.value_or("") != "NULL") out.noTables = false;
    rows.push_back({{"select_id", e.Id.value_or(0)}, {"table", classicTable(e)}});
  }
  if (auto err = rs.Err()) {
    out.err = err;
    return out;
  }
  out.plan = nlohmann::json::object();
  // A single row is stored as an object, several as an array, and no rows as an empty array;
  // readers of the plan must expect both shapes.
  out.plan["query_block"] = rows.size() == 1 ? rows[0] : rows;
  out.plan["ExplainType"] = "mysql/classic/conv/1";
  return out;
}

// Walks the value recursively. Signed and unsigned integers are written separately, so numbers
// above the int64 range keep their value. Failures collect in the writer, and the caller has to
// check its error afterwards.
void writeValue(json::Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case value_t::object:
      w.BeginObject();
      for (const auto& [k, item] : v.items()) {
        w.Key(k);
        writeValue(w, item);
      }
      w.EndObject();
      break;
    case value_t::array:
      w.BeginArray();
      for (const auto& item : v) writeValue(w, item);
      w.EndArray();
      break;
    case value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case value_t::number_float:
      w.Float(v.get<double>());
      break;
    default:
      w.Null();
      break;
  }
}

// The fixed key list gives the order level, code, message, where iterating the object would sort
// code first. A missing key is written as null.
void writeWarning(json::Writer& w, const nlohmann::json& warning) {
  w.BeginObject();
  for (const char* key : {"level", "code", "message"}) {
    w.Key(key);
    writeValue(w, warning.contains(key) ? warning.at(key) : nlohmann::json());
  }
  w.EndObject();
}

// The reason travels as an ordinary plan, not as an error, so it is still encoded and returned by
// explainQuery.
nlohmann::json blankReason(std::string_view why) { return nlohmann::json{{"ExplainBlankReason", why}}; }

// Occurrences of the key "table" in the text.
size_t countTableKeys(std::string_view text) {
  size_t n = 0;
  for (size_t p = text.find("\"table\":"); p != std::string_view::npos; p = text.find("\"table\":", p + 1)) ++n;
  return n;
}

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Renames each key "table" that holds an object beginning with "table_name"
// to table_1, table_2, ... in text order; the number renamed.
size_t renameTableKeys(std::string& text) {
  static constexpr std::string_view kKey = "\"table\":";
  std::string out;
  out.reserve(text.size() + 16);
  // `at` is the start of the text not yet copied to `out`. Keys that are skipped need no handling,
  // as the next append carries them along unchanged.
  size_t renamed = 0, at = 0;
  for (size_t p = text.find(kKey); p != std::string::npos; p = text.find(kKey, p + 1)) {
    size_t q = p + kKey.size();
    while (q < text.size() && isSpace(text[q])) ++q;
    if (q >= text.size() || text[q] != '{') continue;
    ++q;
    while (q < text.size() && isSpace(text[q])) ++q;
    if (std::string_view(text).substr(q).starts_with("\"table_name\"")) {
      out.append(text, at, p - at);
      out += "\"table_" + std::to_string(++renamed) + "\":";
      at = p + kKey.size();
    }
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
  return renamed;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::unique_ptr<explainConn> poolExplainConn(std::shared_ptr<Pool> pool) {
  return std::make_unique<poolConn>(std::move(pool));
}

// Blocked databases and blocked statements share this one error, so it does not tell which of the
// two was the cause.
const base::Error& errBlacklisted() {
  static const base::Error e("blacklisted database or query");
  return e;
}

// Cuts the client library's prefix: "Error 1146 (42S02): Table missing" becomes "Table missing".
// Text without the "): " part is returned whole.
std::string serverMessage(const base::Error& err) {
  const std::string& t = err.text();
  if (mysql::IsServerError(err) && t.starts_with("Error ")) {
    size_t p = t.find("): ");
    if (p != std::string::npos) return t.substr(p + 3);
  }
  return t;
}

// Both seen-sets get the same number of slots. The other methods use the three sketches without
// checking them, which is why a failure here is fatal.
explainState::explainState(int64_t slots) {
  auto a = setsk::NewSketch(slots);
  auto b = setsk::NewSketch(slots);
  auto c = core::stats::sketch::lastseen32p::NewSketch(kBlacklistEntries);
  if (!a.ok() || !b.ok() || !c.ok()) base::Fail("explain: cannot make the seen-sets");
  explainable_ = std::move(a).value();
  unexplainable_ = std::move(b).value();
  blacklist_ = std::move(c).value();
}

bool explainState::explainableSeen(uint64_t id) const {
  std::lock_guard<std::mutex> l(mu_);
  return explainable_->Lookup(id) == setsk::SeenCertainty::Seen;
}

// Answers from the remembered sets if it can and digests the statement otherwise. Id 0 is refused
// without being stored.
bool explainState::canExplain(std::string_view text, uint64_t id) {
  if (id == 0) return false;
  {
    // The lock is dropped before the digest, so a long statement does not hold up other callers.
    // Two threads may thus work out the same id and both store the answer.
    std::lock_guard<std::mutex> l(mu_);
    if (explainable_->Lookup(id) == setsk::SeenCertainty::Seen) {
      explainable_->Update(id);
      return true;
    }
    if (unexplainable_->Lookup(id) == setsk::SeenCertainty::Seen) {
      unexplainable_->Update(id);
      return false;
    }
  }
  std::string copy(text);
  core::digest::DigestResult d = proto::mysql::TweakedDigest(copy, core::digest::kNoLengthCap, 0);
  const std::string_view digest = d.digest;
  bool ok = false, remember = false;
  // All four verbs handled below have six letters, so supporting one of another length, such as
  // "replace", means changing this test as well. A truncated digest is refused because the cut
  // part could hold a locking clause, and ";" because it may separate statements.
  if (!d.truncated && !contains(digest, ";") && d.verb.size() == 6) {
    const bool subquery = hasSubquery(digest);
    const uint8_t dml = dml_.load();
    const bool dmlAllowed = extendedExplain().Get() && dml != common::Trilean::kFalse;
    if (d.verb == "select") {
      // Locking reads are refused, and so is a select without "from".
      ok = !contains(digest, "for update") && !contains(digest, "lock in share mode") && selectWithFrom(digest) &&
           (subqueriesAllowed() || !subquery);
      remember = ok;
    } else if (d.verb == "update" || d.verb == "delete") {
      ok = dmlAllowed && (!allowExplainSubquery.Is("false") || !subquery);
      // While dml_ is neither true nor false, the statement is let through but not remembered, so
      // the question is asked afresh once the setting is known.
      remember = ok && dml == common::Trilean::kTrue;
    } else if (d.verb == "insert") {
      // An insert qualifies only with an inner select; one with plain values is refused.
      ok = dmlAllowed && !allowExplainSubquery.Is("false") && subquery;
      remember = ok && dml == common::Trilean::kTrue;
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  if (remember) explainable_->Update(id);
  // A refusal is stored whatever its cause, unlike a yes, which needs `remember`.
  if (!ok) unexplainable_->Update(id);
  return ok;
}

// An old entry is not removed, just ignored once its time is up. With a window of 3600, an entry
// made at 10000 blocks until 13599 and no longer at 13600.
bool explainState::blacklisted(uint64_t key, uint32_t now) const {
  auto r = blacklist_->Lookup(key);
  return r.certainty == core::stats::sketch::lastseen32p::SeenCertainty::Seen && r.last > now - kBlacklistSeconds;
}

// Tries the forms from richest to plainest on "SELECT 1" and settles on the first that leaves no
// warnings, or else on the first that works. Hidden text starts at index 1, skipping the JSON
// form, whose conditions would show parts of the statement.
base::Error explainState::probe(util::Db& tx, bool hide) {
  static const char* const kForms[] = {"EXPLAIN format=json ", "EXPLAIN partitions ", "EXPLAIN extended ",
                                       "EXPLAIN "};
  form& f = forms_[hide ? 1 : 0];
  f.noisy = true;
  for (size_t i = hide ? 1 : 0; i < std::size(kForms); ++i) {
    const std::string p = metricagent::Marker() + kForms[i];
    auto r = tx.Query(p + "SELECT 1");
    if (!r.ok()) {
      if (mysql::IsServerError(r.error(), kErrParse) || mysql::IsServerError(r.error(), kErrUnknownExplainFormat)) {
        continue;
      }
      // Other failures say nothing about the form, so the search stops. If no form was found by
      // then, the prefix stays empty and the next explainQuery probes again.
      break;
    }
    (*r)->Close();
    // Has to come straight after the EXPLAIN in the same transaction, since the server keeps
    // warnings per session and a later statement replaces them. A row of whatever level makes the
    // form noisy; a failed query counts as quiet.
    auto w = tx.Query(metricagent::Marker() + "SHOW WARNINGS");
    bool quiet = !w.ok() || !(*w)->Next();
    if (w.ok()) (*w)->Close();
    if (quiet) {
      f.prefix = p;
      f.noisy = false;
      break;
    }
    if (f.prefix.empty()) f.prefix = p;
  }
  if (f.prefix.empty()) return base::Error("Cannot determine EXPLAIN level");
  return base::Error();
}

// Keeps rows of level "Warning" and drops notes and errors. Failures are logged and the rows read
// so far returned, so trouble here does not cost the plan.
std::vector<nlohmann::json> explainState::readWarnings(util::Db& tx, bool hide) {
  std::vector<nlohmann::json> out;
  auto rs = tx.Query(metricagent::Marker() + "SHOW WARNINGS");
  if (!rs.ok()) {
    log::Warnln("explain: SHOW WARNINGS failed:", rs.error());
    return out;
  }
  std::vector<scanField> fields = columnNamesToPointers((*rs)->Columns(), warningTargets());
  while ((*rs)->Next()) {
    queryWarning w;
    if (auto err = scanRow(**rs, fields, &w)) {
      log::Warnln("explain: reading warnings:", err);
      return out;
    }
    if (w.Level.value_or("") != "Warning") continue;
    out.push_back({{"level", *w.Level},
                   {"code", w.Code.value_or(0)},
                   {"message", hide ? std::string("(message)") : w.Message.value_or("")}});
  }
  if (auto err = (*rs)->Err()) log::Warnln("explain: reading warnings:", err);
  return out;
}

// Ends with a plan, with an error (and a record if the server sent it), or, for an empty or
// unknown database name, with neither.
explainOutcome explainState::explainQuery(explainConn& conn, uint64_t id, std::string_view text,
                                          std::string_view database, bool hide) {
  explainOutcome out;
  if (database.empty() || database == "unknown_database") return out;
  const uint32_t now = core::ts::Now();
  uint64_t dbKey = 0;
  std::string use;
  if (database != "null_database") {
    dbKey = core::ident::IDFromString(database);
    if (blacklisted(dbKey, now)) {
      out.err = errBlacklisted();
      return out;
    }
    use = metricagent::Marker() + "USE " + quoteIdentifier(database);
  }
  // Ties the statement to its database, so one that fails in one schema can still be explained in
  // another. For "null_database" dbKey is 0 and the key is the id itself.
  const uint64_t familyKey = id ^ dbKey;
  if (blacklisted(familyKey, now)) {
    out.err = errBlacklisted();
    return out;
  }
  auto tx = conn.Begin();
  if (!tx.ok()) {
    out.err = tx.error();
    return out;
  }
  rollbackGuard rollback(**tx);
  if (!use.empty()) {
    auto r = (*tx)->Query(use);
    if (!r.ok()) {
      // The server refused the database: keep off it for an hour, unless
      // only this account was refused (that ends the EXPLAINs).
      if (mysql::IsServerError(r.error()) && !mysql::IsServerError(r.error(), mysql::kErrDbAccessDenied)) {
        blacklist(dbKey, now);
      }
      out.err = r.error();
      return out;
    }
    (*r)->Close();
  }
  form& f = forms_[hide ? 1 : 0];
  if (f.prefix.empty()) {
    if (auto err = probe(**tx, hide)) {
      out.err = err;
      return out;
    }
  }
  doExplainOutcome d = doExplain(**tx, f.prefix + std::string(text));
  // A blank reason is returned as a plan, yet its statement is blacklisted, as another try would
  // give the same answer.
  if (d.err.ok() && d.plan.is_object() && !d.plan.empty()) {
    const bool blank = d.plan.contains("ExplainBlankReason");
    if (blank) blacklist(familyKey, now);
    std::vector<nlohmann::json> warnings;
    // A noisy form warns even about "SELECT 1", so its warnings would not speak for this
    // statement. When the read is skipped, the empty list is still encoded as an empty array.
    if (!d.noTables && !blank && !f.noisy) warnings = readWarnings(**tx, hide);
    auto encoded = encodePlan(d.plan, &warnings);
    if (!encoded.ok()) {
      out.err = encoded.error();
      return out;
    }
    out.plan = std::move(encoded).value();
    return out;
  }
  if (!sparesBlacklist(d.err)) blacklist(familyKey, now);
  out.err = d.err ? d.err : base::Error("EOF");
  out.record = std::move(d.record);
  // Server messages can quote pieces of the statement.
  if (hide && out.record) out.record->Message = "(message)";
  return out;
}

doExplainOutcome doExplain(util::Db& tx, std::string_view statement) {
  auto rs = tx.Query(statement);
  if (!rs.ok()) {
    doExplainOutcome out;
    out.record = explainErrorOf(rs.error());
    out.err = rs.error();
    return out;
  }
  const std::vector<std::string>& columns = (*rs)->Columns();
  // The shape of the answer decides, not the prefix that was sent: a sole column named EXPLAIN
  // means JSON.
  if (columns.size() == 1 && columns[0] == "EXPLAIN") return jsonPlan(**rs);
  return classicPlan(**rs);
}

// Guards against plans that repeat the key "table" in one object, where parsing would keep a
// single one. The parsed value is written out again and its "table" keys counted: 2 in the text
// but 1 after the round trip means one was lost. The keys are then renamed to table_1 and table_2
// and the text is parsed again; as none is left to count, the loop ends on that second pass.
base::Result<nlohmann::json> safeUnmarshal(std::string_view input) {
  std::string text(input);
  for (;;) {
    // JSON forbids raw tabs inside strings, so one in a condition would make the parse fail.
    std::replace(text.begin(), text.end(), '\t', ' ');
    text = trimmed(text);
    auto parsed = json::Parse(text);
    if (!parsed.ok() || !parsed->is_object()) {
      log::Debugf("error parsing explain JSON: %s",
                  parsed.ok() ? std::string("not an object") : parsed.error().text());
      return blankReason("unsupported json format");
    }
    if (parsed->empty()) return blankReason("unsupported json format");
    json::Writer w;
    writeValue(w, *parsed);
    if (w.error()) return base::Error("Marshal failed: " + w.error().text());
    const size_t counted = countTableKeys(text);
    if (counted > 1 && countTableKeys(w.str()) < counted) {
      // If even one key could not be renamed, a table might still be lost, so a blank reason is
      // given in place of a partial plan.
      if (renameTableKeys(text) == counted) continue;
      return blankReason("unsupported json format (table)");
    }
    return std::move(parsed).value();
  }
}

void addNonEmptyArray(nlohmann::json& m, const std::string& key, std::string_view text) {
  if (text.empty()) return;
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& part : base::Split(text, ",")) list.push_back(part);
  m[key] = std::move(list);
}

// The result runs parallel to the columns. An unknown column becomes null and is reported only
// when scanRow meets a row, so an empty result passes.
std::vector<scanField> columnNamesToPointers(const std::vector<std::string>& columns,
                                             const std::vector<scanTarget>& record) {
  std::vector<scanField> out;
  out.reserve(columns.size());
  for (const std::string& c : columns) {
    auto it = std::find_if(record.begin(), record.end(), [&](const scanTarget& t) { return t.column == c; });
    out.push_back(it == record.end() ? nullptr : it->set);
  }
  return out;
}

base::Error scanRow(const util::ResultSet& rs, const std::vector<scanField>& fields, void* record) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i]) {
      return base::Error(base::Sprintf("sql: Scan error on column index %d, name %q: destination not a pointer", i,
                                       rs.Columns()[i]));
    }
    if (auto err = fields[i](record, rs, i)) return err;
  }
  return base::Error();
}

// Merges the warnings into the plan at their sorted place: ExplainType, ExplainWarnings,
// query_block. Given a list, it replaces a key of that name in the plan; given null, the plan is
// written as it stands.
base::Result<std::string> encodePlan(const nlohmann::json& plan, const std::vector<nlohmann::json>* warnings) {
  json::Writer w;
  w.BeginObject();
  bool warningsDone = warnings == nullptr;
  auto writeWarnings = [&] {
    w.Key("ExplainWarnings");
    w.BeginArray();
    for (const auto& item : *warnings) writeWarning(w, item);
    w.EndArray();
    warningsDone = true;
  };
  for (const auto& [k, item] : plan.items()) {
    if (!warningsDone && k > "ExplainWarnings") writeWarnings();
    if (k == "ExplainWarnings" && warnings) continue;
    w.Key(k);
    writeValue(w, item);
  }
  // Reached with the list unwritten when no key sorts after "ExplainWarnings", as in a plan
  // holding just ExplainBlankReason and ExplainType.
  if (!warningsDone) writeWarnings();
  w.EndObject();
  if (w.error()) return w.error();
  std::string out = w.Take();
  if (out.empty()) return base::Error("json.Marshal() empty result");
  return out;
}

}  // namespace zq::agents::zq_mysql_metrics
