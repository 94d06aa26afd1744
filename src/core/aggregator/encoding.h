// The two byte formats the local aggregator reads: the text line (one metric
// per line, packed into UDP datagrams) and the binary frame (a length-prefixed,
// big-endian frame of several metrics of one sample, sent as one datagram or
// written back to back on a stream). Another program reads these bytes, so
// every one of them is fixed here.
//
//   std::array<char, kPacketFrameLimit> buf;
//   std::span<const Observation> rest = obs;
//   while (!rest.empty()) {
//     BinFrame f = encodeObservationsBinbuf(rest, buf);
//     if (f.taken == 0) break;            // the first one does not fit
//     client.Write(f.frame);
//     rest = rest.subspan(f.taken);
//   }
//
// Binary frame: u16 length (whole frame), u16 count, u64 host, u32 timestamp,
// then per entry: f64 value bits, u8 type, u8 name length, the name's bytes.
// Host and timestamp are those of the first observation; a frame only ever
// holds observations of one sample.
//
// Pure functions over buffers the caller owns; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/telemetry/telemetry.h"

namespace zq::core::aggregator {

using telemetry::Observation;

// Frame size limits: one UDP datagram, and one write on a unix stream.
inline constexpr size_t kPacketFrameLimit = 508;
inline constexpr size_t kStreamFrameLimit = 7735;
inline constexpr size_t kFrameHeaderSize = 16;
inline constexpr size_t kFrameEntryOverhead = 10;
// The name length field is one byte.
inline constexpr size_t kMaxFrameNameLength = 255;

// A text datagram is complete once it holds this many bytes.
inline constexpr size_t kTextDatagramSize = 508;

// Appends one text line, without newline, to `buf` and returns it: the host in
// decimal and a blank (left out when the host is 0), the name, a blank, the
// value in shortest positional notation (for 't' divided by 1000 and followed
// by "us"), a blank and the type letter. A type other than 'c', 'd', 'g' and
// 't' is a programming error: raises base::InternalFailure "unimplemented
// type" followed by the letter.
std::string& encodeObservation(uint64_t host, std::string_view name, double value, uint8_t type,
                               std::string& buf);

struct BinFrame {
  size_t taken = 0;        // observations of the list in the frame
  std::string_view frame;  // the frame, a view of the buffer; empty when taken is 0
};

// Writes the frame of the longest leading run of `obs` that fits in
// `buf.size()` bytes at the start of `buf`. Takes none, and leaves `buf` as it
// was, when the first observation does not fit or its name is longer than
// kMaxFrameNameLength; a run also ends before such a name. Never allocates.
BinFrame encodeObservationsBinbuf(std::span<const Observation> obs, std::span<char> buf);

// The same frame for the points of one sample, stamped with its host and
// timestamp: the bytes encodeObservationsBinbuf writes for their
// observations.
BinFrame encodeSpecimensBinbuf(uint64_t host, ts::Ts timestamp, std::span<const telemetry::Specimen* const> points,
                               std::span<char> buf);

// Packs the text lines of one sample's observations into datagrams and hands
// each complete datagram to `emit(std::string_view)`, in order. A line that
// brings the datagram to kTextDatagramSize bytes or more completes it, without
// a newline after it; otherwise a newline follows and the next line is added.
// The last datagram ends with that newline. `buf` is the reused datagram
// buffer. Returns the number of lines.
template <class Emit>
size_t packTextDatagrams(std::span<const Observation> obs, std::string& buf, Emit&& emit) {
  buf.clear();
  for (const Observation& o : obs) {
    encodeObservation(o.Host, o.Name, o.Value, o.Type, buf);
    if (buf.size() >= kTextDatagramSize) {
      emit(std::string_view(buf));
      buf.clear();
    } else {
      buf += '\n';
    }
  }
  if (!buf.empty()) {
    emit(std::string_view(buf));
    buf.clear();
  }
  return obs.size();
}

}  // namespace zq::core::aggregator
