/*
 * Picks a bounded set of client connections per run and queues one address record for each that
 * can be given an IP and port. BeginRun fixes the limit and timestamp, Candidate filters a row and
 * ranks it by runtime in one of three bundles, and Send drains the bundles, fills in addresses and
 * offers the records. Two sketches outlive the runs and steer later choices: one holds when a
 * connection was last handled, the other holds connections given up on. RecordLimit and
 * ChannelFull throttle the runs through a shared pause start. A null server-info queue turns the
 * whole path off.
 */
#include "agents/zq-mysql-metrics/processlist_conninfo.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/idlist.h"
#include "base/codec.h"
#include "base/text.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "xnet/addr.h"
#include "xnet/inet/hostport.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
namespace lastseen32p = core::stats::sketch::lastseen32p;
namespace set = core::stats::sketch::set;

constexpr uint32_t kRecordsPerSecond = 66;
// Two seconds' worth at 66 per second, so a long gap between runs cannot build up a larger burst.
constexpr uint32_t kMaxRecords = 132;
constexpr base::Duration kPause = 60s;
constexpr uint32_t kResendAfter = 15;  // seconds
constexpr uint32_t kLongRunning = 15;  // seconds: bundle 1 from here on
constexpr int64_t kSentKeys = 15000;
constexpr int64_t kDiscardedKeys = 5000;
constexpr uint32_t kInfoSummaries = 2;

constexpr char kSocketCheck[] = "SELECT THREAD_ID, IP, PORT FROM performance_schema.socket_instances LIMIT 1";
// Left open on purpose: readSockets appends the thread ids and the closing parenthesis.
constexpr char kSocketsByThread[] = "SELECT THREAD_ID, IP, PORT FROM performance_schema.socket_instances WHERE THREAD_ID IN (";
constexpr char kSocketSetUp[] =
    "Socket details unavailable, enable for this session using: UPDATE performance_schema.setup_instruments SET "
    "ENABLED='YES' WHERE NAME LIKE 'wait/io/socket/sql/%'\nto make it persist server restarts, add the following to "
    "your my.cnf's [mysqld] section: performance_schema_instrument='wait/io/socket/sql/%=counted'";

// The two sides of "name:port": exactly one ':', neither side empty.
std::optional<std::pair<std::string_view, std::string_view>> nameAndPort(std::string_view s) {
  // "db1:3306" gives "db1" and "3306", while "fe80::1:3306" gives nothing because of its further
  // colons. Both parts are views into the argument and last no longer than its text.
  const size_t colon = s.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == s.size() ||
      s.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

uint32_t unixSeconds(base::WallTime t) { return core::ts::FromTime(t); }

}  // namespace

uint64_t hashUint64(uint64_t v) {
  char bytes[8];
  // Shifting the bytes out, lowest first, makes the hash independent of the machine's byte order;
  // 1 becomes 01 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return base::Crc64(std::string_view(bytes, sizeof bytes));
}

bool validIPAndPort(std::string_view text) {
  const xnet::IPAndPort r = xnet::getIPandPort(text, false);
  return !r.ip.empty() && r.port != 0;
}

const base::Error& errMetricDataChannelFull() {
  // Allocated once and not deleted, so the reference stays valid until the process ends.
  static const base::Error* err = new base::Error("metricData channel full");
  return *err;
}

bool isMetricDataChannelFull(const base::Error& err) {
  // Compares by text, so a copy of the error passed up through callers still matches.
  return err && err.text() == errMetricDataChannelFull().text();
}

void conninfoBundle::Reset(uint32_t size) {
  conninfos_.clear();
  conninfos_.reserve(size);
  size_ = size;
  sized_ = true;
  // The extremes start crossed, so the first record takes the r <= minRuntime_ branch and sets
  // both.
  minRuntime_ = UINT32_MAX;
  maxRuntime_ = 0;
}

