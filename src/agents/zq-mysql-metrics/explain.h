// EXPLAIN of query samples: which sampled statements may be explained, the
// EXPLAIN itself on the agent's own connection, and its result as one JSON
// plan document for the service.
//
//   explainState st(dbagent::maxSampleSlots);
//   if (st.canExplain(text, id)) {
//     explainOutcome r = st.explainQuery(conn, id, text, "shop", hide);
//     if (r.err.ok()) sample.SetPlanText(r.plan);
//   }
//
// The EXPLAIN form the server accepts is probed once per hide value (the
// JSON form, whose conditions carry the statement's literals, is never used
// while texts are hidden). Databases and statement families whose EXPLAIN
// the server refused are kept off the server for an hour; a failure on the
// client's side (server gone, time-out) or a lock-wait time-out blacklists
// nothing. Each EXPLAIN runs inside a transaction that is always rolled back.
//
// Threads: canExplain, the seen-sets and the DML-EXPLAIN state are safe from
// any thread (the routing task and the worker share them); explainQuery and
// the blacklist belong to the one EXPLAIN worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/common/trilean.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "api-client/records.h"
#include "base/errors.h"
#include "core/stats/sketch/lastseen32p/sketch.h"
#include "core/stats/sketch/set/sketch.h"

namespace zq::agents::zq_mysql_metrics {

// A transaction on the EXPLAIN connection.
class explainTx : public util::Db {
 public:
  virtual base::Error Rollback() = 0;
};

// The EXPLAIN connection.
class explainConn {
 public:
  virtual ~explainConn() = default;
  virtual base::Result<std::unique_ptr<explainTx>> Begin() = 0;
  virtual void Close() = 0;
};

// The pool as the EXPLAIN connection, limited to one open and one idle
// connection.
std::unique_ptr<explainConn> poolExplainConn(std::shared_ptr<Pool> pool);

// "blacklisted database or query"; recognised by identity (==).
const base::Error& errBlacklisted();

struct explainOutcome {
  std::string plan;  // the JSON plan document; empty when none
  std::optional<api_client::ExplainError> record;
  base::Error err;
};

struct doExplainOutcome {
  bool noTables = true;
  nlohmann::json plan;  // an object, or null when none
  std::optional<api_client::ExplainError> record;
  base::Error err;
};

class explainState {
 public:
  static constexpr uint32_t kBlacklistSeconds = 3600;
  static constexpr int64_t kBlacklistEntries = 2000;

  // The two seen-sets of `slots` entries and the blacklist.
  explicit explainState(int64_t slots);

  // Whether to EXPLAIN the statement of the family `id`.
  bool canExplain(std::string_view text, uint64_t id);
  // The plan, or why there is none. `hide`: the sample's text is withheld.
  explainOutcome explainQuery(explainConn& conn, uint64_t id, std::string_view text, std::string_view database,
                              bool hide);

  // Whether the explainable set answers "seen" for id (changes nothing).
  bool explainableSeen(uint64_t id) const;
  common::Trilean dmlExplain() const { return common::Trilean(dml_.load()); }
  void setDmlExplain(uint8_t v) { dml_.store(v); }

  // The prefix found for the hide value; empty while none.
  const std::string& prefix(bool hide) const { return forms_[hide ? 1 : 0].prefix; }
  bool noisyWarnings(bool hide) const { return forms_[hide ? 1 : 0].noisy; }

 private:
  struct form {
    std::string prefix;
    bool noisy = false;
  };
  bool blacklisted(uint64_t key, uint32_t now) const;
  void blacklist(uint64_t key, uint32_t now) { blacklist_->Update(key, now); }
  base::Error probe(util::Db& tx, bool hide);
  std::vector<nlohmann::json> readWarnings(util::Db& tx, bool hide);

  mutable std::mutex mu_;  // the two sets
  std::unique_ptr<core::stats::sketch::set::Sketch> explainable_;
  std::unique_ptr<core::stats::sketch::set::Sketch> unexplainable_;
  std::atomic<uint8_t> dml_{common::Trilean::kUninitialized};
  std::unique_ptr<core::stats::sketch::lastseen32p::Sketch> blacklist_;
  form forms_[2];
};

// Runs the EXPLAIN statement and turns its result into the plan map.
doExplainOutcome doExplain(util::Db& tx, std::string_view statement);

// Decodes a JSON plan; duplicate "table" keys of one object become table_1,
// table_2, ...; what cannot be decoded becomes {"ExplainBlankReason": ...}.
base::Result<nlohmann::json> safeUnmarshal(std::string_view text);

// Stores the comma-separated names of `text` as a list under `key`, unless
// the text is empty.
void addNonEmptyArray(nlohmann::json& m, const std::string& key, std::string_view text);

// A field of a scan record, set from one column of the current row.
using scanField = base::Error (*)(void* record, const util::ResultSet& rs, size_t column);
struct scanTarget {
  std::string column;
  scanField set = nullptr;
};
// The record's fields in column order; a column that names no field gets an
// empty target, which fails the scan of that row.
std::vector<scanField> columnNamesToPointers(const std::vector<std::string>& columns,
                                             const std::vector<scanTarget>& record);
// Scans the current row through the fields.
base::Error scanRow(const util::ResultSet& rs, const std::vector<scanField>& fields, void* record);

// The plan map (and the warnings, in their record order) as JSON text.
base::Result<std::string> encodePlan(const nlohmann::json& plan, const std::vector<nlohmann::json>* warnings);

// The server's message of a server error ("Error 1064 (42000): msg" gives
// "msg"); the whole text of any other error.
std::string serverMessage(const base::Error& err);

}  // namespace zq::agents::zq_mysql_metrics
