// How C++ types map onto the typed record stream, and how a record struct
// describes itself.
//
// A record struct describes its Go counterpart with a `GobDescribe` function
// found by argument-dependent lookup (declare it beside the struct): the Go
// type name and, in the order of the Go definition, each field's Go name and
// the member that holds it.
//
//   struct Point { int64_t x = 0; int64_t y = 0; };
//   inline auto GobDescribe(gob::Tag<Point>) {
//     return gob::Struct<Point>("Point", gob::Field("X", &Point::x), gob::Field("Y", &Point::y));
//   }
//
// Member types and their wire types:
//   bool                                  bool
//   int8_t .. int64_t, signed enums       int (signed)
//   uint8_t .. uint64_t, unsigned enums   uint
//   float, double                         float
//   std::complex<float|double>            complex
//   std::string                           string   (FieldAs<AsBytes> for a Go []byte)
//   std::vector<uint8_t>                  []byte
//   std::vector<T>, std::array<T, N>      slice, array
//   std::map<K, V>, std::unordered_map    map      (empty = nil, left out)
//   std::optional<T>, std::unique_ptr<T>  *T       (a pointer is invisible on the wire)
//   gob::Any                              interface{}
//   gob::Value                            any wire type, decoding only
//   a described struct                    struct
//
// Decoding matches struct fields by name, skips fields the C++ struct does
// not have (by walking their type) and leaves members the sender did not
// send as they were: decode into a fresh record. A wire type that cannot be
// stored in the member (signed into unsigned, a value out of range, string
// into bytes) is an error, as it is for Go.
#pragma once

#include <array>
#include <complex>
#include <concepts>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "platform/gob/value.h"
#include "platform/gob/wire.h"

namespace zq::platform::gob {

// ---- Encoding and decoding contexts -------------------------------------------
// The per-stream state the codecs work on. Encoder and Decoder own one each;
// codecs only see them while a value is being encoded or decoded.

class EncodeContext {
 public:
  explicit EncodeContext(size_t max_message) : max_message_(max_message) {}

  // The id a C++ type has on this stream, 0 when it has none yet.
  TypeId Find(std::type_index t) const;
  // Gives the type the next free id.
  TypeId Assign(std::type_index t);
  void SetDefinition(TypeId id, WireType def);

  void Uint(uint64_t v) { AppendUint(*out_, v); }
  void Int(int64_t v) { AppendInt(*out_, v); }
  void Float(double v) { AppendFloat(*out_, v); }
  void Bytes(std::string_view v) { AppendBytes(*out_, v); }
  void Byte(uint8_t b) { out_->push_back(static_cast<char>(b)); }
  void Interface(const Any& a);

  // Records the first failure of the value being encoded.
  void Fail(std::string_view text);

  // For the Encoder: one value, with the definitions it needs first, as
  // complete messages appended to `out`. On failure nothing is appended and
  // the stream state is as before the call.
  template <class F>
  base::Error EncodeMessage(TypeId id, bool is_struct, F&& encode_value, std::string& out);

 private:
  void SendDefinitions(TypeId id);
  void Rollback();

  size_t max_message_;
  std::unordered_map<std::type_index, TypeId> ids_;
  std::unordered_map<TypeId, WireType> defs_;
  std::unordered_set<TypeId> sent_;
  TypeId next_ = kFirstUserId;
  // The current value's buffer, the definitions it needs, and what it added
  // to the stream state (undone when it fails).
  std::string* out_ = nullptr;
  std::string defs_out_;
  std::vector<std::type_index> new_ids_;
  std::vector<TypeId> new_sent_;
  base::Error err_;
};

class DecodeContext;

// The per-stream decoding state, as the codecs see it. Implemented by the
// Decoder (decoder.cpp).
class DecodeContext {
 public:
  virtual ~DecodeContext() = default;

  // Primitives of the current message.
  base::Result<uint64_t> Uint() { return cur_.Uint(); }
  base::Result<int64_t> Int() { return cur_.Int(); }
  base::Result<double> Float() { return cur_.Float(); }
  base::Result<std::string_view> Bytes() { return cur_.Bytes(); }
  base::Result<bool> Bool();

