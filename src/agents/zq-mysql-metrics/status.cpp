/*
 * Turns the rows of the global status statement into a name-to-value map, stores it, and adds the
 * numeric values to the tick's sample as metrics. MySQLStatus::Update holds the checker's lock
 * while read runs the statement and readStatusRows builds the map, and then passes the map to
 * addStatusMetrics. Two things carry over from one reading to the next to save work: the map's
 * nodes with their row order, and the worked-out metric names. The skip list has a lock of its
 * own, taken while the checker's lock is held, so the two must not be taken the other way round.
 */
#include "agents/zq-mysql-metrics/status.h"

#include <mutex>
#include <unordered_set>

#include "agents/dbagent/dbagent.h"
#include "base/text.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using core::telemetry::Sample;

// Looked up for every row of every reading: hashed sets.
using NameSet = std::unordered_set<std::string>;

// Names are spelled as the server sends them, because the look-up is exact. The set is never
// freed, so it stays usable while other statics are destroyed at exit.
const NameSet& initialSkipList() {
  static const auto* s = new NameSet{
      "Aurora_oom_response", "aurora_scheduler_health_check", "Binlog_snapshot_file",
      "Binlog_snapshot_gtid_executed", "Caching_sha2_password_rsa_public_key", "Compression", "Current_tls_ca",
      "Current_tls_capath", "Current_tls_cert", "Current_tls_cipher", "Current_tls_ciphersuites", "Current_tls_crl",
      "Current_tls_crlpath", "Current_tls_key", "Current_tls_version", "Flashcache_enabled",
      "Innodb_buffer_pool_dump_status", "Innodb_buffer_pool_load_incomplete", "Innodb_buffer_pool_load_status",
      "Innodb_buffer_pool_resize_status", "Innodb_have_atomic_builtins", "Innodb_have_bzip2", "Innodb_have_lz4",
      "Innodb_have_lzma", "Innodb_have_lzo", "Innodb_have_punch_hole", "Innodb_have_snappy",
      "Innodb_pc_iocap_lingering", "Innodb_redo_log_enabled", "Last_query_cost", "Last_query_partial_plans",
      "Max_used_connections_time", "Mysqlx_address", "Mysqlx_compression_algorithm", "Mysqlx_compression_level",
      "Mysqlx_socket", "Mysqlx_ssl_active", "Mysqlx_ssl_cipher", "Mysqlx_ssl_cipher_list",
      "Mysqlx_ssl_server_not_after", "Mysqlx_ssl_server_not_before", "Mysqlx_ssl_verify_depth",
      "Mysqlx_ssl_verify_mode", "Mysqlx_ssl_version", "Rpl_semi_sync_master_status", "Rpl_semi_sync_slave_status",
      "Rpl_status", "Rsa_public_key", "server_audit_active", "server_audit_last_error", "Server_idle_trigger",
      "Slave_heartbeat_period", "Slave_last_heartbeat", "Slave_received_heartbeats", "Slave_retried_transactions",
      "Slave_running", "Ssl_cipher", "Ssl_cipher_list", "Ssl_ctx_verify_depth", "Ssl_ctx_verify_mode",
      "Ssl_default_timeout", "Ssl_server_not_after", "Ssl_server_not_before", "Ssl_session_cache_mode",
      "Ssl_session_cache_size", "Ssl_verify_depth", "Ssl_verify_mode", "Ssl_version", "Tc_log_page_size",
      "Tokudb_CHECKPOINT_LAST_BEGAN", "Tokudb_CHECKPOINT_LAST_COMPLETE_BEGAN",
      "Tokudb_CHECKPOINT_LAST_COMPLETE_ENDED", "Tokudb_MEMORY_MALLOCATOR_VERSION", "Uptime_since_flush_status",
      "validate_password.dictionary_file_last_parsed", "wsrep_cluster_capabilities", "wsrep_cluster_state_uuid",
      "wsrep_cluster_status", "wsrep_connected", "wsrep_incoming_addresses", "wsrep_local_state_comment",
      "wsrep_local_state_uuid", "wsrep_provider_capabilities", "wsrep_provider_name", "wsrep_provider_vendor",
      "wsrep_provider_version", "wsrep_ready"};
  return *s;
}

