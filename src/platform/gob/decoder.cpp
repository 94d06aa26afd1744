/*
 * Turns a stream of length-prefixed messages into values, checking sizes, type ids and nesting on
 * the way. BeginValue files type definitions in defs_ until a value message comes and leaves cur_
 * at the value's first byte; Walk or the typed codecs then read it, and EndValue closes it. An
 * interface value can bring in definitions and whole messages midway, so cur_, msg_ and defs_ may
 * change while an outer value is still being read. Depth, element and continuation budgets restart
 * with each value, and the first error recorded by Failed ends decoding for good.
 */
#include "platform/gob/decoder.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace zq::platform::gob {

namespace {

// Both the buffer size and the size from which ReadExact bypasses the buffer. Bytes read ahead
// stay in buf_ for later messages, so the source may already be past the last value returned.
constexpr size_t kReadAhead = 4096;

WireType PredefinedStruct(TypeId id, std::string name, std::vector<WireField> fields) {
  WireType w;
  w.kind = WireType::Kind::kStruct;
  w.id = id;
  w.name = std::move(name);
  w.fields = std::move(fields);
  return w;
}

}  // namespace

// Shared by Walk and Codec<bool>. A bool travels as an unsigned integer, and anything but 0 or 1
// is refused rather than taken as true.
base::Result<bool> DecodeContext::Bool() {
  auto v = cur_.Uint();
  if (!v.ok()) return v.error();
  if (*v > 1) return Corrupt("bool value out of range");
  return *v == 1;
}

base::Error DecodeContext::Mismatch(TypeId wire, std::string_view want) const {
  std::string t = "type mismatch: cannot decode ";
  t += KindName(wire, Definition(wire));
  t += " into ";
  t += want;
  return MakeError(kErrMismatch, t);
}

namespace detail {
// Carries the same error code as a wrong wire kind, so a caller testing the code sees both as a
// mismatch.
base::Error OutOfRange(std::string_view type) {
  return MakeError(kErrMismatch, std::string("value out of range for ") + std::string(type));
}
}  // namespace detail

Decoder::Decoder(ByteSource& src, Limits limits) : src_(src), limits_(limits) {
  // The structs that definitions are made of have fixed ids; a stream may
  // refer to them like to any other struct.
  defs_[kWireTypeId] = PredefinedStruct(kWireTypeId, "wireType",
                                        {{"ArrayT", kArrayTypeId},
                                         {"SliceT", kSliceTypeId},
                                         {"StructT", kStructTypeId},
                                         {"MapT", kMapTypeId},
                                         {"GobEncoderT", kMarshalerTypeId},
                                         {"BinaryMarshalerT", kMarshalerTypeId},
                                         {"TextMarshalerT", kMarshalerTypeId}});
  defs_[kArrayTypeId] = PredefinedStruct(kArrayTypeId, "arrayType",
                                         {{"CommonType", kCommonTypeId}, {"Elem", kIntId}, {"Len", kIntId}});
  defs_[kCommonTypeId] = PredefinedStruct(kCommonTypeId, "CommonType", {{"Name", kStringId}, {"Id", kIntId}});
  defs_[kSliceTypeId] = PredefinedStruct(kSliceTypeId, "sliceType", {{"CommonType", kCommonTypeId}, {"Elem", kIntId}});
  // Names kFieldSliceId before that entry exists. The order is free because fields hold plain ids,
  // looked up only when a value is validated or walked.
  defs_[kStructTypeId] =
      PredefinedStruct(kStructTypeId, "structType", {{"CommonType", kCommonTypeId}, {"Field", kFieldSliceId}});
  defs_[kFieldTypeId] = PredefinedStruct(kFieldTypeId, "fieldType", {{"Name", kStringId}, {"Id", kIntId}});
  WireType fields;
  fields.kind = WireType::Kind::kSlice;
  fields.id = kFieldSliceId;
  fields.elem = kFieldTypeId;
  defs_[kFieldSliceId] = fields;
  defs_[kMapTypeId] = PredefinedStruct(kMapTypeId, "mapType",
                                       {{"CommonType", kCommonTypeId}, {"Key", kIntId}, {"Elem", kIntId}});
  defs_[kMarshalerTypeId] = PredefinedStruct(kMarshalerTypeId, "gobEncoderType", {{"CommonType", kCommonTypeId}});
}

// Keeps the first error and hands back the one just given. A clean end of stream is kept too, so
// later calls to BeginValue report it again without touching the source.
base::Error Decoder::Failed(base::Error err) {
  if (!failed_) failed_ = err;
  return err;
}

