// The reading end of a typed record stream (Go's gob format). It takes the
// type definitions as they come, in any order and numbering, and yields one
// value per call, into a C++ type of codec.h or in dynamic form.
//
//   gob::FdSource src(fd);
//   gob::Decoder dec(src);
//   QuerySample s;                      // fresh record: absent fields stay as they are
//   if (auto err = dec.Decode(&s)) ...;  // err.code() == kErrEndOfStream at a clean end
//
// Input is treated as hostile: messages, nesting, counts, names and
// definitions are bounded by `Limits`, and nothing is allocated from a count
// before the bytes behind it are there. The first error (the end of the
// stream included) is final: every later call returns it. One decoder per
// stream; not safe for concurrent use.
#pragma once

#include <map>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/errors.h"
#include "platform/gob/codec.h"
#include "platform/gob/stream.h"
#include "platform/gob/value.h"
#include "platform/gob/wire.h"

namespace zq::platform::gob {

class Decoder final : private DecodeContext {
 public:
  explicit Decoder(ByteSource& src, Limits limits = {});
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads definitions up to the next value and decodes that value into *out.
  template <class T>
  base::Error Decode(T* out) {
    auto id = BeginValue();
    if (!id.ok()) return id.error();
    return EndValue(Codec<T>::Decode(*this, *id, out));
  }

  // The next value in dynamic form.
  base::Result<Value> DecodeValue();

 private:
  base::Result<TypeId> BeginValue();
  base::Error EndValue(base::Error err);
  base::Error Failed(base::Error err);

  base::Error ReadMessage(bool at_boundary);
  base::Error ReadExact(char* dst, size_t n, bool at_boundary);
  base::Error Define(int64_t negative_id);
  base::Error Validate(TypeId id);
  bool HasInterface(TypeId id);
  bool IsStruct(TypeId id) const;
  base::Error Walk(TypeId id, Value* out);
  base::Error WalkInterface(Value* out);

  // DecodeContext
  const WireType* Definition(TypeId id) const override;
  base::Error Skip(TypeId id) override { return Walk(id, nullptr); }
  base::Result<Value> Dynamic(TypeId id) override;
  base::Result<Value> Interface() override;
  base::Result<uint64_t> Count(TypeId elem, TypeId elem2) override;
  base::Error Enter() override;
  void Leave() override { --depth_; }
  const FieldMap& Fields(TypeId wire, std::type_index cpp, std::span<const std::string_view> names) override;

  ByteSource& src_;
  Limits limits_;
  std::unordered_map<TypeId, WireType> defs_;
  size_t stream_defs_ = 0;
  std::unordered_set<TypeId> validated_;
  std::unordered_map<TypeId, bool> has_interface_;
  std::map<std::pair<TypeId, std::type_index>, FieldMap> field_maps_;
  // The current message, and bytes read ahead of it.
  std::string msg_;
  std::string buf_;
  size_t buf_pos_ = 0;
  // Per value.
  int depth_ = 0;
  uint64_t elements_ = 0;
  int continuations_ = 0;
  size_t value_bytes_ = 0;
  base::Error failed_;
};

}  // namespace zq::platform::gob