  // The definition of a stream-defined type (or of a predefined struct);
  // null for the basic types and for ids never defined.
  virtual const WireType* Definition(TypeId id) const = 0;
  // "cannot decode <wire kind> into <want>".
  base::Error Mismatch(TypeId wire, std::string_view want) const;
  base::Error Corrupt(std::string_view text) const { return MakeError(kErrCorrupt, text); }

  // Walks over a value of the type without keeping it.
  virtual base::Error Skip(TypeId id) = 0;
  // Reads a value of the type in dynamic form.
  virtual base::Result<Value> Dynamic(TypeId id) = 0;
  // Reads an interface value: kNil or kInterface.
  virtual base::Result<Value> Interface() = 0;
  // Reads the count of a slice, array or map whose elements are of `elem`
  // (and `elem2`, for map values), checking it against the input's bounds.
  virtual base::Result<uint64_t> Count(TypeId elem, TypeId elem2 = 0) = 0;
  // One more level of nesting; paired with Leave.
  virtual base::Error Enter() = 0;
  virtual void Leave() = 0;

  struct FieldMap {
    std::vector<int> member;  // per wire field: index of the C++ member, -1 to skip
    bool none_matched = false;
  };
  // How the wire struct's fields map onto a C++ struct's fields, by name.
  virtual const FieldMap& Fields(TypeId wire, std::type_index cpp, std::span<const std::string_view> names) = 0;

 protected:
  Cursor cur_;
};

// ---- Codecs ---------------------------------------------------------------------
// Codec<T> gives, for a C++ type:
//   kIsStruct                     whether it travels as a struct (no 00 marker at the top)
//   Id(EncodeContext&)            its type id on the stream, defining it when needed
//   IsZero(v)                     whether Go would leave it out as a struct field
//   Encode(EncodeContext&, v)     its value bytes
//   Decode(DecodeContext&, wire, out)  reads a value of wire type `wire` into *out
//   ToValue(v)                    its dynamic form (zero struct fields left out)

template <class T>
struct Codec;

template <class T>
struct Tag {};

template <class T>
concept Described = requires { GobDescribe(Tag<T>{}); };

namespace detail {

template <class T>
concept PlainInt = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                   !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                   !std::same_as<T, char32_t>;

base::Error OutOfRange(std::string_view type);

}  // namespace detail

template <>
struct Codec<bool> {
  static constexpr bool kIsStruct = false;
  static TypeId Id(EncodeContext&) { return kBoolId; }
  static bool IsZero(bool v) { return !v; }
  static void Encode(EncodeContext& c, bool v) { c.Uint(v ? 1 : 0); }
  static base::Error Decode(DecodeContext& c, TypeId wire, bool* out) {
    if (wire != kBoolId) return c.Mismatch(wire, "bool");
    auto v = c.Bool();
    if (!v.ok()) return v.error();
    *out = *v;
    return {};
  }
  static Value ToValue(bool v) { return Value::Bool(v); }
};

template <detail::PlainInt T>
struct Codec<T> {
  static constexpr bool kIsStruct = false;
  static constexpr bool kSigned = std::is_signed_v<T>;
  static TypeId Id(EncodeContext&) { return kSigned ? kIntId : kUintId; }
  static bool IsZero(T v) { return v == 0; }
  static void Encode(EncodeContext& c, T v) {
    if constexpr (kSigned) {
      c.Int(v);
    } else {
      c.Uint(v);
    }
  }
  static base::Error Decode(DecodeContext& c, TypeId wire, T* out) {
    if constexpr (kSigned) {
      if (wire != kIntId) return c.Mismatch(wire, "signed integer");
      auto v = c.Int();
      if (!v.ok()) return v.error();
      if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
        return detail::OutOfRange("signed integer");
      }
      *out = static_cast<T>(*v);
    } else {
      if (wire != kUintId) return c.Mismatch(wire, "unsigned integer");
      auto v = c.Uint();
      if (!v.ok()) return v.error();
      if (*v > std::numeric_limits<T>::max()) return detail::OutOfRange("unsigned integer");
      *out = static_cast<T>(*v);
    }
    return {};
  }
  static Value ToValue(T v) {
    if constexpr (kSigned) {
      return Value::Int(v);
    } else {
      return Value::Uint(v);
    }
  }
};