// Insertion that keeps the list sorted, with minRuntime_ equal to the last record's runtime. With
// size 3 and runtimes 50, 30, 10, a 40 drops the 10 and lands at index 1, giving 50, 40, 30 and a
// new minimum of 30. A further 30 is then refused, since a full list takes only runtimes above its
// minimum.
void conninfoBundle::addConninfo(conninfo c) {
  const uint32_t r = c.runtime;
  if (r == UINT32_MAX || size_ == 0) return;
  const bool full = conninfos_.size() >= size_;
  if (r <= minRuntime_) {
    if (full) return;
    conninfos_.push_back(std::move(c));
    minRuntime_ = r;
    maxRuntime_ = std::max(maxRuntime_, r);
    return;
  }
  size_t at = 0;
  if (r >= maxRuntime_) {
    maxRuntime_ = r;
  } else {
    // Index 0 can be skipped because r is below the longest runtime. Passing equal runtimes keeps
    // earlier arrivals ahead.
    at = 1;
    while (at < conninfos_.size() && conninfos_[at].runtime >= r) ++at;
  }
  // The last record goes before the insertion, so the vector stays within its reserved size. With
  // size 1 this empties the list, and the insertion then happens at index 0.
  if (full) conninfos_.pop_back();
  conninfos_.insert(conninfos_.begin() + static_cast<std::ptrdiff_t>(std::min(at, conninfos_.size())), std::move(c));
  minRuntime_ = conninfos_.back().runtime;
}

void conninfoBundles::addConninfo(int bundle, conninfo c) {
  conninfoBundle& b = ciBundles_[bundle];
  // Bundles are sized on first use, so SetLimit must come before the first record of a run.
  if (!b.sized()) b.Reset(maxConninfo_);
  b.addConninfo(std::move(c));
}

bool conninfoBundles::spaceLeft(int bundle) const {
  uint32_t held = 0;
  for (int i = 0; i < bundle; ++i) held += ciBundles_[i].count();
  return bundle == 0 || held < maxConninfo_;
}

std::vector<conninfo> conninfoBundles::getConninfosAndReset() {
  std::vector<conninfo> list;
  for (int i = 0; i < 3; ++i) {
    for (const conninfo& c : ciBundles_[i].records()) {
      // Bundle 0 needs no check, being capped at the limit itself. With a limit of 66, 40 records
      // in bundle 0 and 30 in bundle 1, 26 come from bundle 1 and none from bundle 2.
      if (i > 0 && list.size() >= maxConninfo_) break;
      list.push_back(c);
    }
    ciBundles_[i] = conninfoBundle();
  }
  // With the limit at 0, Candidate ignores rows until BeginRun sets a new one.
  maxConninfo_ = 0;
  return list;
}

conninfoRecords::conninfoRecords(base::Chan<common::MetricAgentData>* serverInfo, features::Feature* feature,
                                 std::shared_ptr<util::Db> db, Resolver resolve)
    : serverInfo_(serverInfo), feature_(feature), db_(std::move(db)), resolve_(std::move(resolve)) {
  // Calling an empty std::function would throw, so the default is put in place before any run.
  if (!resolve_) resolve_ = [](std::string_view name) { return common::ResolveStr(name); };
  auto sent = lastseen32p::NewSketch(kSentKeys);
  auto discarded = set::NewSketch(kDiscardedKeys);
  if (!sent.ok() || !discarded.ok()) base::Fail("conninfo sketches: cannot be made");
  sent_ = std::move(sent).value();
  discarded_ = std::move(discarded).value();
}

void conninfoRecords::SocketCheck() {
  if (serverInfo_ == nullptr) return;
  auto rs = db_->Query(metricagent::Marker() + kSocketCheck);
  // A failed query and an empty table count the same: either way no addresses could be looked up
  // by thread id.
  bool usable = rs.ok() && (*rs)->Next();
  if (rs.ok()) (*rs)->Close();
  if (usable) return;
  log::Warnln(kSocketSetUp);
  if (feature_ != nullptr) feature_->SetStateExtra(features::kSetupRequired, features::kSeverityWarn, kSocketSetUp);
  // Clearing the pointer is the off switch that enabled, BeginRun and Candidate test.
  serverInfo_ = nullptr;
}

void conninfoRecords::StartPause(base::WallTime at) { pauseStart_ = at; }

uint32_t conninfoRecords::RecordLimit(base::WallTime runStart) {
  std::optional<base::WallTime> prev = prevStart_;
  // Updated even while paused, so the first run after a pause is measured from the run before it
  // and not across the whole pause.
  prevStart_ = runStart;
  if (pauseStart_) {
    if (runStart - *pauseStart_ >= kPause) pauseStart_.reset();
    return 0;
  }
  double secs = prev ? std::chrono::duration<double>(runStart - *prev).count() : 0;
  // A gap of 1.5 s allows 99 records, 1 s or less gives the floor of 66, and 3 s would give 198
  // but is cut to 132.
  double n = std::trunc(secs * kRecordsPerSecond);
  // NaN and anything at or below the floor give the floor.
  if (!(n > kRecordsPerSecond)) return kRecordsPerSecond;
  if (n > kMaxRecords) return kMaxRecords;
  return static_cast<uint32_t>(n);
}

