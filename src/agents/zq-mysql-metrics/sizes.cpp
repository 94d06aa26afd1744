/*
 * Collects table and schema sizes in a tick-driven loop and turns each full pass into one sample.
 * The table list is cut into batches, each batch builds its own SQL, and its rows are accepted as
 * a whole before they are added to two running maps, one keyed by table name and one by schema. At
 * the end of a pass the maps become the sample and are emptied, and the table list is read again
 * to size the next pass. launchSizeMetrics checks the server first and then starts getSizeMetrics,
 * which drives the other helpers.
 */
#include "agents/zq-mysql-metrics/sizes.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "agents/action/action.h"
#include "agents/dbagent/dbagent.h"
#include "agents/globals/globals.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/topn.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/row.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "agents/zq-mysql-metrics/tables.h"
#include "base/task.h"
#include "base/text.h"
#include "core/ts/ts.h"
#include "ewma/ewma.h"
#include "log/log.h"
#include "platform/mysql/errors.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using core::telemetry::kTypeGauge;
namespace mysql = platform::mysql;

const char* const kBuiltInBlacklist[] = {
    "common_schema", "information_schema", "lost+found", "mysql",   "performance_schema", "percona",
    "percona_schema", "processlist",       "sakila",     "sys",     "kavrimot",
};

constexpr char kSizeColumns[] =
    "SELECT table_schema, table_name, data_length, index_length, data_free, table_rows FROM information_schema.TABLES";
constexpr double kMaxSize = 9.223372036854776e18;  // 2^63

// One row of a batch.
struct extSizeData {
  // Kept beside the sizes because each row feeds two maps, and sizeData names only the table.
  std::string schema;
  sizeData sd;
};

// A negative value or one above 2^63 counts as 0 instead of failing its batch; 2^63 itself is
// kept.
double inRange(double v) { return v < 0 || v > kMaxSize ? 0 : v; }

// The names of a text column, NULL and empty ones skipped.
base::Result<std::vector<std::string>> readNames(util::Db& db, const std::string& sql, const mysql::Args& args) {
  auto rows = db.Query(metricagent::Marker() + sql, args);
  if (!rows.ok()) return rows.error();
  util::ResultSet& r = **rows;
  std::vector<std::string> out;
  while (r.Next()) {
    std::optional<std::string> name = util::NullableText(r, 0);
    if (name && !name->empty()) out.push_back(std::move(*name));
  }
  // Next also ends the loop when a fetch fails, so the error is checked before the names are used:
  // a list cut short is never returned as complete.
  base::Error err = r.Err();
  r.Close();
  if (err) return err;
  return out;
}

// The rows of one batch, or the error that fails it.
base::Result<std::vector<extSizeData>> readBatch(util::ResultSet& r, const tableBatch& batch) {
  std::vector<extSizeData> out;
  // Checked before any row is read, because the code below uses the fixed column positions 0 to 5.
  base::Error err = util::ExpectColumns(r, 6);
  if (err) {
    log::Warnf("getSizeMetrics query for %s failed: %v", batch.String(), err.text());
    return err;
  }
  while (r.Next()) {
    std::optional<std::string> schema = util::NullableText(r, 0), table = util::NullableText(r, 1);
    bool null = !schema || !table;
    // One NULL among the six columns drops the row but not the batch. The one-table tablespace
    // statement depends on this: SUM without GROUP BY gives one row even when no tablespace
    // matches, with NULL as the sum.
    for (size_t i = 2; i < 6; ++i) null = null || r.IsNull(i);
    if (null) {
      log::Debugf("getSizeMetrics no size available for tables %s: %q/%q", batch.String(), schema.value_or(""),
                  table.value_or(""));
      continue;
    }
    double v[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4 && !err; ++i) err = util::ScanFloat(r, i + 2, &v[i]);
    if (err) {
      log::Warnf("getSizeMetrics query for %s failed: %v", batch.String(), err.text());
      return err;
    }
    // The one-table statement compares without regard to case: only the
    // table itself counts.
    if (batch.oneTable() && !batch.useTablespaces) {
      // The tablespace form needs no such check, since it returns the bound schema and table names
      // themselves.
      const std::string& want = batch.last.empty() ? batch.first : batch.last;
      if (*table != want || *schema != batch.schema) continue;
    }
    out.push_back({*schema, {*table, inRange(v[0]), inRange(v[1]), inRange(v[2]), inRange(v[3])}});
  }
  // Rows already read are dropped with the error. The caller repeats the whole batch, so keeping
  // them would count them twice.
  if (base::Error after = r.Err()) {
    log::Warnln("getSizeMetrics short fetch:", after.text());
    return after;
  }
  return out;
}

