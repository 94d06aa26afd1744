/*
 * Saves and restores a deriver by way of its DeriverWrap record, encoded to and decoded from an
 * in-memory gob stream.
 */
#include "core/telemetry/timeseries/deriver_binary.h"

#include "platform/gob/decoder.h"
#include "platform/gob/encoder.h"

namespace zq::core::telemetry::timeseries {

namespace gob = platform::gob;

base::Result<std::string> MarshalBinary(const Deriver& d) {
  gob::StringSink sink;
  gob::Encoder enc(sink);
  if (auto err = enc.Encode(d.Wrap())) return err;
  return sink.data();
}

base::Error UnmarshalBinary(Deriver& d, std::string_view data) {
  gob::StringSource src{std::string(data)};
  gob::Decoder dec(src);
  // Decode into a fresh record: gob omits zero fields, which then keep their default 0, and a
  // failed decode never touches d.
  DeriverWrap w;
  if (auto err = dec.Decode(&w)) return err;
  d.Unwrap(w);
  return {};
}

}  // namespace zq::core::telemetry::timeseries