template <class T>
  requires std::is_enum_v<T>
struct Codec<T> {
  using U = std::underlying_type_t<T>;
  static constexpr bool kIsStruct = false;
  static TypeId Id(EncodeContext& c) { return Codec<U>::Id(c); }
  static bool IsZero(T v) { return static_cast<U>(v) == 0; }
  static void Encode(EncodeContext& c, T v) { Codec<U>::Encode(c, static_cast<U>(v)); }
  static base::Error Decode(DecodeContext& c, TypeId wire, T* out) {
    U u{};
    if (auto err = Codec<U>::Decode(c, wire, &u)) return err;
    *out = static_cast<T>(u);
    return {};
  }
  static Value ToValue(T v) { return Codec<U>::ToValue(static_cast<U>(v)); }
};

template <std::floating_point T>
struct Codec<T> {
  static constexpr bool kIsStruct = false;
  static TypeId Id(EncodeContext&) { return kFloatId; }
  static bool IsZero(T v) { return v == 0; }  // -0.0 too, as in Go
  static void Encode(EncodeContext& c, T v) { c.Float(static_cast<double>(v)); }
  static base::Error Decode(DecodeContext& c, TypeId wire, T* out) {
    if (wire != kFloatId) return c.Mismatch(wire, "float");
    auto v = c.Float();
    if (!v.ok()) return v.error();
    double d = *v;
    if constexpr (sizeof(T) < sizeof(double)) {
      if (d == d && (d > std::numeric_limits<T>::max() || d < -std::numeric_limits<T>::max()) &&
          d != std::numeric_limits<double>::infinity() && d != -std::numeric_limits<double>::infinity()) {
        return detail::OutOfRange("float");
      }
    }
    *out = static_cast<T>(d);
    return {};
  }
  static Value ToValue(T v) { return Value::Float(static_cast<double>(v)); }
};

template <std::floating_point T>
struct Codec<std::complex<T>> {
  static constexpr bool kIsStruct = false;
  static TypeId Id(EncodeContext&) { return kComplexId; }
  static bool IsZero(const std::complex<T>& v) { return v.real() == 0 && v.imag() == 0; }
  static void Encode(EncodeContext& c, const std::complex<T>& v) {
    c.Float(static_cast<double>(v.real()));
    c.Float(static_cast<double>(v.imag()));
  }
  static base::Error Decode(DecodeContext& c, TypeId wire, std::complex<T>* out) {
    if (wire != kComplexId) return c.Mismatch(wire, "complex");
    T re{}, im{};
    if (auto err = Codec<T>::Decode(c, kFloatId, &re)) return err;
    if (auto err = Codec<T>::Decode(c, kFloatId, &im)) return err;
    *out = {re, im};
    return {};
  }
  static Value ToValue(const std::complex<T>& v) { return Value::Complex(std::complex<double>(v.real(), v.imag())); }
};

template <>
struct Codec<std::string> {
  static constexpr bool kIsStruct = false;
  static TypeId Id(EncodeContext&) { return kStringId; }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static void Encode(EncodeContext& c, const std::string& v) { c.Bytes(v); }
  static base::Error Decode(DecodeContext& c, TypeId wire, std::string* out) {
    if (wire != kStringId) return c.Mismatch(wire, "string");
    auto v = c.Bytes();
    if (!v.ok()) return v.error();
    out->assign(*v);
    return {};
  }
  static Value ToValue(const std::string& v) { return Value::String(v); }
};