api_client::Event tooManyErrors(Ts t) {
  api_client::Event e = agentEvent("Size Metrics Aborted", "warn", "Too many errors. Disabling database size metrics");
  e.Start = t;
  return e;
}

// Sends `latest` again with the tick's time, then reports `ok`; before the
// first pass only a failure is reported.
void resend(SamplesQueue& samples, std::optional<core::telemetry::Sample>& latest, Ts t, checkin::State& state,
            bool ok) {
  if (latest) {
    latest->Timestamp = t;
    samples.Send(*latest);
  }
  if (latest || !ok) state.CondOk(ok);
}

}  // namespace

std::string tableCountList::String() const { return base::Sprintf("%s count=%d", schema, tables.size()); }

std::string tableBatch::String() const { return base::Sprintf("%s[%q..%q:%d]", schema, first, last, tblCount); }

std::pair<std::string, mysql::Args> tableBatch::sql() const {
  // A single table's name is in `last` when the batch size is 1, and in `first` when it is the
  // remainder of a division: seven tables in batches of three leave the seventh as `first` with no
  // `last`.
  const std::string one = last.empty() ? first : last;
  if (useTablespaces) {
    if (oneTable()) {
      return {"SELECT ?, ?, SUM(ALLOCATED_SIZE), 0, 0, 0 FROM information_schema.INNODB_SYS_TABLESPACES WHERE NAME=?",
              {schema, one, schema + "/" + one}};
    }
    // SUBSTR counts from 1 and the name follows the schema and a slash: for "shop/orders" the
    // table starts at 4 + 2 = 6.
    const int64_t pos = static_cast<int64_t>(schema.size()) + 2;
    std::string s =
        "SELECT ?, SUBSTR(NAME,?) AS tblname, SUM(ALLOCATED_SIZE), 0, 0, 0 FROM "
        "information_schema.INNODB_SYS_TABLESPACES WHERE NAME LIKE ?";
    // The arguments follow the order of the question marks, so each condition appended below must
    // append its own values in the same step.
    mysql::Args args{schema, pos, schema + "/%"};
    if (!first.empty()) {
      s += " AND BINARY SUBSTR(NAME,?)>=?";
      args.insert(args.end(), {pos, first});
    }
    if (!last.empty()) {
      s += " AND BINARY SUBSTR(NAME,?)<=?";
      args.insert(args.end(), {pos, last});
    }
    // ORDER BY NULL spares the sort that older MySQL servers add to GROUP BY; the rows are summed
    // into maps, so their order does not matter.
    return {s + " GROUP BY tblname ORDER BY NULL", args};
  }
  if (oneTable()) {
    return {std::string(kSizeColumns) + " WHERE table_name=? AND table_schema=? AND table_type='BASE TABLE'",
            {one, schema}};
  }
  // Only the bounds limit the result, not tblCount: a table created inside the range after the
  // list was read is measured too.
  std::string s = std::string(kSizeColumns) + " WHERE table_schema=? AND table_type='BASE TABLE'";
  mysql::Args args{schema};
  if (!first.empty()) {
    s += " AND BINARY table_name>=?";
    args.push_back(first);
  }
  if (!last.empty()) {
    s += " AND BINARY table_name<=?";
    args.push_back(last);
  }
  return {s, args};
}

