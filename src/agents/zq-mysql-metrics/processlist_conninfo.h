// Connection records for the query-capture agent: on-host, each processlist
// run tells the sibling agent, for a bounded selection of the connections it
// listed (the longest-running first), the client's address with the
// connection id, user, database, current query ID and running time. The
// address comes from the processlist host, from
// performance_schema.socket_instances, or from resolving the host's name.
//
//   conninfoRecords records(&serverInfo, socketDetailsFeature().get(), db);
//   records.StartPause(setUpEnd);
//   uint32_t limit = records.RecordLimit(runStart);         // 0 to 132
//   records.BeginRun(limit, runStart);
//   for (each listed connection) records.Candidate(row);
//   base::Error err = records.Send();                       // after the run's sample
//   if (isMetricDataChannelFull(err)) records.ChannelFull(runStart);
//
// A connection sent is not sent again for 15 s, and afterwards only while it
// runs something; unix-socket clients and unresolvable hosts are never sent.
// Offers to the queue never wait: a full queue ends the run's sending with
// "metricData channel full" and a 60 s pause.
//
// Belongs to the processlist task; no locking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/common/agentcomm_records.h"
#include "agents/common/resolver.h"
#include "agents/features/features.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/sync.h"
#include "core/stats/sketch/lastseen32p/sketch.h"
#include "core/stats/sketch/set/sketch.h"

namespace zq::agents::zq_mysql_metrics {

// CRC-64/XZ of the value's eight little-endian bytes.
uint64_t hashUint64(uint64_t v);
// A literal IP address, ':' and a port from 1 to 65535 ("10.0.0.5:3306",
// "[fe80::1]:3306", "fe80::1:3306").
bool validIPAndPort(std::string_view text);

// "metricData channel full": the serverInfo queue took no more records.
const base::Error& errMetricDataChannelFull();
bool isMetricDataChannelFull(const base::Error& err);

// One candidate record.
struct conninfo {
  uint64_t id = 0;
  uint64_t hashedId = 0;
  uint64_t threadId = 0;  // performance_schema thread id; 0 when none or not needed
  uint64_t queryId = 0;
  std::string host;  // empty until the socket table supplies it
  bool hostIsIP = false;
  std::string user;
  std::string db;
  uint32_t runtime = 0;
};

// A bounded list of candidates, longest runtime first.
class conninfoBundle {
 public:
  // Empties it and makes room for `size` records.
  void Reset(uint32_t size);
  // Keeps the `size` longest-running records, in decreasing runtime; among
  // equal runtimes the earlier stays ahead, except that one equal to the
  // longest held goes to the front.
  void addConninfo(conninfo c);
  // Whether addConninfo would keep a record of this runtime.
  bool accepts(uint32_t runtime) const {
    return !sized_ || (runtime != UINT32_MAX && size_ > 0 && (conninfos_.size() < size_ || runtime > minRuntime_));
  }
  const std::vector<conninfo>& records() const { return conninfos_; }
  uint32_t count() const { return static_cast<uint32_t>(conninfos_.size()); }
  bool sized() const { return sized_; }

 private:
  std::vector<conninfo> conninfos_;
  uint32_t size_ = 0;
  bool sized_ = false;
  uint32_t minRuntime_ = UINT32_MAX;
  uint32_t maxRuntime_ = 0;
};

// The run's three bundles: 0 connections never sent, 1 sent before and
// running 15 s or more, 2 sent before with a shorter runtime.
class conninfoBundles {
 public:
  void SetLimit(uint32_t limit) { maxConninfo_ = limit; }
  uint32_t limit() const { return maxConninfo_; }
  void addConninfo(int bundle, conninfo c);
  bool accepts(int bundle, uint32_t runtime) const { return ciBundles_[bundle].accepts(runtime); }
  // Whether the bundles before `bundle` hold fewer than the limit together.
  bool spaceLeft(int bundle) const;
  // All of bundle 0, then the first of bundles 1 and 2 up to the limit;
  // empties the bundles and sets the limit to 0.
  std::vector<conninfo> getConninfosAndReset();

 private:
  conninfoBundle ciBundles_[3];
  uint32_t maxConninfo_ = 0;
};

// A listed connection as the record step sees it: past the processlist's
// own checks (an id, a user, a time, a command that is not skipped).
struct conninfoRow {
  uint64_t id = 0;
  std::string_view user;
  std::optional<std::string_view> host;
  std::optional<std::string_view> db;
  std::string_view command;
  uint64_t queryId = 0;
  uint32_t secs = 0;
  uint64_t threadId = 0;
};

// The run's counters, as the summary line logs them.
struct conninfoSummary {
  uint32_t total = 0, sent = 0, completed = 0, unix = 0, resolved = 0, resolving = 0, unresolved = 0, discarded = 0;
};

class conninfoRecords {
 public:
  using Resolver = std::function<std::pair<common::ResolveStatus, std::string>(std::string_view name)>;

  // `serverInfo` null: no records at all. `feature` ("Socket Details") may
  // be null. `resolve` defaults to the process resolver.
  conninfoRecords(base::Chan<common::MetricAgentData>* serverInfo, features::Feature* feature,
                  std::shared_ptr<util::Db> db, Resolver resolve = {});
  conninfoRecords(const conninfoRecords&) = delete;
  conninfoRecords& operator=(const conninfoRecords&) = delete;

  bool enabled() const { return serverInfo_ != nullptr; }
  // The set-up check of the performance_schema source: without a usable
  // socket table the feature asks for the socket instruments and no records
  // are made for the task's life.
  void SocketCheck();
  // Whether the processlist shows local socket clients by a bare host name
  // (the information_schema and SHOW FULL PROCESSLIST sources).
  void SetBareLocalHost(bool bare) { bareLocalHost_ = bare; }

  void StartPause(base::WallTime at);
  // The run's record limit: 0 while paused (and on the run that ends the
  // pause), else 66 per second since the previous run's start, 66 to 132.
  uint32_t RecordLimit(base::WallTime runStart);
  // A full queue: the pause starts again and the summaries return to INFO.
  void ChannelFull(base::WallTime runStart);

  void BeginRun(uint32_t limit, base::WallTime runStart);
  void Candidate(const conninfoRow& row);
  // Sends the run's records; its error is the run's.
  base::Error Send();

  conninfoSummary lastSummary() const { return summary_; }

 private:
  base::Error readSockets(const std::vector<conninfo>& list, std::unordered_map<uint64_t, std::string>* sockets);

  base::Chan<common::MetricAgentData>* serverInfo_;
  features::Feature* feature_;
  std::shared_ptr<util::Db> db_;
  Resolver resolve_;
  bool bareLocalHost_ = false;

  std::unique_ptr<core::stats::sketch::lastseen32p::Sketch> sent_;
  std::unique_ptr<core::stats::sketch::set::Sketch> discarded_;
  std::optional<base::WallTime> pauseStart_;
  std::optional<base::WallTime> prevStart_;
  uint32_t summaries_ = 0;

  conninfoBundles bundles_;
  uint32_t runTs_ = 0;
  bool anyThreadId_ = false;
  conninfoSummary summary_;
};

}  // namespace zq::agents::zq_mysql_metrics