// Keyed by the finished metric name, with prefix and in lower case, unlike the skip list. It is
// only read once built, so look-ups need no lock.
const NameSet& gaugeOverrides() {
  static const auto* s = [] {
    auto* out = new NameSet;
    for (const char* n :
         {"delayed_insert_threads", "innodb_available_undo_logs", "innodb_buffer_pool_pages_data",
          "innodb_buffer_pool_pages_dirty", "innodb_buffer_pool_pages_free", "innodb_buffer_pool_pages_latched",
          "innodb_buffer_pool_pages_misc", "innodb_buffer_pool_pages_total", "innodb_checkpoint_age",
          "innodb_checkpoint_max_age", "innodb_checkpoint_target_age", "innodb_data_pending_fsyncs",
          "innodb_data_pending_reads", "innodb_data_pending_writes", "innodb_history_list_length",
          "innodb_lsn_current", "innodb_lsn_flushed", "innodb_lsn_last_checkpoint", "innodb_mem_adaptive_hash",
          "innodb_mem_dictionary", "innodb_mem_total", "innodb_num_open_files", "innodb_os_log_pending_fsyncs",
          "innodb_os_log_pending_writes", "innodb_page_size", "innodb_row_lock_current_waits",
          "innodb_row_lock_time_avg", "innodb_row_lock_time_max", "key_blocks_not_flushed", "key_blocks_unused",
          "key_blocks_used", "max_used_connections", "ndb_config_from_host", "ndb_config_from_port",
          "ndb_number_of_data_nodes", "not_flushed_delayed_rows", "open_files", "open_streams",
          "open_table_definitions", "open_tables", "prepared_stmt_count", "qcache_free_blocks",
          "qcache_free_memory", "qcache_queries_in_cache", "qcache_total_blocks", "rpl_semi_sync_master_clients",
          "rpl_semi_sync_master_net_avg_wait_time", "rpl_semi_sync_master_tx_avg_wait_time",
          "rpl_semi_sync_master_wait_sessions", "slave_open_temp_tables", "ssl_used_session_cache_entries",
          "tc_log_max_pages_used", "tc_log_page_size", "threads_cached", "threads_connected", "threads_running",
          "uptime", "wsrep_local_recv_queue", "wsrep_local_send_queue", "wsrep_cluster_size",
          "wsrep_cert_deps_distance", "wsrep_apply_window", "wsrep_commit_window"}) {
      out->insert(std::string("mysql.status.") + n);
    }
    return out;
  }();
  return *s;
}

// The mutex guards both other fields. The generation starts at 1 and that of a new
// statusMetricNames at 0, so a fresh cache never counts as current.
struct skipList {
  std::mutex mu;
  NameSet names = initialSkipList();
  // Changes whenever the names do, so that what was looked up stays valid
  // until then.
  uint64_t generation = 1;
};

skipList& skipped() {
  static auto* s = new skipList;
  return *s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: for a short text the subtraction would wrap and substr would
  // throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool statusSkipped(const std::string& name) {
  skipList& s = skipped();
  std::lock_guard<std::mutex> l(s.mu);
  return s.names.count(name) > 0;
}

// Expects the full lower-case name: "mysql.status.uptime" is a gauge, a bare "Uptime" would come
// out as derive.
uint8_t statusMetricType(const std::string& metric) {
  return gaugeOverrides().count(metric) ? core::telemetry::kTypeGauge : core::telemetry::kTypeDerive;
}

void ResetStatusSkipListForTest() {
  skipList& s = skipped();
  std::lock_guard<std::mutex> l(s.mu);
  s.names = initialSkipList();
  // Counted up and not set back to 1, so that caches filled before the reset are seen as outdated.
  ++s.generation;
}