base::Error sizeMetricsAvailable(util::Db& db, bool skipCount) {
  auto rows = db.Query(metricagent::Marker() + "SELECT @@innodb_stats_on_metadata");
  std::string value;
  base::Error err = rows.error();
  if (!err) {
    util::ResultSet& r = **rows;
    if (r.Next()) {
      err = util::ExpectColumns(r, 1);
      if (!err) err = util::ScanText(r, 0, &value);
    } else {
      // An empty result is an error as well, so a server that does not answer the question never
      // passes the check.
      err = r.Err() ? r.Err() : base::Error(std::string(mysql::kNoRowsText));
    }
    r.Close();
  }
  if (err) return base::Error("can't access innodb_stats_on_metadata: " + err.text());
  if (base::ToLower(value) == "on" || value == "1") {
    return base::Error("innodb_stats_on_metadata is ON, and that makes I_S.TABLES access very expensive");
  }
  // The count must come after the check above, because counting reads I_S.TABLES itself, the very
  // access that the setting makes expensive.
  if (skipCount) return base::Error();
  auto count = util::QueryNullableInt(db, metricagent::Marker() + "SELECT COUNT(*) FROM information_schema.TABLES");
  if (!count.ok()) return base::Error("can't access I_S.TABLES: " + count.error().text());
  const int64_t n = count.value().value_or(0);
  // Exactly kMaxSizeTables still passes. The count covers the whole server, including views and
  // the schemas that the collector leaves out.
  if (n > kMaxSizeTables) return base::Error(base::Sprintf("too many tables %d > %d", n, kMaxSizeTables));
  return base::Error();
}

std::vector<std::string> parseBlacklistedSchemas(std::string_view option) {
  std::set<std::string> names(std::begin(kBuiltInBlacklist), std::end(kBuiltInBlacklist));
  size_t start = 0;
  // The bound is inclusive so that an empty last piece ends the loop normally: for "a, B," the
  // pieces are "a", "b" and an empty one at position 5, which is skipped, and start becomes 6.
  while (start <= option.size()) {
    size_t comma = option.find(',', start);
    if (comma == std::string_view::npos) comma = option.size();
    std::string piece = base::ToLower(base::TrimSpace(option.substr(start, comma - start)));
    if (!piece.empty()) names.insert(std::move(piece));
    start = comma + 1;
  }
  return {names.begin(), names.end()};
}

