// A deriver's state as bytes: one DeriverWrap record in the typed record
// stream of the query-capture link (Go's gob format), so that the state reads
// back in the form the Go side of that format writes.
//
//   auto bytes = MarshalBinary(d);             // base::Result<std::string>
//   base::Error err = UnmarshalBinary(d, *bytes);
//
// Pure functions over the deriver they are given; a deriver belongs to one task.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "core/telemetry/timeseries/deriver.h"
#include "platform/gob/codec.h"

namespace zq::core::telemetry::timeseries {

// A complete stream holding one DeriverWrap: its definitions, then the value.
base::Result<std::string> MarshalBinary(const Deriver& d);
// Reads the first DeriverWrap of such a stream into d; on an error d keeps
// its state.
base::Error UnmarshalBinary(Deriver& d, std::string_view data);

inline auto GobDescribe(platform::gob::Tag<DeriverPrivate>) {
  namespace gob = platform::gob;
  return gob::Struct<DeriverPrivate>("DeriverPrivate", gob::Field("PrevVal", &DeriverPrivate::PrevVal),
                                     gob::Field("PrevTs", &DeriverPrivate::PrevTs));
}

inline auto GobDescribe(platform::gob::Tag<DeriverWrap>) {
  namespace gob = platform::gob;
  return gob::Struct<DeriverWrap>("DeriverWrap", gob::Field("Private", &DeriverWrap::Private));
}

}  // namespace zq::core::telemetry::timeseries