// Assumes at first that the rows repeat the previous order and overwrites values where they are;
// at the first difference it changes over to moving single nodes by name. Both ways must leave one
// iterator per entry in `came`. Afterwards `recycle` is no longer a usable reading, and the caller
// has to fill it anew.
base::Result<VarMap> readStatusRows(util::ResultSet& rows, VarMap* recycle, statusRowOrder* order) {
  VarMap reading;
  // This reading's entries in the order of their rows.
  statusRowOrder came;
  // While the rows come in the order of the previous reading's, one by one,
  // each entry takes its new value where it is.
  VarMap rest;
  // Equal sizes are the check that `order` still describes `recycle`; an entry added to the map
  // alone turns the fast path off.
  bool inPlace = recycle != nullptr && order != nullptr && !order->empty() && order->size() == recycle->size();
  // Swapping maps keeps iterators valid, so those in `order` now point into `reading`.
  if (inPlace) reading.swap(*recycle);
  size_t matched = 0;
  base::Error err = util::ExpectColumns(rows, 2);
  std::string name;
  while (!err && rows.Next()) {
    err = util::ScanText(rows, 0, &name);
    if (err) break;
    std::string value = util::NullableText(rows, 1).value_or("NULL");
    if (inPlace) {
      // After Z, A, C the rows Z, A, C only replace three values. The bound comes first because
      // there may be more rows than before, which also counts as out of step.
      if (matched < order->size() && (*order)[matched]->first == name) {
        (*order)[matched]->second = std::move(value);
        came.push_back((*order)[matched++]);
        continue;
      }
      // Out of step: the entries not yet reached become the ones to recycle.
      inPlace = false;
      // Matched entries stay in `reading`. If A matched and D then comes instead of B, B and C
      // move to `rest`, where later rows find them by name.
      for (size_t i = matched; i < order->size(); ++i) rest.insert(reading.extract((*order)[i]));
      recycle = &rest;
    }
    // The rows come mostly sorted by name, so the end is mostly the right
    // place, and the name is mostly the first one left to recycle.
    const bool last = reading.empty() || std::prev(reading.end())->first < name;
    auto old = recycle == nullptr              ? VarMap::iterator()
               : !recycle->empty() && recycle->begin()->first == name ? recycle->begin()
                                                                      : recycle->find(name);
    if (recycle == nullptr || old == recycle->end()) {
      // `last` is a strict comparison, so a repeated name is not appended but takes the other
      // branch: A=1 and then A=9 leaves one entry with 9, and `came` gets no second iterator for
      // it.
      if (last) {
        came.push_back(reading.emplace_hint(reading.end(), name, std::move(value)));
      } else if (auto [at, inserted] = reading.insert_or_assign(name, std::move(value)); inserted) {
        came.push_back(at);
      }
      continue;
    }
    // Moving the node keeps the name's string and the map's allocation; only the value is
    // replaced.
    VarMap::node_type node = recycle->extract(old);
    node.mapped() = std::move(value);
    if (last) {
      came.push_back(reading.insert(reading.end(), std::move(node)));
    } else {
      auto put = reading.insert(std::move(node));
      if (put.inserted) {
        came.push_back(put.position);
      } else {
        put.position->second = std::move(put.node.mapped());
      }
    }
  }
  // Names of the previous reading that did not come again.
  if (inPlace) {
    // Has work to do only if the rows ended early: Z, A after Z, A, C leaves `matched` at 2 and
    // erases C.
    for (size_t i = matched; i < order->size(); ++i) reading.erase((*order)[i]);
  }
  // The loop also ends when fetching fails, and a cut-off result must not pass for a complete one.
  if (!err) err = rows.Err();
  rows.Close();
  // Cleared before the error return, because its iterators may point into `reading`, which is
  // destroyed there.
  if (order) order->clear();
  if (err) return err;
  if (order) *order = std::move(came);
  return reading;
}

// Two Yes are tested first, then a No on either side, so "No" with "Connecting" is OFF. Other
// pairs are shown as they came, for example (IO:"Connecting" SQL:"Yes").
std::string synthesizeSlaveRunning(VariableChecker* replica) {
  std::optional<std::string> io = replica ? replica->GetVariable("Slave_IO_Running") : std::nullopt;
  if (!io) return "(?)";
  // `io` has a value only when `replica` is not null, so the pointer can be used from here on.
  std::optional<std::string> sql = replica->GetVariable("Slave_SQL_Running");
  if (!sql) return base::Sprintf("(IO:%q)", *io);
  if (*io == "Yes" && *sql == "Yes") return "ON";
  if (*io == "No" || *sql == "No") return "OFF";
  return base::Sprintf("(IO:%q SQL:%q)", *io, *sql);
}