// `n` must be above 0, since MySQL rejects an empty IN list; the built-in names guarantee that for
// lists from parseBlacklistedSchemas. Three names give "?,?,?".
std::string schemaListStatement(size_t n) {
  std::string marks;
  for (size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
  return "\n\t\t\tSELECT\n\t\t\t\tschema_name\n\t\t\tFROM\n\t\t\t\tinformation_schema.SCHEMATA\n\t\t\tWHERE\n\t\t\t\t"
         "schema_name NOT IN (" +
         marks + ")";
}

base::Result<std::vector<std::string>> getSchemaList(util::Db& db, const std::vector<std::string>& blacklist) {
  return readNames(db, schemaListStatement(blacklist.size()), mysql::Args(blacklist.begin(), blacklist.end()));
}

base::Result<tableCountList> getSchemaTableList(util::Db& db, const std::string& schema) {
  auto names = readNames(db, "SELECT table_name FROM information_schema.TABLES WHERE table_schema=?", {schema});
  if (!names.ok()) return names.error();
  // The batch bounds are taken from this order, so it must be the byte order that the BINARY
  // comparisons use, not the server's collation. The list has no table_type filter: views take up
  // places in batches although the TABLES statements return base tables only.
  std::sort(names->begin(), names->end());
  return tableCountList{schema, std::move(*names)};
}

// The schema list is read at once, without waiting for a tick. One failing schema fails the whole
// list. Schemas without tables still use up a tick, and if none has tables the result is a success
// with total 0, which callers must check for.
base::Result<tableList> getTableList(util::Db& db, const std::vector<std::string>& blacklist, TickChannel& ticks) {
  auto schemas = getSchemaList(db, blacklist);
  if (!schemas.ok()) return schemas.error();
  if (schemas->empty()) return base::Error("no schemas found, cannot generate table size metrics");
  tableList out;
  for (const std::string& schema : *schemas) {
    if (!ticks.Receive()) return base::Error("aborting getTableList due to closed ticker");
    auto list = getSchemaTableList(db, schema);
    if (!list.ok()) return list.error();
    if (list->tables.empty()) continue;
    out.total += static_cast<int64_t>(list->tables.size());
    out.lists.push_back(std::move(*list));
  }
  return out;
}

std::vector<tableBatch> getTableBatches(const std::vector<tableCountList>& lists, int64_t size, bool useTablespaces) {
  std::vector<tableBatch> out;
  if (size < 0) return out;
  if (size == 0) size = 1;
  for (const tableCountList& l : lists) {
    const auto& t = l.tables;
    const int64_t n = static_cast<int64_t>(t.size());
    if (n == 0) continue;
    if (size == 1) {
      // The name goes into `last` with a count of 1, which is what makes oneTable() choose the
      // exact-match statement.
      for (const std::string& name : t) out.push_back({l.schema, "", name, 1, useTablespaces});
      continue;
    }
    if (n <= size) {
      // Without bounds the whole schema is read in one statement, even when it holds a single
      // table.
      out.push_back({l.schema, "", "", n, useTablespaces});
      continue;
    }
    // Seven tables a to g with size 3 give q = 2 and r = 1: up to c, d to f, and from g on. The
    // first range has no lower bound and the remainder no upper one, so new names at those ends
    // are still covered.
    const int64_t q = n / size, r = n % size;
    for (int64_t k = 0; k < q; ++k) {
      out.push_back({l.schema, k == 0 ? "" : t[k * size], t[k * size + size - 1], size, useTablespaces});
    }
    if (r > 0) out.push_back({l.schema, t[q * size], "", r, useTablespaces});
  }
  return out;
}

int64_t rebatchSize(int64_t total, int64_t maxSubbatch, base::Duration target) {
  if (maxSubbatch <= 1) return 1;
  const int64_t seconds = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(target).count());
  // One batch runs per tick, so with a tick each second 1200 tables and a target of 300 s need
  // 1200 / 300 = 4 tables per batch. With 100 tables the division gives 0, which becomes 1.
  const int64_t size = std::min(maxSubbatch, total / seconds);
  return size < 1 ? 1 : size;
}

void aggregateSizeData(sizeMap& m, const std::string& key, double data, double index, double free, double rows) {
  auto [it, fresh] = m.try_emplace(key, sizeData{key, data, index, free, rows});
  // A new entry already holds the values, so adding them again would double them.
  if (fresh) return;
  it->second.data += data;
  it->second.index += index;
  it->second.free += free;
  it->second.rows += rows;
}

std::vector<sizeData> getTop(const sizeMap& m, int64_t limit) {
  std::map<std::string, metricagent::SizesFloat> vectors;
  // The positions are data, index, free and rows, and the result is read back below in the same
  // order.
  for (const auto& [key, sd] : m) vectors[key] = {sd.data, sd.index, sd.free, sd.rows};
  auto top = metricagent::GetArrayTopFloat(
      vectors, [](const std::string& s) { return core::telemetry::ScrubMetricNameComponent(s); }, limit);
  std::vector<sizeData> out;
  for (const auto& [name, v] : top) out.push_back({name, v[0], v[1], v[2], v[3]});
  return out;
}

core::telemetry::Sample makeSample(const std::vector<sizeData>& tables, const std::vector<sizeData>& schemas, Ts t) {
  core::telemetry::Sample s{dbagent::hostId, t, {}};
  auto add = [&s](const std::string& prefix, const sizeData& sd) {
    s.Add({prefix + ".data_length", sd.data, kTypeGauge});
    s.Add({prefix + ".index_length", sd.index, kTypeGauge});
    // Free space is not part of the total: data 30 and index 12 give 42. In tablespace mode the
    // index size is 0, so the total equals the data size.
    s.Add({prefix + ".total_length", sd.data + sd.index, kTypeGauge});
    s.Add({prefix + ".data_free", sd.free, kTypeGauge});
    s.Add({prefix + ".row_count", sd.rows, kTypeGauge});
  };
  for (const sizeData& sd : tables) add("host.tables." + sd.name, sd);
  for (const sizeData& sd : schemas) add("host.dbs." + sd.name, sd);
  return s;
}