// ---- Messages ---------------------------------------------------------------------

base::Error Decoder::ReadExact(char* dst, size_t n, bool at_boundary) {
  while (n > 0) {
    if (buf_pos_ < buf_.size()) {
      size_t k = std::min(n, buf_.size() - buf_pos_);
      std::memcpy(dst, buf_.data() + buf_pos_, k);
      buf_pos_ += k;
      dst += k;
      n -= k;
      at_boundary = false;
      continue;
    }
    buf_.resize(kReadAhead);
    buf_pos_ = 0;
    // Large reads go straight to their destination.
    char* into = n >= kReadAhead ? dst : buf_.data();
    auto got = src_.Read(into, n >= kReadAhead ? n : kReadAhead);
    if (!got.ok()) {
      // The buffer was resized before the read, so it must be emptied here or its filler would
      // pass for input on the next call.
      buf_.clear();
      return got.error();
    }
    if (*got == 0) {
      buf_.clear();
      if (at_boundary) return base::Error("EOF", kErrEndOfStream);
      return Corrupt("unexpected EOF");
    }
    if (into == dst) {
      buf_.clear();
      dst += *got;
      n -= *got;
      at_boundary = false;
    } else {
      // Shrinks the buffer to what arrived; the next round of the loop copies from it.
      buf_.resize(*got);
    }
  }
  return {};
}

// Loads the next message whole into msg_ and points cur_ at its start, dropping whatever was left
// of the previous one. Views taken from the old cursor must not be used afterwards.
base::Error Decoder::ReadMessage(bool at_boundary) {
  char b = 0;
  if (auto err = ReadExact(&b, 1, at_boundary)) return err;
  uint64_t n = static_cast<uint8_t>(b);
  // A first byte below 0x80 is the length itself. Otherwise it is the negated number of big-endian
  // length bytes that follow: FE 01 00 gives k = 2 and n = 256, while 80 gives k = 128 and is
  // refused before `len` could overrun.
  if (n >= 0x80) {
    int k = -static_cast<int8_t>(b);
    if (k > 8) return Corrupt("encoded unsigned integer out of range");
    char len[8];
    if (auto err = ReadExact(len, k, false)) return err;
    n = 0;
    for (int i = 0; i < k; ++i) n = (n << 8) | static_cast<uint8_t>(len[i]);
  }
  if (n == 0) return Corrupt("message of length 0");
  if (n > limits_.max_message) {
    return Corrupt(base::Sprintf("message of %d bytes exceeds the limit of %d", n, limits_.max_message));
  }
  // Adds up a value's first message and those it continues into; BeginValue zeroes it before each
  // top-level message. With a limit of 1000, messages of 900 and 900 pass, but a further 300 makes
  // 2100 and is refused.
  value_bytes_ += n;
  if (value_bytes_ > 2 * limits_.max_message) return Corrupt("value spans too many bytes");
  // Memory grows with the bytes that actually arrive, not with the length a
  // peer claims.
  msg_.clear();
  while (msg_.size() < n) {
    size_t have = msg_.size();
    size_t chunk = std::min<size_t>(n - have, size_t(1) << 16);
    msg_.resize(have + chunk);
    if (auto err = ReadExact(msg_.data() + have, chunk, false)) return err;
  }
  // Set only once msg_ has its final size, since growing it can move its bytes.
  cur_ = Cursor(msg_);
  return {};
}

// Reads the definition that follows a negative id in cur_ and files it under the positive id. Used
// for top-level definitions and for those inside interface values. An id can be defined once per
// stream, and nothing is stored unless parsing succeeds.
base::Error Decoder::Define(int64_t negative_id) {
  if (negative_id < -kMaxUserId || negative_id > -kFirstUserId) {
    // Printed as received: negating the most negative id would overflow.
    return Corrupt(base::Sprintf("definition of reserved or out-of-range type id %d", negative_id));
  }
  TypeId id = -negative_id;
  if (defs_.count(id)) return Corrupt(base::Sprintf("duplicate type received: %d", id));
  // Counts only definitions received, so the predefined structs do not use up the limit.
  if (stream_defs_ >= limits_.max_types) return Corrupt("too many type definitions");
  auto w = ParseWireType(cur_, limits_);
  if (!w.ok()) return w.error();
  defs_.emplace(id, std::move(*w));
  ++stream_defs_;
  return {};
}

// ---- Values --------------------------------------------------------------------------

