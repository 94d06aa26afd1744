// A fake local aggregator for tests and for watching the agent's metrics by
// hand: it listens on UDP and on a unix stream socket, decodes binary frames
// and text lines, keeps what it received and can print every metric as it
// arrives.
//
//   FakeAggregator agg;
//   ASSERT_TRUE(agg.ListenUdp("127.0.0.1:0").ok());
//   ... send to agg.UdpAddr() ...
//   ASSERT_TRUE(agg.WaitForMetrics(4, 2s));
//
// The decoders are written from the byte formats alone, independently of the
// agent's encoders, so tests that pass the agent's bytes through them check
// the encoders too.
//
// One thread of its own receives and decodes; every public member is safe
// from any thread. The destructor stops that thread and removes the socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace zq::tests::fakes::aggregator {

struct Metric {
  uint64_t Host = 0;
  uint32_t Timestamp = 0;  // 0 for text lines, which carry none
  std::string Name;
  double Value = 0;        // for 't' lines the microseconds times 1000
  uint8_t Type = 0;
  bool Binary = false;     // from a binary frame, else from a text line
  bool Stream = false;     // from the unix stream, else from a datagram
};

// "host ts name value type", the form the watching program prints.
std::string FormatMetric(const Metric& m);

// Decodes one binary frame at the start of `bytes`. Returns the frame's
// length, or 0 when `bytes` holds only part of a frame; an error when the
// frame is malformed.
base::Result<size_t> DecodeFrame(std::string_view bytes, std::vector<Metric>& out);
// Decodes one text line: "[host ]name value type".
base::Error DecodeTextLine(std::string_view line, std::vector<Metric>& out);
// Decodes a datagram: one binary frame filling it exactly, or text lines
// separated by newlines (the last one may lack it).
base::Error DecodeDatagram(std::string_view d, std::vector<Metric>& out);

class FakeAggregator {
 public:
  FakeAggregator();
  ~FakeAggregator();
  FakeAggregator(const FakeAggregator&) = delete;
  FakeAggregator& operator=(const FakeAggregator&) = delete;

  // Binds a UDP socket; port 0 picks a free one.
  base::Error ListenUdp(const std::string& host_port);
  // "127.0.0.1:port" of the bound UDP socket.
  std::string UdpAddr() const;
  // Listens on a unix stream socket at path (an old socket file there is
  // removed first).
  base::Error ListenUnix(const std::string& path);
  // Stops listening on the unix socket, drops its connections and removes
  // the socket file, so that writers see the aggregator gone.
  void CloseUnix();

  // Called on the receiving thread for every decoded metric.
  void SetPrinter(std::function<void(const Metric&)> print);

  std::vector<Metric> Metrics() const;
  // Raw UDP datagrams in arrival order.
  std::vector<std::string> Datagrams() const;
  // Number of unix stream connections accepted so far.
  int Connections() const;
  // Decoding errors, in order.
  std::vector<std::string> Errors() const;
  void Clear();

  // Waits until at least n metrics have arrived; false on timeout.
  bool WaitForMetrics(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until pred() holds, evaluated (without the fake's lock, so it may
  // call the accessors) at once and after every round of arrivals; false on
  // timeout.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

 private:
  struct Conn {
    int fd = -1;
    std::string pending;
  };

  void Loop();
  void Wake();
  void Record(std::vector<Metric>& got, bool stream);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int wake_fd_ = -1;
  int udp_fd_ = -1;
  std::string udp_addr_;
  int unix_fd_ = -1;
  std::string unix_path_;
  std::vector<Conn> conns_;
  uint64_t generation_ = 0;  // bumped whenever a descriptor is closed
  bool stop_ = false;
  uint64_t rounds_ = 0;  // receive rounds handled, for WaitUntil
  int accepted_ = 0;
  std::function<void(const Metric&)> print_;
  std::vector<Metric> metrics_;
  std::vector<std::string> datagrams_;
  std::vector<std::string> errors_;
  std::thread thread_;
};

}  // namespace zq::tests::fakes::aggregator