void getSizeMetrics(SamplesQueue& samples, TickChannel& ticks, util::Db& db, checkin::State& state,
                    const std::string& mode, tags::TagQueue* tags, EventsQueue& events, int64_t maxSchemaTags) {
  const std::vector<std::string> blacklist = parseBlacklistedSchemas(schemaBlacklist);
  const bool autoMode = mode == "auto";
  const bool useTablespaces = mode == "innodb_sys_tablespaces";

  auto list = getTableList(db, blacklist, ticks);
  if (!list.ok()) {
    // Giving up counts as healthy in mode "auto" and as a failure in the other modes; the later
    // exits on errors or slow batches do the same.
    state.CondOk(autoMode);
    log::Warnln("getSizeMetrics table list failed:", list.error().text());
    return;
  }
  const int64_t maxBatch = std::max<int64_t>(1, maxSubbatchSize);
  std::vector<tableBatch> batches = getTableBatches(list->lists, maxBatch, useTablespaces);
  // batches[j] below relies on the list never being empty.
  if (batches.empty()) {
    state.CondOk(autoMode);
    log::Warnln("getSizeMetrics table batches failed");
    return;
  }
  log::Println("getSizeMetrics will use", batches.size(), "batches for", list->total, "tables with maxSubbatchSize",
               maxBatch);

  // Declared outside the loop because every batch's timer updates the same average, so a single
  // slow batch is weighed against the earlier ones.
  ewma::SimpleEWMA average;
  action::TimerOptions options;
  options.MaxExpected = timeAbort;
  options.EvtTypeDone = "Size Metrics Aborted";
  options.MsgDone = [](base::Duration d) {
    return base::Sprintf("Poll time exceeded, lasting %v. Disabling table size metrics", d);
  };
  int64_t failures = 0;
  size_t j = 0;
  sizeMap tablesMap, schemasMap;
  std::optional<core::telemetry::Sample> latest;

  while (std::optional<base::WallTime> at = ticks.Receive()) {
    const Ts t = core::ts::FromTime(*at);
    // Checked on the next tick: with a limit of 3, the third failure in a row is still handled as
    // usual, and the tick after it sends the event and ends the collector.
    if (failures >= errorLimit) {
      state.CondOk(autoMode);
      log::Warnln("getSizeMetrics: too many errors; exiting");
      events.Send(tooManyErrors(t));
      return;
    }
    const tableBatch& batch = batches[j];
    auto [sql, args] = batch.sql();
    action::Timer timer =
        action::NewEWMATimer(globals::ApiClient(), dbagent::hostId, "Delay reading table size", &options, &average);
    auto rows = db.Query(metricagent::Marker() + sql, args);
    // Stopped before the rows are read, so the average covers the query call alone. Exceeded is
    // asked before the query's own result is looked at, so slow queries that fail can end the
    // collector too.
    timer.Done();
    if (timer.Exceeded()) {
      state.CondOk(autoMode);
      if (rows.ok()) (*rows)->Close();
      return;
    }
    if (!rows.ok()) {
      state.Error("");
      log::Warnf("getSizeMetrics batchQuery %s failed: %v", batch.String(), rows.error().text());
      // j does not move on a failure, so the next tick tries the same batch again.
      ++failures;
      continue;
    }
    auto read = readBatch(**rows, batch);
    (*rows)->Close();
    if (!read.ok()) {
      ++failures;
      resend(samples, latest, t, state, false);
      continue;
    }
    // Reached only when the batch was read completely, which makes a retry harmless to the sums.
    // Tables of the same name in different schemas share a key in tablesMap: sizes 10 and 5 become
    // one entry of 15.
    for (const extSizeData& row : *read) {
      const sizeData& sd = row.sd;
      aggregateSizeData(tablesMap, metricagent::ObjectNameToMetricComponent(sd.name), sd.data, sd.index, sd.free,
                        sd.rows);
      aggregateSizeData(schemasMap, metricagent::ObjectNameToMetricComponent(row.schema), sd.data, sd.index,
                        sd.free, sd.rows);
    }
    if (++j < batches.size()) {
      failures = 0;
      resend(samples, latest, t, state, true);
      continue;
    }

    // The end of a pass.
    if (tags && !schemasMap.empty() && static_cast<int64_t>(schemasMap.size()) <= maxSchemaTags) {
      // Each schema becomes a tag key with an empty value. When there are more schemas than the
      // limit, no tags are sent at all, rather than a part of them.
      api_client::TagsPayload payload;
      payload.Additions.emplace();
      payload.Removals.emplace();
      for (const auto& [key, sd] : schemasMap) payload.Additions->push_back({key, ""});
      tags->Send(std::move(payload));
    }
    latest = makeSample(getTop(tablesMap, metricagent::topTableLimit), getTop(schemasMap, metricagent::topSchemaLimit),
                        t);
    // Must follow makeSample, which reads the maps; without it the next pass would add to this
    // one's sums.
    tablesMap.clear();
    schemasMap.clear();
    resend(samples, latest, t, state, true);

    // A fresh table list, on a task of its own, fed one tick at a time.
    TickChannel forward(1);
    base::Signal done;
    base::Result<tableList> fresh = base::Error("not read");
    // The task holds this block's locals by reference, so both ways out of the loop below join it
    // before they go out of scope. The collector itself runs no query meanwhile, so it does not
    // use `db` at the same time as the task.
    base::Task lister = base::Spawn("getTableList", [&] {
      fresh = getTableList(db, blacklist, forward);
      done.Fire();
    });
    for (;;) {
      base::Select sel;
      std::optional<base::WallTime> tick;
      const int finished = sel.AddSignal(done);
      sel.AddReceive(ticks, &tick);
      if (sel.Wait() == finished) break;
      if (!tick) {
        // The lister may be waiting for a tick; closing its queue makes getTableList return, and
        // without that the join could hang.
        forward.Close();
        lister.Join();
        return;
      }
      // A tick is dropped if the lister has not yet taken the one before it, for example during a
      // slow query.
      forward.TrySend(*tick);
      resend(samples, latest, core::ts::FromTime(*tick), state, true);
    }
    forward.Close();
    lister.Join();
    base::Error err = fresh.error();
    // An empty list is treated as a failure so that `batches` keeps its old, non-empty content.
    if (!err && fresh->total == 0) err = base::Error("no tables found");
    if (err) {
      log::Warnln("getSizeMetrics rebatch failed:", err.text());
      state.Error("");
      // The next pass runs over the old batches and starts with this failure counted; a successful
      // batch before its last one resets the count.
      failures = 1;
    } else {
      batches = getTableBatches(fresh->lists, rebatchSize(fresh->total, maxSubbatchSize, tgtSizeMetricsInterval),
                                useTablespaces);
      failures = 0;
    }
    j = 0;
  }
}