base::Result<TypeId> Decoder::BeginValue() {
  if (failed_) return failed_;
  for (;;) {
    value_bytes_ = 0;
    if (auto err = ReadMessage(true)) return Failed(err);
    auto id = cur_.Int();
    if (!id.ok()) return Failed(id.error());
    if (*id < 0) {
      if (auto err = Define(*id)) return Failed(err);
      if (!cur_.empty()) return Failed(Corrupt("extra data after a type definition"));
      continue;
    }
    if (*id == 0) return Failed(Corrupt("message with type id 0"));
    // Reset here and not in WalkInterface, so that everything nested in one value draws on the
    // same budgets.
    depth_ = 0;
    elements_ = 0;
    continuations_ = 0;
    if (auto err = Validate(*id)) return Failed(err);
    if (!IsStruct(*id)) {
      auto b = cur_.Byte();
      if (!b.ok()) return Failed(b.error());
      if (*b != 0) return Failed(Corrupt("value of a non-struct type without its leading zero"));
    }
    return *id;
  }
}

// Must follow a value even when reading it failed, because this is where the error becomes
// permanent.
base::Error Decoder::EndValue(base::Error err) {
  if (err) return Failed(err);
  // A correct encoder never leaves bytes behind a value.
  if (!cur_.empty()) return Failed(Corrupt("extra data after a value"));
  return {};
}

base::Result<Value> Decoder::DecodeValue() {
  auto id = BeginValue();
  if (!id.ok()) return id.error();
  Value v;
  base::Error err = EndValue(Walk(*id, &v));
  if (err) return err;
  return v;
}

const WireType* Decoder::Definition(TypeId id) const {
  auto it = defs_.find(id);
  return it == defs_.end() ? nullptr : &it->second;
}

bool Decoder::IsStruct(TypeId id) const {
  const WireType* w = Definition(id);
  return w != nullptr && w->kind == WireType::Kind::kStruct;
}

// Every type a value of `id` can hold outside interfaces must be defined and
// usable. Checked on first use, so unused definitions may refer to anything.
base::Error Decoder::Validate(TypeId id) {
  // The basic ids form one run and have no entry in defs_, so they must be accepted before the
  // lookup.
  if (id >= kBoolId && id <= kInterfaceId) return {};
  if (validated_.count(id)) return {};
  const WireType* w = Definition(id);
  if (w == nullptr) return Corrupt(base::Sprintf("unknown type id %d", id));
  if (w->kind == WireType::Kind::kNone) return Corrupt(base::Sprintf("type %d has no kind", id));
  // Marked before its parts are checked, so a struct that contains its own type through a field
  // does not recurse forever.
  validated_.insert(id);
  switch (w->kind) {
    case WireType::Kind::kStruct:
      for (const auto& f : w->fields) {
        if (auto err = Validate(f.id)) return err;
      }
      break;
    case WireType::Kind::kMap:
      if (auto err = Validate(w->key)) return err;
      // The map's element type is checked by the code shared with slices and arrays.
      [[fallthrough]];
    case WireType::Kind::kSlice:
    case WireType::Kind::kArray:
      return Validate(w->elem);
    default:
      break;
  }
  return {};
}

bool Decoder::HasInterface(TypeId id) {
  if (id == kInterfaceId) return true;
  const WireType* w = Definition(id);
  if (w == nullptr) return false;
  auto [it, fresh] = has_interface_.emplace(id, false);  // false while being computed: cycles add nothing
  if (!fresh) return it->second;
  bool any = false;
  switch (w->kind) {
    case WireType::Kind::kStruct:
      for (const auto& f : w->fields) any = any || HasInterface(f.id);
      break;
    case WireType::Kind::kMap:
      any = HasInterface(w->key) || HasInterface(w->elem);
      break;
    case WireType::Kind::kSlice:
    case WireType::Kind::kArray:
      any = HasInterface(w->elem);
      break;
    default:
      break;
  }
  // Looked up again instead of written through `it`, as the recursive calls may have added entries
  // in the meantime.
  has_interface_[id] = any;
  return any;
}

base::Result<uint64_t> Decoder::Count(TypeId elem, TypeId elem2) {
  auto n = cur_.Uint();
  if (!n.ok()) return n.error();
  // elements_ never exceeds the limit, so the subtraction cannot wrap, whereas adding a huge count
  // to elements_ could. With a limit of 1000 and 900 used, a count of 101 is refused. Nested
  // collections share the total, and a map entry counts once.
  if (*n > limits_.max_elements - elements_) return Corrupt("too many elements in one value");
  // Every element takes at least one byte; only a value behind an interface
  // may continue into the next message.
  if (*n > cur_.left() && !HasInterface(elem) && !(elem2 != 0 && HasInterface(elem2))) {
    return Corrupt("element count larger than its message");
  }
  elements_ += *n;
  return *n;
}

