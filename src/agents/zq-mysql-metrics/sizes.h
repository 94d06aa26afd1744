// Table and schema sizes from information_schema.TABLES (or, in mode
// "innodb_sys_tablespaces", the tablespaces' allocated sizes): the table list
// is read one schema per tick, then one batch of at most `max-subbatch-size`
// tables per tick, so that a pass over every table takes about
// `tgt-size-metrics-interval`. Each pass ends in one sample of the largest
// tables and schemas ("host.tables.<t>.*", "host.dbs.<s>.*", the rest as
// "other"), sent again on every tick with that tick's time.
//
//   if (auto err = sizeMetricsAvailable(db, !enableTableSizes.Is("auto"))) ...
//   getSizeMetrics(samples, ticks, db, state, enableTableSizes.String(), tags, events, maxSchemaTags);
//
// The collector stops for good after `error-limit` failed batches in a row
// or when the moving average of batch times exceeds `time-abort`. Between
// passes a second task rebuilds the table list; it gets ticks only through a
// forwarding queue filled without waiting, so the collector never blocks on
// it.
//
// Names compared by the server: information_schema compares names without
// regard to case, so ranges of tables compare bytes (BINARY) to match the
// byte-sorted list the batches come from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/tags/tags.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "core/polytick/ticker.h"
#include "platform/mysql/rows.h"

namespace zq::agents::zq_mysql_metrics {

// Above this many tables mode "auto" does not run.
inline constexpr int64_t kMaxSizeTables = 50000;

// One schema's tables, sorted by bytes.
struct tableCountList {
  std::string schema;
  std::vector<std::string> tables;
  // "<schema> count=<n>"
  std::string String() const;
};

// A range of one schema's tables; an empty bound is no bound.
struct tableBatch {
  std::string schema;
  std::string first;
  std::string last;
  int64_t tblCount = 0;
  bool useTablespaces = false;

  // The statement (without the marker) and its bound parameters.
  std::pair<std::string, platform::mysql::Args> sql() const;
  // Whether the one-table form is used.
  bool oneTable() const { return tblCount == 1 && (!first.empty() || !last.empty()); }
  // `<schema>["<first>".."<last>":<count>]`
  std::string String() const;
};

struct sizeData {
  std::string name;
  double data = 0, index = 0, free = 0, rows = 0;
  bool operator==(const sizeData&) const = default;
};
using sizeMap = std::map<std::string, sizeData>;

// Nothing when size metrics may run: innodb_stats_on_metadata off and, unless
// `skipCount`, at most kMaxSizeTables tables.
base::Error sizeMetricsAvailable(util::Db& db, bool skipCount);

// The schemas left out: the built-in ones and the option's comma-separated
// names (trimmed, lower-cased, non-empty), sorted and distinct.
std::vector<std::string> parseBlacklistedSchemas(std::string_view option);
// The schema-list statement for `n` left-out names, one bound parameter each.
std::string schemaListStatement(size_t n);

base::Result<std::vector<std::string>> getSchemaList(util::Db& db, const std::vector<std::string>& blacklist);
base::Result<tableCountList> getSchemaTableList(util::Db& db, const std::string& schema);
struct tableList {
  std::vector<tableCountList> lists;  // schemas without tables left out
  int64_t total = 0;
};
// One schema per tick of `ticks`.
base::Result<tableList> getTableList(util::Db& db, const std::vector<std::string>& blacklist, TickChannel& ticks);

std::vector<tableBatch> getTableBatches(const std::vector<tableCountList>& lists, int64_t size, bool useTablespaces);
// The batch size after a pass: one-table batches when `maxSubbatch` is 1 or
// the tables are fewer than the target's seconds (an interval under a second
// counts as one), else at most `maxSubbatch`.
int64_t rebatchSize(int64_t total, int64_t maxSubbatch, base::Duration target);

void aggregateSizeData(sizeMap& m, const std::string& key, double data, double index, double free, double rows);
// The `limit` largest by each measure, the rest summed as "other".
std::vector<sizeData> getTop(const sizeMap& m, int64_t limit);
core::telemetry::Sample makeSample(const std::vector<sizeData>& tables, const std::vector<sizeData>& schemas, Ts t);

// The collector; returns when it stops. `tags` may be null.
void getSizeMetrics(SamplesQueue& samples, TickChannel& ticks, util::Db& db, checkin::State& state,
                    const std::string& mode, tags::TagQueue* tags, EventsQueue& events, int64_t maxSchemaTags);

// The start-up step: unless `enable-table-sizes` is "false", the pre-check,
// then the tag source (with `max-schema-tags` above 0) and the collector's
// restartable task on `global`.
void launchSizeMetrics(core::polytick::Ticker& global, std::shared_ptr<util::Db> db, tags::Syncer* syncer);

}  // namespace zq::agents::zq_mysql_metrics