// Walks the reading and the cached entries side by side. The map is in name order, so as long as
// the names stay the same, entry i describes the i-th name and needs no look-up. The lock is held
// for the whole pass, since the skip list is both read and extended on the way.
void addStatusMetrics(const VarMap& reading, Sample& sample, statusMetricNames* names) {
  static constexpr std::string_view kPrefix = "mysql.status.";
  skipList& s = skipped();
  std::lock_guard<std::mutex> l(s.mu);
  statusMetricNames scratch;
  statusMetricNames& known = names ? *names : scratch;
  // Skip flags of an older list may be wrong now.
  if (known.generation != s.generation) known.entries.clear();
  sample.Points.reserve(sample.Points.size() + reading.size());
  size_t i = 0;
  for (const auto& [name, value] : reading) {
    if (i == known.entries.size()) known.entries.emplace_back();
    statusMetricNames::entry& e = known.entries[i++];
    // A name that appears or vanishes shifts those after it, and their entries are then rewritten
    // one by one. The empty metric marks a new entry, which would otherwise match an empty name.
    if (e.name != name || e.metric.empty()) {
      e.name = name;
      e.metric.clear();
      e.metric.reserve(kPrefix.size() + name.size());
      e.metric.append(kPrefix);
      // Lowers ASCII letters only, whatever the locale: Innodb_lsn_current becomes
      // mysql.status.innodb_lsn_current.
      for (char c : name) e.metric += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      // Goes by the finished metric name, the skip list on the next line by the raw one.
      e.type = statusMetricType(e.metric);
      e.skipped = s.names.count(name) > 0;
    }
    if (e.skipped) continue;
    auto v = base::ParseFloat(value);
    if (!v.ok()) {
      log::Printf("SHOW STATUS non-number [%s]=[%s]", name, value);
      // From here on the name is skipped for every checker in the process; the new generation
      // makes their caches drop flags worked out earlier.
      s.names.insert(name);
      ++s.generation;
      e.skipped = true;
      continue;
    }
    sample.Add(e.metric, *v, e.type);
  }
  // The entries are up to date with the list as it is now: a name this
  // reading added is the entry's own.
  known.generation = s.generation;
}

MySQLStatus::MySQLStatus(std::shared_ptr<util::Db> db, EventsQueue* events) : checkerBase(std::move(db), events, 1) {}

// Must run with mu_ held, as in Update: spare_, order_ and synthesized_ have no other protection.
base::Result<VarMap> MySQLStatus::read(Sample*) {
  synthesized_ = false;
  auto rows = util::TimedQuery(*db_, kStatusStatement);
  if (!rows.ok()) return rows.error();
  base::Result<VarMap> reading = readStatusRows(**rows, &spare_, &order_);
  if (!reading.ok()) return reading;
  // order_ is already filled at this point, so a made entry leaves the map one larger than order_.
  // synthesized_ tells Update to take it out again.
  if (!reading->count("Slave_running")) {
    std::shared_ptr<VariableChecker> replica = SlaveChecker();
    (*reading)["Slave_running"] = synthesizeSlaveRunning(replica.get());
    synthesized_ = true;
  }
  return reading;
}

CheckerUpdate MySQLStatus::Update(Ts ts, Sample* sample, bool) {
  base::Error failed;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set before the reading, so that a failed attempt counts as a try as well.
    vm_.lastTry = ts;
    base::Result<VarMap> reading = read(sample);
    if (reading.ok()) {
      if (sample) addStatusMetrics(*reading, *sample, &names_);
      // The store gets the whole map, a made Slave_running included, before that entry is removed
      // for the spare.
      CheckerUpdate done{vm_.Update(ts, *reading), {}, true};
      // The spare holds the entries of the rows only, in step with their
      // order; swapped, so that the order's iterators stay valid.
      if (synthesized_) reading->erase("Slave_running");
      spare_.swap(*reading);
      return done;
    }
    failed = reading.error();
  }
  // The event waits for room on the queue without holding the lock, so
  // readers of the store are not held up by a slow event sender.
  const std::string& text = failed.text();
  // Compares the end of the text only, so "connection refused by policy, retrying" raises no
  // event.
  if (events_ && (endsWith(text, "connection refused") || endsWith(text, "no such host"))) {
    api_client::Event e;
    e.Start = ts;
    e.UUID = core::uuid::Rand();
    e.Host = dbagent::hostId;
    e.Type = "Database Connection Error";
    e.Level = "warn";
    e.Message = text;
    events_->Send(std::move(e));
  }
  return CheckerUpdate{{}, failed, false};
}

}  // namespace zq::agents::zq_mysql_metrics