// A failed call does not raise depth_, so the caller must return without calling Leave.
base::Error Decoder::Enter() {
  if (depth_ >= limits_.max_depth) return Corrupt("values nested too deep");
  ++depth_;
  return {};
}

base::Result<Value> Decoder::Dynamic(TypeId id) {
  Value v;
  if (auto err = Walk(id, &v)) return err;
  return v;
}

base::Result<Value> Decoder::Interface() {
  Value v;
  if (auto err = WalkInterface(&v)) return err;
  return v;
}

// The caller must have checked that `wire` is a defined struct. Wire fields A, C, B against C++
// names B, A give 1, -1, 0. The result is cached by type pair, so `names` must be the same on each
// call for a C++ type. Callers hold the reference while nested values add entries, so the
// container must not move its elements.
const DecodeContext::FieldMap& Decoder::Fields(TypeId wire, std::type_index cpp,
                                               std::span<const std::string_view> names) {
  auto key = std::make_pair(wire, cpp);
  auto it = field_maps_.find(key);
  if (it != field_maps_.end()) return it->second;
  FieldMap m;
  const WireType* w = Definition(wire);
  bool any = false;
  for (const auto& f : w->fields) {
    auto pos = std::find(names.begin(), names.end(), f.name);
    int member = pos == names.end() ? -1 : static_cast<int>(pos - names.begin());
    any = any || member >= 0;
    m.member.push_back(member);
  }
  // A struct without fields on either side has nothing to match and is accepted.
  m.none_matched = !any && !w->fields.empty() && !names.empty();
  return field_maps_.emplace(key, std::move(m)).first->second;
}

// Reads (and keeps, when `out` is given) one value of type `id`.
base::Error Decoder::Walk(TypeId id, Value* out) {
  switch (id) {
    case kBoolId: {
      auto v = Bool();
      if (!v.ok()) return v.error();
      if (out) *out = Value::Bool(*v);
      return {};
    }
    case kIntId: {
      auto v = cur_.Int();
      if (!v.ok()) return v.error();
      if (out) *out = Value::Int(*v);
      return {};
    }
    case kUintId: {
      auto v = cur_.Uint();
      if (!v.ok()) return v.error();
      if (out) *out = Value::Uint(*v);
      return {};
    }
    case kFloatId: {
      auto v = cur_.Float();
      if (!v.ok()) return v.error();
      if (out) *out = Value::Float(*v);
      return {};
    }
    case kComplexId: {
      auto re = cur_.Float();
      if (!re.ok()) return re.error();
      auto im = cur_.Float();
      if (!im.ok()) return im.error();
      if (out) *out = Value::Complex({*re, *im});
      return {};
    }
    case kBytesId:
    case kStringId: {
      auto v = cur_.Bytes();
      if (!v.ok()) return v.error();
      if (out) *out = id == kBytesId ? Value::Bytes(std::string(*v)) : Value::String(std::string(*v));
      return {};
    }
    case kInterfaceId:
      return WalkInterface(out);
    default:
      break;
  }
  // Held across nested walks that can add definitions through an interface, so insertion into
  // defs_ must leave existing entries in place.
  const WireType* w = Definition(id);
  if (w == nullptr) return Corrupt(base::Sprintf("unknown type id %d", id));
  using K = WireType::Kind;
  switch (w->kind) {
    case K::kNone:
      return Corrupt(base::Sprintf("type %d has no kind", id));
    // Such a value is opaque bytes, handed over undecoded. It contains no nested values, so it
    // returns before taking a level of depth.
    case K::kGobEncoder:
    case K::kBinaryMarshaler:
    case K::kTextMarshaler: {
      auto v = cur_.Bytes();
      if (!v.ok()) return v.error();
      if (out) *out = Value::Bytes(std::string(*v));
      return {};
    }
    default:
      break;
  }
  if (auto err = Enter()) return err;
  base::Error err;
  // Errors from here on leave through `break`, not `return`, so that Leave balances the Enter
  // above.
  switch (w->kind) {
    case K::kStruct: {
      if (out) *out = Value::Struct(w->name);
      int64_t f = -1;
      const int64_t nfields = static_cast<int64_t>(w->fields.size());
      for (;;) {
        auto d = cur_.Uint();
        if (!d.ok()) {
          err = d.error();
          break;
        }
        if (*d == 0) break;
        // Field numbers are sent as steps from the previous one, starting at -1, and 0 ends the
        // struct. With three fields, steps 1, 2, 0 select fields 0 and 2. The bound is the number
        // of fields still ahead, and testing it before the cast keeps f within the list.
        if (*d > uint64_t(nfields - 1 - f)) {
          err = Corrupt("field number out of range");
          break;
        }
        f += static_cast<int64_t>(*d);
        const WireField& field = w->fields[f];
        if (out) {
          Value fv;
          err = Walk(field.id, &fv);
          out->AddField(field.name, std::move(fv));
        } else {
          err = Walk(field.id, nullptr);
        }
        if (err) break;
      }
      break;
    }
    case K::kSlice:
    case K::kArray: {
      auto n = Count(w->elem, 0);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (w->kind == K::kArray && *n != uint64_t(w->len)) {
        err = Corrupt("array count differs from its length");
        break;
      }
      if (out) *out = w->kind == K::kArray ? Value::Array() : Value::Slice();
      for (uint64_t i = 0; !err && i < *n; ++i) {
        Value e;
        err = Walk(w->elem, out ? &e : nullptr);
        if (out) out->Append(std::move(e));
      }
      break;
    }
    case K::kMap: {
      auto n = Count(w->key, w->elem);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (out) *out = Value::Map();
      for (uint64_t i = 0; !err && i < *n; ++i) {
        Value k, e;
        err = Walk(w->key, out ? &k : nullptr);
        if (!err) err = Walk(w->elem, out ? &e : nullptr);
        if (out) out->AddEntry(std::move(k), std::move(e));
      }
      break;
    }
    default:
      break;
  }
  Leave();
  return err;
}

