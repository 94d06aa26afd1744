// The record-stream decoder on arbitrary bytes. The first byte picks how the
// rest is read: in dynamic form, or into one of the test records. A record
// that decodes must encode again and decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/gob/decoder.h"
#include "platform/gob/encoder.h"
#include "platform/gob/records_test.h"

namespace gob = zq::platform::gob;

namespace {

gob::Limits FuzzLimits() {
  gob::Limits l;
  l.max_message = 1 << 20;
  l.max_elements = 1 << 16;
  return l;
}

template <class T>
void RoundTrip(const T& v) {
  gob::StringSink sink;
  gob::Encoder enc(sink);
  if (enc.Encode(v)) return;  // e.g. a decoded composite behind an interface
  gob::StringSource src(sink.data());
  gob::Decoder dec(src);
  T back{};
  if (dec.Decode(&back) || !(back == v)) std::abort();
}

template <class T, bool kRoundTrip>
void Typed(const std::string& data) {
  gob::StringSource src(data);
  gob::Decoder dec(src, FuzzLimits());
  for (int i = 0; i < 64; ++i) {
    T v{};
    if (dec.Decode(&v)) return;
    if constexpr (kRoundTrip) RoundTrip(v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      gob::StringSource src(rest);
      gob::Decoder dec(src, FuzzLimits());
      for (int i = 0; i < 64; ++i) {
        if (!dec.DecodeValue().ok()) break;
      }
      break;
    }
    case 1: Typed<gob::testing::Mad, true>(rest); break;
    case 2: Typed<gob::testing::Sample, true>(rest); break;
    case 3: Typed<gob::testing::Holder, true>(rest); break;
    case 4: Typed<gob::testing::Rich, false>(rest); break;
  }
  return 0;
}