// A std::string member that travels as a Go []byte.
struct AsBytes {
  static constexpr bool kIsStruct = false;
  static TypeId Id(EncodeContext&) { return kBytesId; }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static void Encode(EncodeContext& c, const std::string& v) { c.Bytes(v); }
  static base::Error Decode(DecodeContext& c, TypeId wire, std::string* out) {
    if (wire != kBytesId) return c.Mismatch(wire, "byte slice");
    auto v = c.Bytes();
    if (!v.ok()) return v.error();
    out->assign(*v);
    return {};
  }
  static Value ToValue(const std::string& v) { return Value::Bytes(v); }
};

template <>
struct Codec<std::vector<uint8_t>> {
  static constexpr bool kIsStruct = false;
  static TypeId Id(EncodeContext&) { return kBytesId; }
  static bool IsZero(const std::vector<uint8_t>& v) { return v.empty(); }
  static void Encode(EncodeContext& c, const std::vector<uint8_t>& v) {
    c.Bytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  static base::Error Decode(DecodeContext& c, TypeId wire, std::vector<uint8_t>* out) {
    if (wire != kBytesId) return c.Mismatch(wire, "byte slice");
    auto v = c.Bytes();
    if (!v.ok()) return v.error();
    out->assign(v->begin(), v->end());
    return {};
  }
  static Value ToValue(const std::vector<uint8_t>& v) { return Value::Bytes(std::string(v.begin(), v.end())); }
};

template <>
struct Codec<Any> {
  static constexpr bool kIsStruct = false;
  static TypeId Id(EncodeContext&) { return kInterfaceId; }
  static bool IsZero(const Any& v) { return v.is_nil(); }
  static void Encode(EncodeContext& c, const Any& v) { c.Interface(v); }
  static base::Error Decode(DecodeContext& c, TypeId wire, Any* out) {
    if (wire != kInterfaceId) return c.Mismatch(wire, "interface");
    auto v = c.Interface();
    if (!v.ok()) return v.error();
    if (v->is_nil()) {
      *out = Any();
    } else {
      *out = Any::FromValue(v->type_name(), v->concrete());
    }
    return {};
  }
  static Value ToValue(const Any& v) { return v.is_nil() ? Value() : Value::Interface(v.name(), v.value()); }
};

// Takes any wire type in dynamic form. Decoding only: a Value has no static type.
template <>
struct Codec<Value> {
  static base::Error Decode(DecodeContext& c, TypeId wire, Value* out) {
    auto v = c.Dynamic(wire);
    if (!v.ok()) return v.error();
    *out = std::move(*v);
    return {};
  }
};

namespace detail {

// Shared by the pointer-like codecs: a pointer is invisible on the wire.
template <class P, class T>
struct PointerCodec {
  static constexpr bool kIsStruct = Codec<T>::kIsStruct;
  static TypeId Id(EncodeContext& c) { return Codec<T>::Id(c); }
  static bool IsZero(const P& v) { return !v || Codec<T>::IsZero(*v); }
  static void Encode(EncodeContext& c, const P& v) {
    if (!v) {
      c.Fail("cannot encode a nil pointer outside a struct field");
      return;
    }
    Codec<T>::Encode(c, *v);
  }
  static Value ToValue(const P& v) { return v ? Codec<T>::ToValue(*v) : Value(); }
};

}  // namespace detail

template <class T>
struct Codec<std::optional<T>> : detail::PointerCodec<std::optional<T>, T> {
  static base::Error Decode(DecodeContext& c, TypeId wire, std::optional<T>* out) {
    if (!out->has_value()) out->emplace();
    return Codec<T>::Decode(c, wire, &**out);
  }
};

template <class T>
struct Codec<std::unique_ptr<T>> : detail::PointerCodec<std::unique_ptr<T>, T> {
  static base::Error Decode(DecodeContext& c, TypeId wire, std::unique_ptr<T>* out) {
    if (!*out) *out = std::make_unique<T>();
    return Codec<T>::Decode(c, wire, out->get());
  }
};

template <class T>
  requires(!std::same_as<T, uint8_t>)
struct Codec<std::vector<T>> {
  static constexpr bool kIsStruct = false;
  static TypeId Id(EncodeContext& c) {
    using V = std::vector<T>;
    if (TypeId id = c.Find(typeid(V))) return id;
    // Like Go, a slice takes its id after its element type.
    TypeId elem = Codec<T>::Id(c);
    if (TypeId id = c.Find(typeid(V))) return id;
    TypeId id = c.Assign(typeid(V));
    WireType w;
    w.kind = WireType::Kind::kSlice;
    w.id = id;
    w.elem = elem;
    c.SetDefinition(id, std::move(w));
    return id;
  }
  static bool IsZero(const std::vector<T>& v) { return v.empty(); }
  static void Encode(EncodeContext& c, const std::vector<T>& v) {
    c.Uint(v.size());
    for (const auto& e : v) Codec<T>::Encode(c, e);
  }
  static base::Error Decode(DecodeContext& c, TypeId wire, std::vector<T>* out) {
    const WireType* w = c.Definition(wire);
    if (w == nullptr || w->kind != WireType::Kind::kSlice) return c.Mismatch(wire, "slice");
    if (auto err = c.Enter()) return err;
    auto n = c.Count(w->elem);
    base::Error err = n.error();
    out->clear();
    for (uint64_t i = 0; !err && i < *n; ++i) {
      out->emplace_back();
      err = Codec<T>::Decode(c, w->elem, &out->back());
    }
    c.Leave();
    return err;
  }
  static Value ToValue(const std::vector<T>& v) {
    Value x = Value::Slice();
    for (const auto& e : v) x.Append(Codec<T>::ToValue(e));
    return x;
  }
};

template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static constexpr bool kIsStruct = false;
  static TypeId Id(EncodeContext& c) {
    using A = std::array<T, N>;
    if (TypeId id = c.Find(typeid(A))) return id;
    TypeId elem = Codec<T>::Id(c);
    if (TypeId id = c.Find(typeid(A))) return id;
    TypeId id = c.Assign(typeid(A));
    WireType w;
    w.kind = WireType::Kind::kArray;
    w.id = id;
    w.elem = elem;
    w.len = static_cast<int64_t>(N);
    c.SetDefinition(id, std::move(w));
    return id;
  }
  static bool IsZero(const std::array<T, N>&) { return false; }  // Go always sends arrays
  static void Encode(EncodeContext& c, const std::array<T, N>& v) {
    c.Uint(N);
    for (const auto& e : v) Codec<T>::Encode(c, e);
  }
  static base::Error Decode(DecodeContext& c, TypeId wire, std::array<T, N>* out) {
    const WireType* w = c.Definition(wire);
    if (w == nullptr || w->kind != WireType::Kind::kArray || w->len != int64_t(N)) {
      return c.Mismatch(wire, "array of length " + std::to_string(N));
    }
    if (auto err = c.Enter()) return err;
    auto n = c.Count(w->elem);
    base::Error err = n.error();
    if (!err && *n != N) err = c.Corrupt("array count differs from its length");
    for (size_t i = 0; !err && i < N; ++i) err = Codec<T>::Decode(c, w->elem, &(*out)[i]);
    c.Leave();
    return err;
  }
  static Value ToValue(const std::array<T, N>& v) {
    Value x = Value::Array();
    for (const auto& e : v) x.Append(Codec<T>::ToValue(e));
    return x;
  }
};

