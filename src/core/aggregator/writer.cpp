/*
 * Turns a sample into binary frames or text datagrams, hands each one to a client and tallies the
 * outcome in the caller's SenderStats. The senders call AddMetricsSentPoint first and then one of
 * the write functions; both binary overloads run the same writeFrames loop and differ in how they
 * list the points. Write failures are not returned: they show only in the counters and lastError,
 * which Report formats for the log.
 */
#include "core/aggregator/writer.h"

#include <vector>

#include "base/text.h"
#include "core/aggregator/encoding.h"

namespace zq::core::aggregator {

std::string SenderStats::Report(std::string_view sender, std::string_view addr, bool exiting) const {
  return base::Sprintf("%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)",
                       sender, addr, exiting ? " (exiting)" : "", cntMetrics, cntBytes, cntWrites, cntWriteErrors,
                       lastError);
}

std::string MetricsSentName(std::string_view agent_name) {
  return "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".metrics_sent.count";
}

void AddMetricsSentPoint(telemetry::Sample& s, std::string_view agent_name) {
  // An empty sample stays empty instead of carrying a lone count.
  if (agent_name.empty() || s.GetNumMetrics() == 0) return;
  // The count is read before Add runs, so the new point leaves itself out: a sample of 40 points
  // gets the value 40 and goes out with 41.
  s.Add({MetricsSentName(agent_name), static_cast<double>(s.GetNumMetrics()), telemetry::kTypeCount});
}

namespace {

// Frames `rest` with `encode(rest)` and writes each frame; `name(entry)` is
// an entry's metric name.
template <class Entry, class Encode, class Name>
void writeFrames(std::span<Entry> rest, Encode&& encode, Name&& name_of, Client& client, SenderStats& stats) {
  // Each turn either drops at least one entry from the front or returns, so the loop ends.
  while (!rest.empty()) {
    BinFrame f = encode(rest);
    if (f.taken == 0) {
      const std::string& name = name_of(rest.front());
      if (name.size() > kMaxFrameNameLength) {
        // The name length field is one byte: this observation alone is lost.
        stats.cntWriteErrors++;
        stats.lastError = base::Errorf("metric name of %d bytes does not fit a binary frame: %q", name.size(),
                                       name.substr(0, 64) + "...");
        rest = rest.subspan(1);
        continue;
      }
      stats.lastError = base::Error("encodeObservationsBinbuf returned 0");
      return;
    }
    // Counted before the write, so the metric, byte and write totals include frames that then
    // fail.
    stats.cntMetrics += static_cast<int64_t>(f.taken);
    stats.cntBytes += static_cast<int64_t>(f.frame.size());
    stats.cntWrites++;
    base::Result<size_t> n = client.Write(f.frame);
    if (!n.ok()) {
      stats.cntWriteErrors++;
      stats.lastError = n.error();
      client.Reset();
    } else if (*n != f.frame.size()) {
      stats.cntWriteErrors++;
      stats.lastError = base::Errorf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes", f.taken,
                                     f.frame.size(), *n);
      client.Reset();
    }
    // Moves on after a failed write too: the frame is not retried, and the next one goes to the
    // reset client.
    rest = rest.subspan(f.taken);
  }
}

}  // namespace

void writeSampleFrames(const telemetry::Sample& s, std::span<char> frame_buf, Client& client, SenderStats& stats) {
  std::vector<telemetry::Observation> obs = s.GetObservations();
  writeFrames(
      std::span<const telemetry::Observation>(obs),
      [&](std::span<const telemetry::Observation> rest) { return encodeObservationsBinbuf(rest, frame_buf); },
      [](const telemetry::Observation& o) -> const std::string& { return o.Name; }, client, stats);
}

void writeSampleFrames(telemetry::Sample&& s, std::span<char> frame_buf, Client& client, SenderStats& stats) {
  // The points in GetObservations' order, framed where they are; the
  // sample's entries then serve the next samples. The list's room is kept
  // for the thread's next sample.
  thread_local std::vector<const telemetry::Specimen*> points;
  points.clear();
  points.reserve(s.Points.size());
  // The pointers lead into s.Points, so the sample must stay unchanged until the last frame is
  // written.
  for (const auto& [_, p] : s.Points) points.push_back(&p);
  writeFrames(
      std::span<const telemetry::Specimen* const>(points),
      [&](std::span<const telemetry::Specimen* const> rest) {
        return encodeSpecimensBinbuf(s.Host, s.Timestamp, rest, frame_buf);
      },
      [](const telemetry::Specimen* p) -> const std::string& { return p->Name; }, client, stats);
  // Emptied before the sample is given away, so the thread's list keeps no pointers into recycled
  // entries.
  points.clear();
  telemetry::RecycleSample(std::move(s));
}

void writeSampleText(const telemetry::Sample& s, std::string& buf, Client& client, SenderStats& stats) {
  std::vector<telemetry::Observation> obs = s.GetObservations();
  // The callback runs per datagram and keeps the write counters; the metric total comes from the
  // packer's return value. A failed datagram is only counted, without a client reset.
  stats.cntMetrics += static_cast<int64_t>(packTextDatagrams(obs, buf, [&](std::string_view d) {
    stats.cntWrites++;
    stats.cntBytes += static_cast<int64_t>(d.size());
    base::Result<size_t> n = client.Write(d);
    if (!n.ok()) {
      stats.cntWriteErrors++;
      stats.lastError = n.error();
    } else if (*n != d.size()) {
      stats.cntWriteErrors++;
      stats.lastError =
          base::Errorf("error sending packet (%d bytes) to aggregator: sent %d bytes", d.size(), *n);
    }
  }));
}

}  // namespace zq::core::aggregator
