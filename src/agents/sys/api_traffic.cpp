/*
 * Turns the API client's running totals into one telemetry sample per tick. Metrics under the
 * program's prefix carry the totals themselves, while those under "agents.all" carry the increase
 * since the last mark, so one ApiTraffic must live across ticks to keep its marks.
 */
#include "agents/sys/api_traffic.h"

#include "agents/sys/agent_metrics.h"

namespace zq::agents::sys {

namespace telemetry = core::telemetry;

ApiTraffic::ApiTraffic(uint64_t host, std::string_view program) : host_(host), prefix_(AgentMetricPrefix(program)) {}

telemetry::Sample ApiTraffic::Report(core::ts::Ts ts, const api_client::Stats& stats) {
  telemetry::Sample s{host_, ts, {}};
  s.Add({prefix_ + "api.total.req_count", static_cast<double>(stats.requests), telemetry::kTypeDerive});
  s.Add({prefix_ + "api.total.bytes_sent", static_cast<double>(stats.bytes), telemetry::kTypeDerive});
  // Totals only move forward here: a smaller one (a client gone, its counts
  // with it) neither reports a negative increase nor lowers the mark.
  if (stats.bytes > prevBytes_) {
    // With totals 100, 160, 40, 170 and a mark of 100 after the first, the increases sent are 60,
    // nothing, then 10.
    s.Add({"agents.all.api.total.bytes_sent", static_cast<double>(stats.bytes - prevBytes_), telemetry::kTypeCount});
    prevBytes_ = stats.bytes;
  }
  if (stats.requests > prevRequests_) {
    s.Add({"agents.all.api.total.req_count", static_cast<double>(stats.requests - prevRequests_),
           telemetry::kTypeCount});
    prevRequests_ = stats.requests;
  }
  for (const auto& [key, bytes] : stats.bytesPerKey) {
    s.Add({prefix_ + "api." + telemetry::ScrubMetricNameComponent(key) + ".bytes_sent", static_cast<double>(bytes),
           telemetry::kTypeDerive});
  }
  return s;
}

void GetApiTraffic(base::Chan<telemetry::Sample>& samples, uint64_t host, std::string_view program,
                   base::Chan<base::WallTime>& ticks, checkin::State& state) {
  ApiTraffic traffic(host, program);
  // The loop ends when Receive yields no tick; Ok follows Send, so a tick counts as done only
  // after its sample is handed over.
  while (auto t = ticks.Receive()) {
    samples.Send(traffic.Report(core::ts::FromTime(*t), api_client::GetStats()));
    state.Ok();
  }
}

}  // namespace zq::agents::sys
