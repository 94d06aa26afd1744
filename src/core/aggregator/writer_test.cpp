/*
 * Checks how a sample becomes writes and how those writes become statistics, using a client that
 * records each buffer in memory instead of sending it. A test builds a sample, optionally queues
 * outcomes in the client's script, runs one of the writers, then compares the recorded buffers,
 * the reset count and the SenderStats fields. Binary frames are also decoded with the fake
 * aggregator, so their content is checked apart from their sizes. The size of the buffer passed in
 * sets the frame limit, so each framing test picks its limit by sizing that vector.
 */
#include "core/aggregator/writer.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "core/aggregator/encoding.h"
#include "tests/fakes/aggregator/fake_aggregator.h"

namespace zq::core::aggregator {
namespace {

namespace fake = zq::tests::fakes::aggregator;
using telemetry::Sample;

// A client whose writes succeed unless a scripted outcome says otherwise.
class ScriptedClient : public Client {
 public:
  struct Outcome {
    size_t count;  // written; SIZE_MAX for all
    base::Error err;
  };
  // Consumed from the front, one outcome per Write. Once it is empty, writes succeed in full, so a
  // test scripts only up to the last outcome it cares about.
  std::deque<Outcome> script;
  std::vector<std::string> writes;
  int resets = 0;

  std::string Addr() const override { return "scripted"; }
  base::Error Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override { ++resets; }
  base::Result<size_t> Write(std::string_view b) override {
    // Recorded before the outcome is chosen, so failed and short writes show up in `writes` with
    // their full bytes.
    writes.emplace_back(b);
    if (script.empty()) return b.size();
    Outcome o = script.front();
    script.pop_front();
    return base::Result<size_t>(o.count == SIZE_MAX ? b.size() : o.count, o.err);
  }
};

Sample WithNames(const std::vector<std::string>& names) {
  Sample s{9, 1700000000, {}};
  for (const auto& n : names) s.Add({n, 1, 'g'});
  return s;
}

TEST(MetricsSentPoint, CountsThePointsBeforeIt) {
  struct Case {
    const char* what;
    int points;
    const char* agent;
    bool has_point;
  } cases[] = {
      {"three points", 3, "zq_mysql_metrics", true},
      {"empty sample", 0, "zq_mysql_metrics", false},
      {"no agent name", 3, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sample s{1, 2, {}};
    for (int i = 0; i < c.points; ++i) s.Add({"m" + std::to_string(i), 1, 'g'});
    AddMetricsSentPoint(s, c.agent);
    EXPECT_EQ(s.Has("agents.zq_mysql_metrics.metrics_sent.count"), c.has_point);
    EXPECT_EQ(s.GetNumMetrics(), static_cast<size_t>(c.points) + (c.has_point ? 1 : 0));
    if (c.has_point) {
      // The value is 3, not 4: the added point does not count itself.
      EXPECT_EQ(s.Get("agents.zq_mysql_metrics.metrics_sent.count"),
                (telemetry::Specimen{"agents.zq_mysql_metrics.metrics_sent.count", 3, 'c'}));
    }
  }
  EXPECT_EQ(MetricsSentName("zq-mysql-metrics"), "agents.zq_mysql_metrics.metrics_sent.count");
}

TEST(SenderStats, ReportLines) {
  SenderStats st{12, 345, 6, 1, base::Error("UnixClient.Write: cannot connect")};
  EXPECT_EQ(st.Report("sendGobsToAggregatorStream", "/run/ipc.gob", false),
            "sendGobsToAggregatorStream(/run/ipc.gob): cntMetrics=12  cntBytes=345  cntWrites=6  cntWriteErrors=1 "
            "(last error: UnixClient.Write: cannot connect)");
  // Reset clears lastError along with the counters, hence the "<nil>" in the next report.
  st.Reset();
  EXPECT_EQ(st.Report("SendToAggregator", "127.0.0.1:8034", true),
            "SendToAggregator(127.0.0.1:8034) (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 "
            "(last error: <nil>)");
}

TEST(WriteSampleFrames, FramesTheWholeSample) {
  std::vector<std::string> names;
  // Adding 10 keeps the suffix at two digits, so the names differ while each stays 40 bytes long.
  for (int i = 0; i < 20; ++i) names.push_back(std::string(38, 'a') + std::to_string(i + 10));  // 40 bytes
  Sample s = WithNames(names);
  ScriptedClient c;
  SenderStats st;
  std::vector<char> buf(kPacketFrameLimit);
  writeSampleFrames(s, buf, c, st);
  ASSERT_EQ(c.writes.size(), 3u);  // 9 + 9 + 2
  std::vector<fake::Metric> got;
  for (const auto& w : c.writes) ASSERT_TRUE(fake::DecodeFrame(w, got).ok());
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(st.cntMetrics, 20);
  EXPECT_EQ(st.cntWrites, 3);
  // A frame takes 16 bytes plus 10 and the name per observation: 16 + 9 * 50 = 466, and 16 + 2 *
  // 50 = 116. A tenth observation would need 516 bytes, over the 508-byte limit.
  EXPECT_EQ(st.cntBytes, 466 + 466 + 116);
  EXPECT_EQ(st.cntWriteErrors, 0);
  EXPECT_TRUE(st.lastError.ok());

  // A sample handed over whole gives the very same frames.
  ScriptedClient moved;
  SenderStats moved_st;
  writeSampleFrames(std::move(s), buf, moved, moved_st);
  EXPECT_EQ(moved.writes, c.writes);
  EXPECT_EQ(moved_st.cntBytes, st.cntBytes);
  EXPECT_TRUE(s.Points.empty());

  // Its entries went to the pool; a sample made from them frames the same.
  EXPECT_GE(telemetry::PooledEntriesForTest(), 20u);
  ScriptedClient again;
  SenderStats again_st;
  writeSampleFrames(WithNames(names), buf, again, again_st);
  EXPECT_EQ(again.writes, c.writes);
}

TEST(WriteSampleFrames, FailedAndShortWritesResetAndGoOn) {
  std::vector<std::string> names;
  for (int i = 0; i < 27; ++i) names.push_back(std::string(38, 'a') + std::to_string(i + 10));
  ScriptedClient c;
  // The first write fails outright, the second reports no error but takes only 100 of 466 bytes,
  // and the third succeeds. The first two must each cause a reset.
  c.script = {{0, base::Error("write unix /x: broken pipe")}, {100, {}}, {SIZE_MAX, {}}};
  SenderStats st;
  std::vector<char> buf(kPacketFrameLimit);
  writeSampleFrames(WithNames(names), buf, c, st);
  EXPECT_EQ(c.writes.size(), 3u);
  EXPECT_EQ(c.resets, 2);
  EXPECT_EQ(st.cntWrites, 3);
  EXPECT_EQ(st.cntMetrics, 27);
  // Counts bytes handed to Write, so the failed and short frames count in full.
  EXPECT_EQ(st.cntBytes, 3 * 466);
  EXPECT_EQ(st.cntWriteErrors, 2);
  EXPECT_EQ(st.lastError.text(), "error sending gob (9 obs 466 bytes) to aggregator: sent 100 bytes");
}

// Both ways of handing over a sample: kept by the caller, or given up.
void writeBothWays(bool given, Sample s, std::span<char> buf, Client& c, SenderStats& st) {
  if (given) {
    // The cast picks the overload that consumes the sample.
    writeSampleFrames(std::move(s), buf, c, st);
  } else {
    // A named parameter is an lvalue, so this picks the const overload even when the caller moved
    // its sample in.
    writeSampleFrames(s, buf, c, st);
  }
}

TEST(WriteSampleFrames, SkipsAnUnframableNameAndFramesTheRest) {
  for (bool given : {false, true}) {
    SCOPED_TRACE(given ? "given up" : "kept");
    std::string long_name(300, 'z');
    Sample s = WithNames({"a", "b", long_name, "c"});
    ScriptedClient c;
    SenderStats st;
    std::vector<char> buf(kStreamFrameLimit);
    writeBothWays(given, std::move(s), buf, c, st);
    std::vector<fake::Metric> got;
    for (const auto& w : c.writes) ASSERT_TRUE(fake::DecodeFrame(w, got).ok());
    std::vector<std::string> got_names;
    for (const auto& m : got) got_names.push_back(m.Name);
    // Points come out in the map's order, which is not the order they were added in.
    std::sort(got_names.begin(), got_names.end());
    EXPECT_EQ(got_names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(st.cntMetrics, 3);
    EXPECT_EQ(st.cntWriteErrors, 1);
    EXPECT_EQ(st.lastError.text(), "metric name of 300 bytes does not fit a binary frame: \"" + std::string(64, 'z') +
                                       "...\"");
  }
}

TEST(WriteSampleFrames, ObservationTooLargeForTheLimitDropsTheRest) {
  // 16 + 10 + 255 = 281 fits 508; with a 100-byte limit nothing does.
  for (bool given : {false, true}) {
    SCOPED_TRACE(given ? "given up" : "kept");
    ScriptedClient c;
    SenderStats st;
    std::vector<char> buf(100);
    // The long name needs 16 + 10 + 200 = 226 bytes, while "b" alone needs 27 and fits in 100.
    writeBothWays(given, WithNames({std::string(200, 'q'), "b"}), buf, c, st);
    EXPECT_EQ(st.lastError.text(), "encodeObservationsBinbuf returned 0");
    EXPECT_EQ(st.cntWriteErrors, 0);
    EXPECT_LE(c.writes.size(), 1u);  // "b" goes out only when the map lists it first
  }
}

TEST(WriteSampleText, CountsLinesAndShortDatagrams) {
  // Thirty 40-byte lines: datagrams of 13, 13 and 4 lines.
  Sample s{0, 1, {}};
  for (int i = 0; i < 30; ++i) s.Add({std::string(34, 'a') + std::to_string(i + 10), 1, 'g'});
  ScriptedClient c;
  c.script = {{SIZE_MAX, {}}, {500, {}}};
  SenderStats st;
  std::string buf;
  writeSampleText(s, buf, c, st);
  ASSERT_EQ(c.writes.size(), 3u);
  // 13 lines of 40 bytes plus 12 bytes between them make 532; the last datagram is 4 * 40 + 4 =
  // 164.
  EXPECT_EQ(c.writes[0].size(), 532u);
  EXPECT_EQ(c.writes[1].size(), 532u);
  EXPECT_EQ(c.writes[2].size(), 164u);
  EXPECT_EQ(st.cntMetrics, 30);
  EXPECT_EQ(st.cntWrites, 3);
  EXPECT_EQ(st.cntBytes, 532 + 532 + 164);
  EXPECT_EQ(st.cntWriteErrors, 1);
  EXPECT_EQ(st.lastError.text(), "error sending packet (532 bytes) to aggregator: sent 500 bytes");
  // Unlike a short frame, a short datagram leaves the client as it is.
  EXPECT_EQ(c.resets, 0);
}

}  // namespace
}  // namespace zq::core::aggregator