// An interface value: name, then the concrete type id, possibly preceded by
// definitions of types first used here. Go puts such a definition inside the
// value: at the top it ends the message there and the value goes on in the
// next one; deeper down it is followed by a length that means nothing to us.
base::Error Decoder::WalkInterface(Value* out) {
  auto name = cur_.Bytes();
  if (!name.ok()) return name.error();
  if (name->empty()) {
    if (out) *out = Value();
    return {};
  }
  if (name->size() > limits_.max_name) return Corrupt("interface type name too long");
  // Copied because `name` is only a view, and the loop below may load another message over it.
  std::string type_name(*name);
  TypeId concrete = 0;
  for (int defs = 0;; ++defs) {
    if (cur_.empty()) {
      if (++continuations_ > limits_.max_continuations) return Corrupt("value continues over too many messages");
      // The value is unfinished, so the end of input here is corruption and not a normal end of
      // stream. The new message starts directly with the next type id.
      if (auto err = ReadMessage(false)) return err;
    }
    auto id = cur_.Int();
    if (!id.ok()) return id.error();
    if (*id >= 0) {
      concrete = *id;
      break;
    }
    if (defs >= limits_.max_inline_definitions) return Corrupt("too many definitions inside one interface value");
    if (auto err = Define(*id)) return err;
    if (!cur_.empty()) {
      if (auto len = cur_.Uint(); !len.ok()) return len.error();
    }
  }
  // Validate accepts any basic id, kInterfaceId included, so an interface directly inside an
  // interface has to be refused here.
  if (concrete == 0 || concrete == kInterfaceId) return Corrupt("bad concrete type id in an interface value");
  // Validation of the outer type stops at interfaces, so the concrete type may not have been
  // checked yet.
  if (auto err = Validate(concrete)) return err;
  // The byte count is not exact when definitions were cut in; the value is
  // read by its type instead.
  if (auto count = cur_.Uint(); !count.ok()) return count.error();
  // The interface takes a level besides the one its content takes: a slice of interfaces that hold
  // slices uses two levels for each round of nesting.
  if (auto err = Enter()) return err;
  base::Error err;
  if (!IsStruct(concrete)) {
    auto b = cur_.Byte();
    if (!b.ok()) {
      err = b.error();
    } else if (*b != 0) {
      err = Corrupt("interface value of a non-struct type without its leading zero");
    }
  }
  Value v;
  // After a bad marker the walk is skipped, but Leave still runs.
  if (!err) err = Walk(concrete, out ? &v : nullptr);
  Leave();
  if (err) return err;
  if (out) *out = Value::Interface(std::move(type_name), std::move(v));
  return {};
}

}  // namespace zq::platform::gob
