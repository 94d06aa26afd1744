// The pollers, the minute buckets and the sender.
#include <algorithm>
#include <mutex>

#include "agents/gcp/internal.h"
#include "base/random.h"
#include "base/text.h"
#include "base/time.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "platform/gcp/status.h"

namespace zq::agents::gcp {
namespace {

using namespace std::chrono_literals;

// Limit per poll over all returned series; exactly 1000 points still pass, one more removes the
// metric.
constexpr size_t kMaxPoints = 1000;

// State shared by the pollers, which file points through addPoint, and the sender, which drains
// the buckets. A bucket is keyed by the start of its minute and maps metric names to scaled
// per-second values.
struct packageState {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<metricState>> metrics;            // guarded by mu
  std::map<base::WallTime, std::map<std::string, double>> buckets;        // guarded by mu
};

// Allocated once and never destroyed, so threads still running at process exit can use it.
packageState& pkg() {
  static auto* p = new packageState();
  return *p;
}

// 10:09:59 becomes 10:09:00. Bucket keys and the sender's target both come from this, so they can
// be compared for equality.
base::WallTime floorMinute(base::WallTime t) {
  int64_t s = base::UnixNano(t) / 1000000000;
  return base::FromUnixNano((s - s % 60) * 1000000000);
}

base::WallTime truncSecond(base::WallTime t) {
  return base::FromUnixNano(base::UnixNano(t) / 1000000000 * 1000000000);
}

// Rounds half up: 10:02:59.6 becomes 10:03:00, while truncSecond would give 10:02:59. addPoint
// needs whole seconds to recognise a minute's boundaries.
base::WallTime roundSecond(base::WallTime t) {
  return base::FromUnixNano((base::UnixNano(t) + 500000000) / 1000000000 * 1000000000);
}

int64_t unixSeconds(base::WallTime t) { return base::UnixNano(t) / 1000000000; }

bool isZero(base::WallTime t) { return t == base::WallTime{}; }

// One poll; true when it removed the metric.
bool pollOnce(const base::Context& ctx, pgcp::MetricClient& client, const ResourceDescriptor& rd,
              const pgcp::ListTimeSeriesRequest& req, const std::string& metricType, const std::string& name,
              double factor, ValueAdaptor adaptor, base::WallTime& last) {
  // The ten seconds cover the whole listing, not each Next() call; the guard below cancels the
  // context on every way out.
  base::Context poll = ctx.WithTimeout(10s);
  struct CancelOnReturn {
    base::Context c;
    ~CancelOnReturn() { c.Cancel(); }
  } cancelOnReturn{poll};
  int64_t from = unixSeconds(req.start_time), to = unixSeconds(req.end_time);
  log::Debugf("StackDriver querying %q for %d..%d", name, from, to);

  std::vector<pgcp::Point> points;
  auto it = client.ListTimeSeries(poll, req);
  while (true) {
    auto s = it.Next();
    if (!s.ok()) {
      int code = s.error().code();
      // Leaves the loop without removing the metric; points gathered so far are still processed
      // below.
      if (code == pgcp::kCanceled) break;
      if (code == pgcp::kInvalidArgument) {
        log::Printf("StackDriver metric %q (%q) failed with InvalidArgument for resource %q, removing", metricType,
                    name, rd.ResourceID);
        return true;
      }
      if (code == pgcp::kNotFound) {
        log::Printf("StackDriver metric %q (%q) not found for resource %q, removing", metricType, name,
                    rd.ResourceID);
        return true;
      }
      // Other errors count as passing: the metric stays, and since last moves only with accepted
      // points, the next poll asks again from the same place.
      log::Warnf("StackDriver ListTimeSeries(%q, %d..%d) Next() code=%d (%q) err=%q", metricType, from, to, code,
                 pgcp::CodeName(code), s.error().text());
      break;
    }
    if (!*s) break;
    auto& series = **s;
    if (series.points.empty()) {
      log::Warnf("StackDriver metric %q (%q) returned no new points (current:%d) and !iteratorDone, removing",
                 metricType, name, points.size());
      return true;
    }
    for (auto& p : series.points) points.push_back(std::move(p));
    if (points.size() > kMaxPoints) {
      log::Warnf("StackDriver metric %q (%q) returned more than %d points for (%v..%v), removing", metricType, name,
                 kMaxPoints, from, to);
      return true;
    }
  }

  // Points without an end time sort first; the loop below skips them.
  auto endOf = [](const pgcp::Point& p) {
    if (!p.interval || !p.interval->end_time) return base::WallTime::min();
    return *p.interval->end_time;
  };
  // Oldest first, because addPoint refuses a start that is not later than the stored one: a newer
  // point handled first would shut out the older ones.
  std::stable_sort(points.begin(), points.end(),
                   [&](const pgcp::Point& a, const pgcp::Point& b) { return endOf(a) < endOf(b); });
  // Points are compared with the value from before this poll, as last advances inside the loop.
  const base::WallTime seen = last;
  for (const auto& p : points) {
    if (!p.value || !p.interval || !p.interval->start_time || !p.interval->end_time) continue;
    base::WallTime start = *p.interval->start_time, end = *p.interval->end_time;
    // Drops unset or reversed intervals and points that begin before the end of the last one
    // accepted in an earlier poll.
    if (isZero(start) || isZero(end) || start > end || start < seen) continue;
    double raw = adaptor(*p.value);
    addResult r = addPoint(name, factor, raw, roundSecond(start), roundSecond(end));
    if (r.err) {
      log::Warnf("StackDriver metric %q cannot be processed: %s, removing", metricType, r.err);
      return true;
    }
    // Keeps the unrounded end, and only of accepted points, as the start of the next query.
    if (r.accepted && end > last) last = end;
  }
  return false;
}

}  // namespace

// Registering a name again replaces its state, so a cumulative metric has to be seeded anew. An
// unknown kind registers nothing and returns false.
bool registerMetric(const std::string& name, const std::string& kindName) {
  static const std::map<std::string, metricKind> kinds = {
      {"CUMULATIVE", kCumulative}, {"DELTA", kDelta}, {"GAUGE", kGauge}};
  auto k = kinds.find(kindName);
  if (k == kinds.end()) return false;
  auto st = std::make_shared<metricState>();
  st->kind = k->second;
  std::lock_guard<std::mutex> lock(pkg().mu);
  pkg().metrics[name] = std::move(st);
  return true;
}

// Turns a raw reading into the value to file and updates the state for the next one; 0 means
// nothing to file. The caller holds the lock when the state is a registered one.
double derive(metricState& state, double raw, base::WallTime start) {
  double out = 0;
  // Storing 0 also makes the next cumulative reading a mere seed, since a rate needs prev > 0.
  if (raw <= 0) {
    state.value = 0;
  } else if (state.kind == kGauge) {
    state.value = raw;
    out = raw;
  } else if (state.kind == kDelta) {
    state.value = raw;
    // addPoint lets only 60-second intervals through, so a delta of 120 is 2 per second.
    out = raw / 60;
  } else if (state.kind == kCumulative) {
    double prev = state.value;
    int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(start - state.startTime).count();
    // The rate spans the two start times: 100 at 10:05 and 160 at 10:06 give 60 / 60 = 1. A first
    // reading, a counter that went down or no elapsed time gives 0, and the new value becomes the
    // base.
    if (prev > 0 && elapsed > 0 && raw >= prev) out = (raw - prev) / static_cast<double>(elapsed);
    state.value = raw;
  }
  state.startTime = start;
  return out;
}

addResult addPoint(const std::string& name, double factor, double raw, base::WallTime start, base::WallTime end) {
  // An instant reading stands for the whole minute it falls in: 10:03:30 becomes 10:03:00 to
  // 10:04:00. Other intervals must already be exactly one clock minute.
  if (start == end) {
    start = floorMinute(start);
    end = start + 60s;
  } else if (floorMinute(start) != start || end - start != 60s) {
    return {false, base::Errorf("misaligned (startTime=%v endTime=%v)", base::FormatTime(start),
                                base::FormatTime(end))};
  }
  log::Debugf("addPoint(%q) = %#v in [%s to %s]", name, raw, base::FormatTime(start), base::FormatTime(end));
  std::lock_guard<std::mutex> lock(pkg().mu);
  auto it = pkg().metrics.find(name);
  // Unknown names and minutes not later than the stored one are refused without an error, so
  // pollOnce keeps the metric.
  if (it == pkg().metrics.end() || !(it->second->startTime < start)) return {false, {}};
  metricState& st = *it->second;
  log::Debugf("addPoint(%q) previous %#v at %s, new %#v at %s", name, st.value, base::FormatTime(st.startTime), raw,
              base::FormatTime(start));
  double perSecond = derive(st, raw, start);
  // Zero rates leave no entry, yet the point counts as accepted and the poller moves past it.
  if (perSecond > 0) pkg().buckets[start][name] = perSecond * factor;
  return {true, {}};
}

std::string timeSeriesFilter(const ResourceDescriptor& rd, const std::string& metricType) {
  std::vector<std::string> parts{base::Sprintf("metric.type=%q", metricType)};
  if (!rd.ResourceID.empty()) {
    if (rd.ResourceType == kCloudSQLDatabase) {
      parts.push_back("resource.type=\"cloudsql_database\"");
      parts.push_back(base::Sprintf("resource.labels.database_id=%q", rd.ProjectID + ":" + rd.ResourceID));
    } else if (rd.ResourceType == kComputeEngineInstance) {
      parts.push_back(base::Sprintf("metric.labels.instance_name=%q", rd.ResourceID));
    }
  }
  return base::Join(parts, " AND ");
}

void monitorMetric(const base::Context& ctx, pgcp::MetricClient& client, const ResourceDescriptor& rd,
                   const std::string& metricType, const std::string& name, double factor, ValueAdaptor adaptor) {
  // A random second from 8 to 54 spreads the metrics' polls over the minute.
  int offset = 8 + static_cast<int>(base::RandomInt63n(47));
  auto ticks = getTickerMinuteOffset(ctx, "monitorGcMetric-" + name, offset);
  pgcp::ListTimeSeriesRequest req{"projects/" + rd.ProjectID, timeSeriesFilter(rd, metricType), {}, {}};
  log::Debugf("StackDriver monitoring %q on %q with offset=%v", name, rd.ResourceID, offset);
  base::Clock& clock = base::DefaultClock();
  // The first query reaches back five minutes; later ones start at the end of the last accepted
  // point, which pollOnce writes back through the reference.
  base::WallTime last = clock.Now() - 5min;
  while (auto t = ticks->C().Receive()) {
    req.start_time = truncSecond(last);
    req.end_time = truncSecond(clock.Now());
    if (pollOnce(ctx, client, rd, req, metricType, name, factor, adaptor, last)) break;
  }
  ticks->Unsubscribe();
}

// Once a minute, at second 59, replays the bucket of six minutes ago as one sample per second. A
// tick at 10:09:59 takes bucket 10:03 and stamps it 10:09:00 to 10:09:59. The delay gives late
// points time to arrive.
void metricSender(const base::Context& ctx, uint64_t host, base::Chan<core::telemetry::Sample>& samples,
                  checkin::State& state) {
  auto ticks = getTickerMinuteOffset(ctx, "metricSender", 59);
  while (auto t = ticks->C().Receive()) {
    base::WallTime minute = floorMinute(*t);
    base::WallTime target = minute - 6min;
    // Hides the namespace of the same name only for plain uses; a name before :: is not looked up
    // among variables, so base::SendUnlessFired still resolves.
    core::ts::Ts base = core::ts::FromTime(minute);
    bool sent = false;
    // Held for the whole pass, so addPoint and registerMetric wait until the samples are queued.
    std::lock_guard<std::mutex> lock(pkg().mu);
    auto& buckets = pkg().buckets;
    for (auto it = buckets.begin(); it != buckets.end();) {
      // Later minutes stay for their own tick. Older ones fall through to the erase and are
      // dropped unsent.
      if (it->first > target) {
        ++it;
        continue;
      }
      if (it->first == target) {
        for (core::ts::Ts i = 0; i < 60 && !ctx.IsDone(); ++i) {
          core::telemetry::Sample s{host, core::ts::Add(base, i), {}};
          for (const auto& [name, value] : it->second) s.Add({name, value, core::telemetry::kTypeGauge});
          // Waits while the queue is full, but not past the end of the
          // collection: the queue's owner closes it at shutdown.
          if (!base::SendUnlessFired(samples, std::move(s), ctx.Done())) break;
          sent = true;
        }
      }
      it = buckets.erase(it);
    }
    // A minute without a bucket leaves the check-in state as it was.
    if (sent) state.Ok();
  }
  log::Println("StackDriver metricSender exiting");
  ticks->Unsubscribe();
}

MinuteTicks::MinuteTicks(const base::Context& ctx, const std::string& name, int second)
    : ticker_(core::polytick::New(60s, std::chrono::seconds(second))) {
  ticker_->WithContext(ctx);
  sub_ = ticker_->Subscribe(name);
}

// The subscription is ended before the ticker that feeds it is stopped.
MinuteTicks::~MinuteTicks() {
  sub_->Unsubscribe();
  ticker_->Stop();
}

std::unique_ptr<MinuteTicks> getTickerMinuteOffset(const base::Context& ctx, const std::string& name, int second) {
  return std::make_unique<MinuteTicks>(ctx, name, second);
}

// Inverts WaitFor, so true means the time ran out.
bool waitTimeout(base::WaitGroup& wg, base::Duration d) { return !wg.WaitFor(d); }

std::map<base::WallTime, std::map<std::string, double>> bucketsForTest() {
  std::lock_guard<std::mutex> lock(pkg().mu);
  return pkg().buckets;
}

// Null for an unknown name. The state is shared, not copied, and the lock is released on return,
// so no poller should be updating it while a test reads it.
std::shared_ptr<metricState> stateForTest(const std::string& name) {
  std::lock_guard<std::mutex> lock(pkg().mu);
  auto it = pkg().metrics.find(name);
  return it == pkg().metrics.end() ? nullptr : it->second;
}

void resetForTest() {
  std::lock_guard<std::mutex> lock(pkg().mu);
  pkg().metrics.clear();
  pkg().buckets.clear();
}

}  // namespace zq::agents::gcp
