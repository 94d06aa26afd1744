/*
 * Answers whether a column exists by working inwards: the column probe first asks the table probe,
 * which first asks the schema probe, and an answer other than true ends the chain and is passed up
 * unchanged. Each level sends SHOW ... LIKE and compares the rows with the lower-cased name. The
 * levels share one probeState, keyed by "schema", "schema.table" or "schema.table.column"; the
 * public functions take its mutex and the probes rely on it being held.
 */
#include "agents/zq-mysql-metrics/util/dbcolumn.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agents/metricagent/metricagent.h"
#include "base/text.h"
#include "log/log.h"
#include "platform/mysql/errors.h"

namespace zq::agents::zq_mysql_metrics::util {
namespace {

namespace mysql = platform::mysql;
using common::Trilean;

constexpr Trilean kExists{Trilean::kTrue};
constexpr Trilean kMissing{Trilean::kFalse};
constexpr Trilean kCannotTell{Trilean::kUnknown};

struct probeState {
  std::mutex mu;  // held for a whole probe
  // Only a true entry spares a statement. A false one is treated like no entry, so an object
  // created later can still be found.
  std::map<std::string, bool> known;
  // Stays unknown until SHOW DATABASES first finds a schema (then false) or is refused for the
  // missing privilege (then true); after that it keeps its value until the test reset.
  Trilean skipShowDatabase = common::GetTrileanUnknown();
};

probeState& state() {
  static auto* s = new probeState;  // lives until the process ends
  return *s;
}

// 1 to 64 letters, digits, '$' or '_'.
bool isObjectName(std::string_view s) {
  // The names are pasted into the SQL between quotes or backticks, so a quote, backslash, dot or
  // '%' has to be turned down here, before a statement is built.
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '$' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// What a SHOW ... LIKE statement answered for one name.
struct likeAnswer {
  base::Error err;
  bool anyRow = false;
  bool found = false;        // a row held the name itself
  std::optional<std::string> first;  // the first row's value
};

// Runs the statement and compares the first column of every row, lower-cased,
// with `want`.
likeAnswer askLike(Db& db, const std::string& sql, const std::string& want) {
  likeAnswer a;
  auto rs = db.Query(metricagent::Marker() + sql);
  if (!rs.ok()) {
    a.err = rs.error();
    return a;
  }
  ResultSet& r = **rs;
  if (r.Columns().empty()) {
    a.err = base::Error(base::Sprintf("len(cols)=%d<1", r.Columns().size()));
    r.Close();
    return a;
  }
  while (r.Next()) {
    std::optional<std::string> v = NullableText(r, 0);
    // A NULL in the first row still counts as a row; first then stays empty and is logged as "".
    if (!a.anyRow) a.first = v;
    a.anyRow = true;
    if (v && base::ToLower(*v) == want) a.found = true;
  }
  // An error that comes after the name was seen is dropped, since the match already settles the
  // answer.
  if (base::Error err = r.Err(); err && !a.found) a.err = err;
  r.Close();
  return a;
}

std::string shown(const std::optional<std::string>& v) { return v ? *v : std::string(); }

Trilean schemaProbe(Db& db, const std::string& s) {
  probeState& st = state();
  if (auto it = st.known.find(s); it != st.known.end() && it->second) return kExists;
  if (!isObjectName(s)) return kMissing;
  // After one refusal no further SHOW DATABASES is sent. A malformed name has already answered
  // false above, so it never turns into unknown.
  if (st.skipShowDatabase.IsTrue()) return kCannotTell;
  likeAnswer a = askLike(db, base::Sprintf("SHOW DATABASES LIKE '%s'", s), s);
  if (a.found) {
    st.known[s] = true;
    st.skipShowDatabase.SetFalse();
    log::Debugf("dbSchemaExists: added %q to the list of known objects", s);
    return kExists;
  }
  if (a.err) {
    log::Debugf("dbSchemaExists: querying for %q failed: %s", s, a.err);
    // The refusal means "cannot tell" only while no schema has been found yet. Once one has, the
    // same error falls through to the ordinary failure below and answers false.
    if (!st.skipShowDatabase.IsKnown() && mysql::IsServerError(a.err, mysql::kErrSpecificAccessDenied)) {
      log::Warnln("mysqld running with skip-show-database and user does not have the SHOW DATABASES privilege");
      st.skipShowDatabase.SetTrue();
      return kCannotTell;
    }
  } else if (!a.anyRow) {
    log::Debugf("dbSchemaExists: %q schema does not exist", s);
  } else {
    log::Debugf("dbSchemaExists: looks like %q isn't a valid schema name; res.String=%q", s, shown(a.first));
  }
  st.known[s] = false;
  return kMissing;
}

// Records and logs what a table or column probe found under `path`.
Trilean verdict(const char* probe, const std::string& path, const likeAnswer& a) {
  probeState& st = state();
  st.known[path] = a.found;
  if (a.found) {
    log::Debugf("%s: added %q to the list of known objects", probe, path);
    return kExists;
  }
  if (a.err) {
    log::Debugf("%s: querying for %q failed: %s", probe, path, a.err);
  } else if (!a.anyRow) {
    log::Debugf("%s: %q does not exist", probe, path);
  } else {
    log::Debugf("%s: looks like %q isn't valid; res.String=%q", probe, path, shown(a.first));
  }
  return kMissing;
}

Trilean tableProbe(Db& db, std::string_view schema, std::string_view table) {
  probeState& st = state();
  const std::string s = base::ToLower(schema);
  const std::string t = base::ToLower(table);
  const std::string path = s + "." + t;
  if (auto it = st.known.find(path); it != st.known.end() && it->second) return kExists;
  if (Trilean r = schemaProbe(db, s); !r.IsTrue()) return r;
  if (!isObjectName(t)) return kMissing;
  likeAnswer a = askLike(db, base::Sprintf("SHOW TABLES FROM `%s` LIKE '%s'", s, t), t);
  // Table names may be case-sensitive on the server: try the caller's
  // spelling too.
  if (!a.found && !a.err && table != t) {
    a = askLike(db, base::Sprintf("SHOW TABLES FROM `%s` LIKE '%s'", s, table), t);
  }
  return verdict("dbTableExists", path, a);
}

Trilean columnProbe(Db& db, std::string_view schema, std::string_view table, std::string_view column) {
  probeState& st = state();
  const std::string s = base::ToLower(schema);
  const std::string t = base::ToLower(table);
  const std::string c = base::ToLower(column);
  const std::string path = s + "." + t + "." + c;
  // A known column returns here without looking at its table or schema again.
  if (auto it = st.known.find(path); it != st.known.end() && it->second) return kExists;
  // Passes table as the caller wrote it, not t, because tableProbe needs the original spelling for
  // its second try.
  if (Trilean r = tableProbe(db, s, table); !r.IsTrue()) return r;
  if (!isObjectName(c)) return kMissing;
  likeAnswer a = askLike(db, base::Sprintf("SHOW COLUMNS FROM `%s` IN `%s` LIKE '%s'", t, s, c), c);
  return verdict("dbColumnExists", path, a);
}

}  // namespace

common::Trilean DbColumnExists(Db& db, std::string_view schema, std::string_view table, std::string_view column) {
  // The mutex is not recursive, so the probes call each other and never this function. It stays
  // held while the statements run, so a slow server also holds up other callers.
  std::lock_guard<std::mutex> lock(state().mu);
  return columnProbe(db, schema, table, column);
}

common::Trilean DbColumnExists(platform::mysql::Pool pool, std::string_view schema, std::string_view table,
                               std::string_view column) {
  // Takes no lock here: the overload called does, and locking twice on one thread would deadlock.
  return DbColumnExists(*PoolDb(std::move(pool)), schema, table, column);
}

void ResetDbObjectsForTest() {
  probeState& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.known.clear();
  st.skipShowDatabase = common::GetTrileanUnknown();
}

}  // namespace zq::agents::zq_mysql_metrics::util
