/*
 * Turns the counters of prepared statement instances into rates and adds them to the caller's sums
 * by query ID and verb. One query runs under the digest lock; its rows are then read under a
 * separate mutex that guards what is remembered between polls. A new instance's text is digested
 * once and its query ID kept, while its deriver turns the growing counters into rates. Only a poll
 * read to its end drops the instances it didn't list.
 */
#include "agents/zq-mysql-metrics/perfschema/prepstmt.h"

#include <mutex>
#include <unordered_set>

#include "agents/metricagent/metricagent.h"
#include "agents/proto/mysql/mysql.h"
#include "agents/queries/digestqueue.h"
#include "agents/zq-mysql-metrics/perfschema/digest_mux.h"
#include "base/text.h"
#include "core/ident/ident.h"

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

// Both maps are keyed by OBJECT_INSTANCE_BEGIN: one leads to the query ID, the other to the
// deriver that remembers the last counters.
struct instances {
  std::mutex mu;
  std::unordered_map<uint64_t, uint64_t> ids;
  std::unordered_map<uint64_t, stmtSummaryDeriv> derivers;
};

instances& known() {
  static instances* s = new instances();
  return *s;
}

base::Error scanInstance(const util::ResultSet& rs, uint64_t* out) {
  auto scanError = [&](std::string_view why) {
    return base::Error(
        base::Sprintf("sql: Scan error on column index 0, name %q: %s", rs.Columns().empty() ? "" : rs.Columns()[0], why));
  };
  if (rs.IsNull(0)) return scanError("converting NULL to uint64 is unsupported");
  auto n = base::ParseUint(rs.Text(0), 10, 64);
  if (!n.ok()) return scanError("converting driver.Value type to a uint64: " + n.error().text());
  *out = *n;
  return base::Error();
}

}  // namespace

base::Error fetchPreparedStatements(util::Db& db, core::ts::Ts t, queries::DigestQueue* digestQueue, SumsByID& byId,
                                    SumsByName& byVerb) {
  auto rs = runWithDigestLocked([&] { return db.Query(metricagent::Marker() + kPreparedStatementsStatement); });
  if (!rs.ok()) return base::Error("GetQueryMetrics PS prepstmt query failed: " + rs.error().text());
  util::ResultSet& r = **rs;

  instances& st = known();
  std::lock_guard<std::mutex> l(st.mu);
  std::unordered_set<uint64_t> seen;
  while (r.Next()) {
    uint64_t instance = 0;
    std::string text;
    stmtParsedSummary row;
    base::Error err = util::ExpectColumns(r, 2 + kSummaryFields);
    if (!err) err = scanInstance(r, &instance);
    if (!err) err = util::ScanText(r, 1, &text);
    if (!err) err = scanSummary(r, 2, &row);
    if (err) {
      r.Close();
      return base::Error("GetQueryMetrics PS prepstmt scan failed: " + err.text());
    }
    // Noted before the skips below, so an instance that is skipped keeps its state.
    seen.insert(instance);

    uint64_t id = 0;
    std::string verb;
    auto mapped = st.ids.find(instance);
    if (mapped != st.ids.end()) {
      id = mapped->second;
      verb = zqIdToVerbType().get(id);
      // The verb map may have been reset since. The deriver isn't fed either, so the next rate
      // covers the whole gap.
      if (verb.empty()) continue;
    } else {
      core::digest::DigestResult d = proto::mysql::Digest(text);
      // Nothing is stored for such a text, so it is digested again at the next poll.
      if (d.digest.empty() || d.verb.empty()) continue;
      id = core::ident::IDFromString(d.digest);
      if (id == 0) continue;
      verb = d.verb;
      st.ids[instance] = id;
      if (!zqIdToVerbType().known(id)) {
        zqIdToVerbType().set(id, verb);
        if (digestQueue != nullptr) digestQueue->QueueQueryDigest(id, d.digest);
      }
    }
    // Rates added before a later row fails stay in the caller's sums.
    stmtParsedSummary rates = st.derivers[instance].Derive(row, t);
    byId[id].Add(rates);
    byVerb[verb].Add(rates);
  }
  if (auto err = r.Err()) {
    r.Close();
    return base::Error("GetQueryMetrics PS prepstmt fetch failed: " + err.text());
  }
  // Reached only without an error: a partial list would make live instances look gone and lose
  // their last counters.
  for (auto it = st.ids.begin(); it != st.ids.end();) it = seen.count(it->first) ? std::next(it) : st.ids.erase(it);
  for (auto it = st.derivers.begin(); it != st.derivers.end();) {
    it = seen.count(it->first) ? std::next(it) : st.derivers.erase(it);
  }
  r.Close();
  return base::Error();
}

void ResetPreparedStatementsForTest() {
  instances& st = known();
  std::lock_guard<std::mutex> l(st.mu);
  st.ids.clear();
  st.derivers.clear();
}

}  // namespace zq::agents::zq_mysql_metrics::perfschema
