// What every aggregator sender does with one sample: add the metrics-sent
// point, encode the sample as binary frames or text datagrams, write them
// with the sender's client, and keep the traffic statistics that the sender
// reports every ten minutes.
//
//   SenderStats stats;
//   AddMetricsSentPoint(sample, "zq_mysql_metrics");
//   writeSampleFrames(sample, frame_buf, client, stats);
//   log.Printf(stats.Report("sendGobsToAggregatorStream", client.Addr(), false));
//
// Everything here runs on the one sender task; nothing locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "core/aggregator/client.h"
#include "core/telemetry/telemetry.h"

namespace zq::core::aggregator {

struct SenderStats {
  int64_t cntMetrics = 0;      // observations handed to the transport
  int64_t cntBytes = 0;        // bytes handed to Write, written or not
  int64_t cntWrites = 0;       // Write calls
  int64_t cntWriteErrors = 0;  // writes that failed or fell short, and observations that could not be framed
  base::Error lastError;       // the most recent of those

  // "<sender>(<addr>): cntMetrics=..." or, at the end, "<sender>(<addr>)
  // (exiting): ...".
  std::string Report(std::string_view sender, std::string_view addr, bool exiting) const;
  void Reset() { *this = SenderStats(); }
};

// "agents." + the scrubbed agent name + ".metrics_sent.count".
std::string MetricsSentName(std::string_view agent_name);

// Adds (or replaces) the point counting the sample's points, type 'c', when
// the sample holds at least one point and the agent name is not empty.
void AddMetricsSentPoint(telemetry::Sample& s, std::string_view agent_name);

// Frames the sample into `frame_buf` (its size is the frame limit) and writes
// each frame. A failed or short write counts as an error and resets the
// client; framing goes on with the next observations. An observation whose
// name no frame can carry is skipped and counted as an error; one too large
// for the limit on its own drops the rest of the sample.
void writeSampleFrames(const telemetry::Sample& s, std::span<char> frame_buf, Client& client, SenderStats& stats);
// The same for a sample the sender is done with: the frames are made from
// its points where they are, and its entries then go to the pool that new
// samples take theirs from (telemetry::RecycleSample).
void writeSampleFrames(telemetry::Sample&& s, std::span<char> frame_buf, Client& client, SenderStats& stats);

// Packs the sample's text lines into datagrams (in the reused `buf`) and
// writes each. Failed or short writes are counted; nothing is resent and the
// client is not reset.
void writeSampleText(const telemetry::Sample& s, std::string& buf, Client& client, SenderStats& stats);

}  // namespace zq::core::aggregator
