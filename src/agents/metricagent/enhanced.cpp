/*
 * Polls CloudWatch Logs for an instance's operating-system figures and stores them in the pool as
 * gauges. getEnhancedMetrics is paced by the values on its feed: it skips ticks until an interval
 * has passed, asks the cwLogsGetter for one event, checks its age and hands the message to
 * flattenEnhancedDocument. One request object lives through the whole loop, and its start time
 * moves on only past events that were fresh. Failures go to the back-off logger and the loop
 * carries on until the feed closes.
 */
#include "agents/metricagent/enhanced.h"

#include <nlohmann/json.hpp>

#include "agents/aws/aws.h"
#include "agents/metricagent/cloudwatch.h"
#include "agents/sys/explogger/explogger.h"
#include "base/time.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"

namespace zq::agents::metricagent {
namespace {

namespace paws = platform::aws;

// Events older than this are stale.
constexpr int64_t kMaxAgeSeconds = 180;

// Ties a top-level member of the document to the prefix of its metric names; members not listed in
// kGroups are ignored.
struct Group {
  const char* member;
  const char* prefix;
};
constexpr Group kGroups[] = {
    {"cpuUtilization", "aws.aws_rds_os.cpu"},   {"diskIO", "aws.aws_rds_os.diskio"},
    {"fileSys", "aws.aws_rds_os.filesys"},      {"loadAverageMinute", "aws.aws_rds_os.loadavg"},
    {"memory", "aws.aws_rds_os.memory"},        {"network", "aws.aws_rds_os.network"},
    {"swap", "aws.aws_rds_os.swap"},            {"tasks", "aws.aws_rds_os.tasks"},
};

class logsClient final : public cwLogsGetter {
 public:
  explicit logsClient(std::shared_ptr<paws::Config> cfg) : logs_(std::move(cfg)) {}
  base::Result<paws::GetLogEventsOutput> GetLogEvents(const paws::GetLogEventsInput& in) override {
    return logs_.GetLogEvents(in);
  }

 private:
  paws::LogsClient logs_;
};

// A usable figure: a JSON number not below 0.
bool figure(const nlohmann::json& v) { return v.is_number() && v.get<double>() >= 0; }

}  // namespace

std::unique_ptr<cwLogsGetter> getCwLogsIface(std::shared_ptr<paws::Config> session) {
  return std::make_unique<logsClient>(std::move(session));
}

base::Result<std::map<std::string, double>> flattenEnhancedDocument(std::string_view text) {
  // With exceptions turned off, bad input gives a discarded value instead of a throw, so that is
  // tested first.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Error("enhanced monitoring document is not JSON");
  if (!doc.is_object()) return base::Error("enhanced monitoring document is not a JSON object");
  if (doc.empty()) return base::Error("empty payload");
  std::map<std::string, double> out;
  for (const Group& g : kGroups) {
    auto it = doc.find(g.member);
    if (it == doc.end()) continue;
    if (it->is_object()) {
      for (const auto& [name, v] : it->items()) {
        // Only direct members are read: a nested object is not a number and is passed over.
        if (figure(v)) out[aws::CwToZQMetricName(g.prefix, "", name)] = v.get<double>();
      }
    } else if (it->is_array()) {
      for (const auto& element : *it) {
        if (!element.is_object()) continue;
        for (const auto& [name, v] : element.items()) {
          if (!figure(v)) continue;
          std::string n = aws::CwToZQMetricName(g.prefix, "", name);
          // The test is on the converted name, where "usedPercent" has become "used_percent".
          // Adding percentages would mislead: file systems at 40 and 20 are not 60 percent full,
          // whereas 100 and 50 used do make 150.
          if (n.find("percent") == std::string::npos) out[n] += v.get<double>();
        }
      }
    }
  }
  return out;
}

void getEnhancedMetrics(cwLogsGetter& logs, metricpool::Pool& pool, base::Chan<base::WallTime>& feed) {
  base::Clock& clock = cloudWatchClock();
  auto backoff = sys::explogger::NewExpLogger("CW/GetLogEvents:", 10, [](const std::string& prefix, const base::Error& err) {
    log::Warnln(prefix, err);
  });
  paws::GetLogEventsInput req;
  req.LogGroupName = "RDSOSMetrics";
  req.LogStreamName = EnhancedMonitoringStream();
  // Whole seconds, written as milliseconds: the division drops the fraction before the
  // multiplication.
  req.StartTime = base::UnixNano(clock.Now()) / 1'000'000'000 * 1000;
  req.StartFromHead = false;
  req.Limit = 1;

  // With an interval of 60, 59 ticks are skipped and the 60th polls; with 1, every tick polls.
  int countdown = EnhancedMonitoringInterval() - 1;
  bool hadData = true;
  while (feed.Receive()) {
    if (countdown > 0) {
      --countdown;
      continue;
    }
    // Set before the request, so every early exit below waits a full interval unless it resets the
    // count itself.
    countdown = EnhancedMonitoringInterval() - 1;
    auto r = logs.GetLogEvents(req);
    base::WallTime nowTime = clock.Now();
    if (!r.ok()) {
      backoff->Error(nowTime, r.error());
      continue;
    }
    if (r->Events.empty()) {
      // After data (or on the first poll) one empty answer is asked again at once.
      if (hadData) countdown = 0;
      // Limits the quick retry to one: a second empty answer in a row waits the whole interval.
      hadData = false;
      continue;
    }
    if (r->Events.size() != 1) continue;
    const paws::OutputLogEvent& e = r->Events[0];
    if (!e.Message || e.Message->empty() || !e.Timestamp) continue;
    // Both times are cut to whole seconds, so an event a fraction ahead within the current second
    // is not taken as future.
    const int64_t stamp = *e.Timestamp / 1000;
    const int64_t now = base::UnixNano(nowTime) / 1'000'000'000;
    if (stamp > now) {
      backoff->Error(nowTime, base::Error("remote timestamp in the future"));
      continue;
    }
    if (stamp < now - kMaxAgeSeconds) {
      backoff->Error(nowTime, base::Error("remote timestamp in the past"));
      continue;
    }
    // One millisecond on, because the start time is inclusive and the same event would come back.
    // It moves before the document is read, so a malformed one is not fetched again.
    req.StartTime = *e.Timestamp + 1;
    auto metrics = flattenEnhancedDocument(*e.Message);
    if (!backoff->VerifyNoError(nowTime, metrics.error())) continue;
    for (const auto& [name, value] : *metrics) pool.Update(name, core::telemetry::kTypeGauge, value);
    // A document without usable figures counts as no data, so an empty answer after it is not
    // retried at once.
    hadData = !metrics->empty();
  }
}

}  // namespace zq::agents::metricagent