namespace detail {

template <class M>
struct MapCodec {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static constexpr bool kIsStruct = false;
  static TypeId Id(EncodeContext& c) {
    if (TypeId id = c.Find(typeid(M))) return id;
    TypeId key = Codec<K>::Id(c);
    TypeId elem = Codec<V>::Id(c);
    if (TypeId id = c.Find(typeid(M))) return id;
    TypeId id = c.Assign(typeid(M));
    WireType w;
    w.kind = WireType::Kind::kMap;
    w.id = id;
    w.key = key;
    w.elem = elem;
    c.SetDefinition(id, std::move(w));
    return id;
  }
  static bool IsZero(const M& v) { return v.empty(); }
  static void Encode(EncodeContext& c, const M& v) {
    c.Uint(v.size());
    for (const auto& [k, e] : v) {
      Codec<K>::Encode(c, k);
      Codec<V>::Encode(c, e);
    }
  }
  static base::Error Decode(DecodeContext& c, TypeId wire, M* out) {
    const WireType* w = c.Definition(wire);
    if (w == nullptr || w->kind != WireType::Kind::kMap) return c.Mismatch(wire, "map");
    if (auto err = c.Enter()) return err;
    auto n = c.Count(w->key, w->elem);
    base::Error err = n.error();
    out->clear();
    for (uint64_t i = 0; !err && i < *n; ++i) {
      K k{};
      V e{};
      err = Codec<K>::Decode(c, w->key, &k);
      if (!err) err = Codec<V>::Decode(c, w->elem, &e);
      if (!err) out->insert_or_assign(std::move(k), std::move(e));
    }
    c.Leave();
    return err;
  }
  static Value ToValue(const M& v) {
    Value x = Value::Map();
    for (const auto& [k, e] : v) x.AddEntry(Codec<K>::ToValue(k), Codec<V>::ToValue(e));
    return x;
  }
};

}  // namespace detail

