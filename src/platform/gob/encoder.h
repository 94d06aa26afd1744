// The writing end of a typed record stream (Go's gob format): each value goes
// out as the type definitions it needs that this stream has not carried yet,
// then one value message, all in a single write to the sink.
//
//   gob::StringSink sink;
//   gob::Encoder enc(sink);
//   if (auto err = enc.Encode(record)) ...;   // record: a type of codec.h
//
// One encoder per stream (per connection): the peer's decoder learns the
// types from this stream only. After a failed write the peer's view of the
// stream is unknown, so every later call fails too; make a new connection and
// a new encoder. Not safe for concurrent use.
#pragma once

#include <string>

#include "base/errors.h"
#include "platform/gob/codec.h"
#include "platform/gob/stream.h"
#include "platform/gob/wire.h"

namespace zq::platform::gob {

class Encoder {
 public:
  explicit Encoder(ByteSink& sink, Limits limits = {}) : sink_(sink), ctx_(limits.max_message) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  template <class T>
  base::Error Encode(const T& v) {
    if (broken_) return broken_;
    std::string out;
    TypeId id = Codec<T>::Id(ctx_);
    base::Error err = ctx_.EncodeMessage(id, Codec<T>::kIsStruct, [&] { Codec<T>::Encode(ctx_, v); }, out);
    if (err) return err;
    return Write(out);
  }

 private:
  base::Error Write(const std::string& out);

  ByteSink& sink_;
  EncodeContext ctx_;
  base::Error broken_;
};

}  // namespace zq::platform::gob