void launchSizeMetrics(core::polytick::Ticker& global, std::shared_ptr<util::Db> db, tags::Syncer* syncer) {
  if (enableTableSizes.Is("false")) return;
  const bool autoMode = enableTableSizes.Is("auto");
  // The table count is checked in mode "auto" only; a mode chosen explicitly runs however many
  // tables there are.
  if (base::Error err = sizeMetricsAvailable(*db, !autoMode)) {
    if (autoMode) {
      log::Println("size metrics disabled:", err.text());
    } else {
      log::Warnln("size metrics disabled:", err.text());
    }
    return;
  }
  std::shared_ptr<tags::TagQueue> tagQueue;
  if (maxSchemaTags > 0 && syncer) tagQueue = syncer->AddSource("getSizeMetrics");
  // The tag queue closes when the collector has stopped, not after a crash:
  // the run that follows it sends on the same queue.
  goWithState(global, "getSizeMetrics", [db, tagQueue](TickChannel& ticks, checkin::State& state) {
    // The captured shared pointers keep the connection and the tag queue alive for as long as the
    // task can be restarted.
    getSizeMetrics(samplesQueue(), ticks, *db, state, enableTableSizes.String(), tagQueue.get(), eventsQueue(),
                   maxSchemaTags);
    if (tagQueue) tagQueue->Close();
  });
}

}  // namespace zq::agents::zq_mysql_metrics