void conninfoRecords::ChannelFull(base::WallTime runStart) {
  pauseStart_ = runStart;
  summaries_ = 0;
}

void conninfoRecords::BeginRun(uint32_t limit, base::WallTime runStart) {
  bundles_ = conninfoBundles();
  bundles_.SetLimit(serverInfo_ == nullptr ? 0 : limit);
  // One timestamp serves the whole run, both for the resend test and for marking connections as
  // handled.
  runTs_ = unixSeconds(runStart);
  anyThreadId_ = false;
}

// Cheap rejections come first and string copies last. A row leaves here with a literal address,
// with a name or "localhost" to settle in Send, or with an empty host and a thread id for the
// socket lookup.
void conninfoRecords::Candidate(const conninfoRow& row) {
  if (serverInfo_ == nullptr || bundles_.limit() == 0) return;
  conninfo c;
  c.threadId = row.threadId;
  if (row.host && !row.host->empty()) {
    if (validIPAndPort(*row.host)) {
      c.host = std::string(*row.host);
      c.hostIsIP = true;
      // The address is already known, so clearing the thread id keeps this row out of the socket
      // query.
      c.threadId = 0;
    } else if (c.threadId == 0) {
      if (row.host->find(':') == std::string_view::npos && bareLocalHost_) {
        c.host = "localhost";
      } else if (nameAndPort(*row.host)) {
        c.host = std::string(*row.host);
      } else {
        return;
      }
    }
  } else if (c.threadId == 0) {
    return;
  }
  c.id = row.id;
  c.hashedId = hashUint64(row.id);
  if (discarded_->Lookup(c.hashedId) == set::SeenCertainty::Seen) return;
  int bundle = 0;
  lastseen32p::LookupResult seen = sent_->Lookup(c.hashedId);
  if (seen.certainty == lastseen32p::SeenCertainty::Seen) {
    // The first test stops the unsigned subtraction from wrapping. At second 1000 a connection
    // last marked at 985 is still held back, and one marked at 984 may go on.
    if (runTs_ < kResendAfter || seen.last >= runTs_ - kResendAfter) return;
    if (row.command == "Sleep") return;
    bundle = row.secs >= kLongRunning ? 1 : 2;
    // Repeats only fill what earlier bundles leave: once those reach the limit,
    // getConninfosAndReset would not take this record anyway.
    if (!bundles_.spaceLeft(bundle)) return;
  }
  // Set before the ranking test, so it may be true although no kept record has a thread id;
  // readSockets copes with that.
  if (c.threadId != 0) anyThreadId_ = true;
  // Most candidates of a busy server rank below the kept ones: they cost
  // no copies.
  if (!bundles_.accepts(bundle, row.secs)) return;
  c.queryId = row.queryId;
  c.user = std::string(row.user);
  c.db = row.db && !row.db->empty() ? std::string(*row.db) : "null_database";
  c.runtime = row.secs;
  bundles_.addConninfo(bundle, std::move(c));
}

base::Error conninfoRecords::readSockets(const std::vector<conninfo>& list,
                                         std::unordered_map<uint64_t, std::string>* sockets) {
  std::vector<uint64_t> threads;
  threads.reserve(list.size());
  for (const conninfo& c : list) {
    if (c.threadId != 0) threads.push_back(c.threadId);
  }
  const std::string ids = joinIds(threads);
  // An empty IN () list is a syntax error in MySQL, so no query is made without ids.
  if (ids.empty()) return {};
  auto rs = db_->Query(metricagent::Marker() + kSocketsByThread + ids + ")");
  if (!rs.ok()) return rs.error();
  util::ResultSet& r = **rs;
  while (r.Next()) {
    const bool hasThread = !r.IsNull(0), hasIP = !r.IsNull(1), hasPort = !r.IsNull(2);
    double thread = 0;
    int64_t port = 0;
    std::string ip = hasIP ? std::string(r.Text(1)) : "";
    // Belongs to one row: a value that fails to scan is logged and skipped, and the remaining rows
    // are still read.
    base::Error err;
    if (hasThread) err = util::ScanFloat(r, 0, &thread);
    if (!err && hasPort) err = util::ScanInt(r, 2, &port);
    const bool valid = !err && hasPort && port >= 0 && port <= 65535 && hasIP && hasThread && thread >= 1;
    // Converting a double beyond the uint64_t range is undefined, hence the bound. Such a row is
    // filed under 0, a key Send does not look up.
    const uint64_t tid = valid && thread < 1.8e19 ? static_cast<uint64_t>(thread) : 0;
    // A socket row with port 0 and an empty address is a unix-socket client.
    if (valid && port == 0 && ip.empty()) {
      (*sockets)[tid] = "localhost";
      continue;
    }
    if (valid && port > 0 && ip.size() >= 3) {
      std::string canonical = xnet::GetIPStr(ip);
      if (!canonical.empty()) {
        (*sockets)[tid] = xnet::inet::JoinHostPort(canonical, std::to_string(port));
        continue;
      }
    }
    log::Println(base::Sprintf("Invalid thrId(%t,%f), ip(%t,%s) or port(%t,%d): [%v]", hasThread, thread, hasIP, ip,
                               hasPort, port, err));
  }
  base::Error err = r.Err();
  r.Close();
  return err;
}