template <class K, class V, class... R>
struct Codec<std::map<K, V, R...>> : detail::MapCodec<std::map<K, V, R...>> {};
template <class K, class V, class... R>
struct Codec<std::unordered_map<K, V, R...>> : detail::MapCodec<std::unordered_map<K, V, R...>> {};

// ---- Struct descriptions ----------------------------------------------------------

template <class C, class M, class Cd>
struct FieldDesc {
  using Class = C;
  using Member = M;
  using FieldCodec = Cd;
  std::string_view name;
  M C::*member;
};

// A field whose member's own type decides the wire type.
template <class C, class M>
constexpr FieldDesc<C, M, Codec<M>> Field(std::string_view name, M C::*member) {
  return {name, member};
}

// A field with a chosen codec, such as AsBytes.
template <class Cd, class C, class M>
constexpr FieldDesc<C, M, Cd> FieldAs(std::string_view name, M C::*member) {
  return {name, member};
}

template <class C, class... F>
struct StructDesc {
  std::string_view name;
  std::tuple<F...> fields;
};

template <class C, class... F>
constexpr StructDesc<C, F...> Struct(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::Class, C> && ...), "every field must belong to the struct");
  return {name, std::tuple<F...>(fields...)};
}

template <Described T>
struct Codec<T> {
  static constexpr bool kIsStruct = true;

  static const auto& Desc() {
    static const auto d = GobDescribe(Tag<T>{});
    return d;
  }
  static constexpr size_t kFields = std::tuple_size_v<std::remove_cvref_t<decltype(GobDescribe(Tag<T>{}).fields)>>;

  static TypeId Id(EncodeContext& c) {
    if (TypeId id = c.Find(typeid(T))) return id;
    // Like Go, a struct takes its id before its fields' types.
    TypeId id = c.Assign(typeid(T));
    WireType w;
    w.kind = WireType::Kind::kStruct;
    w.name = std::string(Desc().name);
    w.id = id;
    std::apply(
        [&](const auto&... f) {
          (w.fields.push_back({std::string(f.name), std::remove_cvref_t<decltype(f)>::FieldCodec::Id(c)}), ...);
        },
        Desc().fields);
    c.SetDefinition(id, std::move(w));
    return id;
  }

  static bool IsZero(const T&) { return false; }  // Go sends every struct, even a zero one

