/*
 * Turns observations into the aggregator's bytes, as one text line appended to a string or one
 * binary frame written into a fixed buffer. Both frame functions pass through one template that
 * first measures how many entries fit and only then writes. An accessor hides whether entries are
 * values or pointers, so both give the same bytes.
 */
#include "core/aggregator/encoding.h"

#include <bit>
#include <charconv>
#include <cstring>

#include "base/errors.h"
#include "base/text.h"

namespace zq::core::aggregator {

namespace {

// Shifts give big-endian bytes whatever the host's byte order, and `p` may be unaligned, as it is
// after an odd-length name.
inline void PutU16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}

inline void PutU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

inline void PutU64(char* p, uint64_t v) {
  PutU32(p, static_cast<uint32_t>(v >> 32));
  PutU32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace

std::string& encodeObservation(uint64_t host, std::string_view name, double value, uint8_t type,
                               std::string& buf) {
  if (host != 0) {
    // The largest uint64_t has 20 decimal digits, so the conversion cannot run out of room and its
    // error code is not checked.
    char digits[20];
    auto r = std::to_chars(digits, digits + sizeof digits, host);
    buf.append(digits, r.ptr);
    buf += ' ';
  }
  buf.append(name);
  buf += ' ';
  switch (type) {
    case telemetry::kTypeCount:
    case telemetry::kTypeDerive:
    case telemetry::kTypeGauge:
      buf += base::FormatFloat(value, 'f', -1);
      break;
    case telemetry::kTypeDuration:
      // Divided as a double, so the fraction survives: 1500 becomes "1.5us".
      buf += base::FormatFloat(value / 1000, 'f', -1);
      buf += "us";
      break;
    default:
      // The host and name are already in `buf` here, so after this failure it holds a partial
      // line.
      base::Fail(std::string("unimplemented type") + static_cast<char>(type));
  }
  buf += ' ';
  buf += static_cast<char>(type);
  return buf;
}

namespace {

// The frame of the longest leading run of `entries` (each with Name, Value
// and Type, reached through `get`) that fits in `buf`.
template <class Entry, class Get>
BinFrame encodeBinbuf(uint64_t host, ts::Ts timestamp, std::span<Entry> entries, Get&& get, std::span<char> buf) {
  const size_t limit = buf.size();
  size_t size = kFrameHeaderSize;
  size_t taken = 0;
  // The count field is 16 bits wide; with the largest limit (7735) a frame
  // holds at most 773 entries, but a caller may pass any buffer.
  while (taken < entries.size() && taken < 0xFFFF) {
    size_t len = get(entries[taken]).Name.size();
    if (len > kMaxFrameNameLength) break;
    size_t next = size + kFrameEntryOverhead + len;
    // With limit 508 and 40-byte names, nine entries make 16 + 9 * 50 = 466 bytes; a tenth would
    // need 516. The second test keeps the size within the 16-bit length field.
    if (next > limit || next > 0xFFFF) break;
    size = next;
    ++taken;
  }
  if (taken == 0) return {};

  char* p = buf.data();
  PutU16(p, static_cast<uint16_t>(size));
  PutU16(p + 2, static_cast<uint16_t>(taken));
  PutU64(p + 4, host);
  PutU32(p + 12, timestamp);
  p += kFrameHeaderSize;
  for (size_t i = 0; i < taken; ++i) {
    const auto& o = get(entries[i]);
    PutU64(p, std::bit_cast<uint64_t>(o.Value));
    p[8] = static_cast<char>(o.Type);
    // Lossless, because the measuring loop stopped before any name over 255 bytes.
    p[9] = static_cast<char>(o.Name.size());
    std::memcpy(p + kFrameEntryOverhead, o.Name.data(), o.Name.size());
    p += kFrameEntryOverhead + o.Name.size();
  }
  return {taken, std::string_view(buf.data(), size)};
}

}  // namespace

BinFrame encodeObservationsBinbuf(std::span<const Observation> obs, std::span<char> buf) {
  // Needed before `obs[0]` is read for the header.
  if (obs.empty()) return {};
  return encodeBinbuf(obs[0].Host, obs[0].Timestamp, obs, [](const Observation& o) -> const Observation& { return o; },
                      buf);
}

BinFrame encodeSpecimensBinbuf(uint64_t host, ts::Ts timestamp, std::span<const telemetry::Specimen* const> points,
                               std::span<char> buf) {
  // Each pointer reached is dereferenced, so none may be null.
  return encodeBinbuf(host, timestamp, points,
                      [](const telemetry::Specimen* p) -> const telemetry::Specimen& { return *p; }, buf);
}

}  // namespace zq::core::aggregator