base::Error conninfoRecords::Send() {
  // Draining comes first, so the bundles are empty for the next run whatever happens below.
  std::vector<conninfo> list = bundles_.getConninfosAndReset();
  summary_ = conninfoSummary();
  if (list.empty()) return {};
  if (feature_ != nullptr) feature_->SetState(features::kOk);
  std::unordered_map<uint64_t, std::string> sockets;
  base::Error err;
  if (anyThreadId_) err = readSockets(list, &sockets);
  conninfoSummary& n = summary_;
  n.total = static_cast<uint32_t>(list.size());
  // A failed socket query skips the loop: nothing is sent or marked, and the summary still logs
  // the total with the error.
  for (size_t i = 0; !err && i < list.size(); ++i) {
    conninfo& c = list[i];
    if (c.threadId != 0) {
      if (auto it = sockets.find(c.threadId); it != sockets.end()) {
        // An address from the socket table is a literal already (or
        // "localhost"): it needs no resolving, and an IPv6 one would not
        // split as a name and a port.
        c.host = it->second;
        c.hostIsIP = c.host != "localhost";
        ++n.completed;
      }
    }
    if (c.host.empty()) {
      log::Debugf("Invalid/missing host for id=%d user=[%s] db=[%s]", c.id, c.user, c.db);
      // Marked as handled although nothing was sent, so a connection the socket table lacks waits
      // out the resend interval instead of taking a place in bundle 0 on every run.
      sent_->Update(c.hashedId, runTs_);
      ++n.discarded;
      continue;
    }
    if (!c.hostIsIP && c.host != "localhost") {
      const auto parts = nameAndPort(c.host);
      if (!parts) {
        discarded_->Update(c.hashedId);
        ++n.unresolved;
        continue;
      }
      auto [status, addr] = resolve_(parts->first);
      if (status == common::kResolvePending) {
        // Neither sketch is touched, so the connection can be offered again on the next run, when
        // the name may have been resolved.
        ++n.resolving;
        continue;
      }
      if (status != common::kResolved || addr.empty()) {
        // Entering the discard set makes Candidate drop this connection early in later runs.
        discarded_->Update(c.hashedId);
        ++n.unresolved;
        continue;
      }
      // The port is a view into c.host, so it is copied into the new string before the assignment
      // replaces that text.
      c.host = addr + ":" + std::string(parts->second);
      ++n.resolved;
    }
    if (c.host == "localhost") {
      discarded_->Update(c.hashedId);
      ++n.unix;
      continue;
    }
    common::MetricAgentData record{common::MetricAgentDataType::kMetricAgentConninfo, c.host,
                                   base::Sprintf("%d\n%s\n%s\n%d\n%d", c.id, c.user, c.db, c.queryId, c.runtime)};
    // On a full queue this record and the rest stay unmarked, so they remain eligible after the
    // pause. Marking before the offer would hold back connections that were not delivered.
    if (!serverInfo_->TrySend(std::move(record))) {
      err = errMetricDataChannelFull();
      break;
    }
    sent_->Update(c.hashedId, runTs_);
    log::Debugln("MetricAgentConninfo sent:", c.host, c.id, c.user, c.db, c.queryId, c.runtime);
    ++n.sent;
  }
  std::string line = base::Sprintf(
      "MetricAgentConninfo: %d total, %d sent, %d completed, %d unix, %d resolved, %d resolving, %d unresolved, %d "
      "discarded. Error: %v",
      n.total, n.sent, n.completed, n.unix, n.resolved, n.resolving, n.unresolved, n.discarded, err);
  // The first two summaries go to the normal log and later ones to debug, until ChannelFull resets
  // the count.
  if (summaries_ < kInfoSummaries) {
    log::Println(line);
  } else {
    log::Debugln(line);
  }
  ++summaries_;
  return err;
}

}  // namespace zq::agents::zq_mysql_metrics