  static void Encode(EncodeContext& c, const T& v) {
    int index = 0;
    int last = -1;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using Cd = typename std::remove_cvref_t<decltype(f)>::FieldCodec;
                const auto& m = v.*(f.member);
                if (!Cd::IsZero(m)) {
                  c.Uint(index - last);
                  last = index;
                  Cd::Encode(c, m);
                }
                ++index;
              }(),
              ...);
        },
        Desc().fields);
    c.Byte(0);
  }

  static base::Error Decode(DecodeContext& c, TypeId wire, T* out) {
    const WireType* w = c.Definition(wire);
    if (w == nullptr || w->kind != WireType::Kind::kStruct) return c.Mismatch(wire, "struct");
    const auto& map = c.Fields(wire, typeid(T), Names());
    if (map.none_matched) return MakeError(kErrMismatch, "type mismatch: no fields matched");
    if (auto err = c.Enter()) return err;
    base::Error err;
    int64_t f = -1;
    const int64_t nfields = static_cast<int64_t>(w->fields.size());
    for (;;) {
      auto d = c.Uint();
      if (!d.ok()) {
        err = d.error();
        break;
      }
      if (*d == 0) break;
      if (*d > uint64_t(nfields - 1 - f)) {
        err = c.Corrupt("field number out of range");
        break;
      }
      f += static_cast<int64_t>(*d);
      TypeId fid = w->fields[f].id;
      int member = map.member[f];
      err = member < 0 ? c.Skip(fid) : DecodeMember(c, member, fid, out, std::make_index_sequence<kFields>());
      if (err) break;
    }
    c.Leave();
    return err;
  }

  static Value ToValue(const T& v) {
    Value x = Value::Struct(std::string(Desc().name));
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using Cd = typename std::remove_cvref_t<decltype(f)>::FieldCodec;
                const auto& m = v.*(f.member);
                if (!Cd::IsZero(m)) x.AddField(std::string(f.name), Cd::ToValue(m));
              }(),
              ...);
        },
        Desc().fields);
    return x;
  }

 private:
  static std::span<const std::string_view> Names() {
    static const std::array<std::string_view, kFields> names = std::apply(
        [](const auto&... f) { return std::array<std::string_view, kFields>{f.name...}; }, Desc().fields);
    return names;
  }

  template <size_t... I>
  static base::Error DecodeMember(DecodeContext& c, int member, TypeId wire, T* out, std::index_sequence<I...>) {
    base::Error err;
    (void)((member == int(I) ? (err = DecodeOne(c, std::get<I>(Desc().fields), wire, out), true) : false) || ...);
    return err;
  }

  template <class F>
  static base::Error DecodeOne(DecodeContext& c, const F& f, TypeId wire, T* out) {
    return F::FieldCodec::Decode(c, wire, &(out->*(f.member)));
  }
};

// ---- Interface values built from C++ values --------------------------------------

namespace detail {

template <class T>
class TypedHolder final : public TypedConcrete {
 public:
  explicit TypedHolder(T v) : v_(std::move(v)) {}
  TypeId Id(EncodeContext& ctx) const override { return Codec<T>::Id(ctx); }
  bool IsStruct() const override { return Codec<T>::kIsStruct; }
  void Encode(EncodeContext& ctx) const override { Codec<T>::Encode(ctx, v_); }

 private:
  T v_;
};

}  // namespace detail

template <class T>
Any Any::Of(std::string name, T value) {
  Any a;
  a.name_ = std::move(name);
  a.value_ = Codec<T>::ToValue(value);
  a.typed_ = std::make_shared<detail::TypedHolder<T>>(std::move(value));
  return a;
}

template <class F>
base::Error EncodeContext::EncodeMessage(TypeId id, bool is_struct, F&& encode_value, std::string& out) {
  err_ = base::Error();
  defs_out_.clear();
  std::string body;
  AppendInt(body, id);
  if (!is_struct) body.push_back(0);
  out_ = &body;
  SendDefinitions(id);
  encode_value();
  out_ = nullptr;
  if (!err_ && body.size() > max_message_) Fail("message too big");
  if (err_) {
    Rollback();
    return err_;
  }
  new_ids_.clear();
  new_sent_.clear();
  out += defs_out_;
  AppendMessage(out, body);
  return {};
}

}  // namespace zq::platform::gob
