/*
 * Encodes and decodes the low-level pieces of a gob stream: integers, floats, length-prefixed
 * bytes and type definitions. The Append functions extend a caller's string, and the Cursor
 * methods read the same forms back, advancing a position and reporting kErrCorrupt for truncated
 * or out-of-range input. Signed values, floats, lengths and field numbers all travel as the one
 * unsigned integer form. AppendWireType and ParseWireType treat a definition as nested structs
 * with delta-numbered fields, so the field and variant order in the two must stay in step.
 */
#include "platform/gob/wire.h"

#include <bit>
#include <cstring>

#include "base/text.h"

namespace zq::platform::gob {

base::Error MakeError(int code, std::string_view text) {
  std::string t = "gob: ";
  t += text;
  return base::Error(std::move(t), code);
}

namespace {

base::Error Corrupt(std::string_view text) { return MakeError(kErrCorrupt, text); }

}  // namespace

void AppendUint(std::string& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  // Counts the significant bytes, rounding up, and stores the count negated so that the first byte
  // is 0x80 or above and cannot be taken for a small value. For 256, nine bits give n = 2 and the
  // output fe 01 00.
  int n = (64 - std::countl_zero(v) + 7) / 8;
  out.push_back(static_cast<char>(-n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void AppendInt(std::string& out, int64_t v) {
  // Puts the sign in the lowest bit so that small negative numbers stay short: 3 becomes 6 and -3
  // becomes 5. Working on unsigned values keeps the shift defined for every input.
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  AppendUint(out, u);
}

// The byte swap moves the sign and exponent to the low end, where the trailing zero bytes of
// simple fractions become leading zeros that AppendUint drops. 1.5 is 3f f8 followed by six zero
// bytes and encodes as fe f8 3f.
void AppendFloat(std::string& out, double v) { AppendUint(out, __builtin_bswap64(std::bit_cast<uint64_t>(v))); }

void AppendBytes(std::string& out, std::string_view bytes) {
  AppendUint(out, bytes.size());
  out.append(bytes);
}

void AppendMessage(std::string& out, std::string_view body) {
  AppendUint(out, body.size());
  out.append(body);
}

base::Result<uint8_t> Cursor::Byte() {
  if (pos_ >= data_.size()) return Corrupt("unexpected end of message");
  return static_cast<uint8_t>(data_[pos_++]);
}

base::Result<uint64_t> Cursor::Uint() {
  if (pos_ >= data_.size()) return Corrupt("unexpected end of message");
  uint8_t b = static_cast<uint8_t>(data_[pos_++]);
  if (b < 0x80) return uint64_t(b);
  // Undoes the negated count: fe gives 2, while 80 gives 128 and is rejected below before any
  // further byte is read.
  int n = -static_cast<int8_t>(b);
  if (n > 8) return Corrupt("encoded unsigned integer out of range");
  if (left() < size_t(n)) return Corrupt("unexpected end of message");
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
  return v;
}

base::Result<int64_t> Cursor::Int() {
  auto u = Uint();
  if (!u.ok()) return u.error();
  uint64_t x = *u;
  // Reverses AppendInt: 5 has its low bit set, and the complement of 5 >> 1 is -3.
  if (x & 1) return static_cast<int64_t>(~(x >> 1));
  return static_cast<int64_t>(x >> 1);
}

base::Result<double> Cursor::Float() {
  auto u = Uint();
  if (!u.ok()) return u.error();
  return std::bit_cast<double>(__builtin_bswap64(*u));
}

base::Result<std::string_view> Cursor::Bytes() {
  auto n = Uint();
  if (!n.ok()) return n.error();
  // Comparing with the bytes left, before moving, keeps a huge length from overflowing the
  // position. The result is a view and not a copy, so a caller that keeps the bytes has to copy
  // them, as ReadName does.
  if (*n > left()) return Corrupt("string or byte slice longer than its message");
  std::string_view v = data_.substr(pos_, *n);
  pos_ += *n;
  return v;
}

// ---- Definitions ---------------------------------------------------------------

namespace {

// Walks a struct's field list: calls on_field(index) for each field present.
template <class F>
base::Error WalkFields(Cursor& c, int nfields, F&& on_field) {
  // Starts at -1 so that field 0 arrives as delta 1, leaving 0 free to mark the end of the struct.
  // The range check comes before the addition, so f stays below nfields and cannot overflow. The
  // callback must consume exactly its field's value, or the next delta is read from the wrong
  // place.
  int64_t f = -1;
  for (;;) {
    auto d = c.Uint();
    if (!d.ok()) return d.error();
    if (*d == 0) return {};
    if (*d > uint64_t(nfields - 1 - f)) return Corrupt("field number out of range in type definition");
    f += static_cast<int64_t>(*d);
    if (auto err = on_field(static_cast<int>(f))) return err;
  }
}

base::Error ReadName(Cursor& c, const Limits& limits, std::string* out) {
  auto s = c.Bytes();
  if (!s.ok()) return s.error();
  if (s->size() > limits.max_name) return Corrupt("name too long in type definition");
  out->assign(*s);
  return {};
}

base::Error ReadId(Cursor& c, TypeId* out) {
  auto v = c.Int();
  if (!v.ok()) return v.error();
  *out = *v;
  return {};
}

// CommonType {Name string; Id int}, and fieldType {Name string; Id int}.
base::Error ReadNameAndId(Cursor& c, const Limits& limits, std::string* name, TypeId* id) {
  return WalkFields(c, 2, [&](int f) { return f == 0 ? ReadName(c, limits, name) : ReadId(c, id); });
}

void AppendNameAndId(std::string& out, std::string_view name, TypeId id) {
  // Holds the last field written: with a name present the id gets delta 1, and with an empty name
  // it gets delta 2.
  int last = -1;
  if (!name.empty()) {
    AppendUint(out, 1);
    AppendBytes(out, name);
    last = 0;
  }
  if (id != 0) {
    AppendUint(out, 1 - last);
    AppendInt(out, id);
  }
  out.push_back(0);
}

}  // namespace

void AppendWireType(std::string& out, const WireType& t) {
  using K = WireType::Kind;
  int variant = -1;
  switch (t.kind) {
    case K::kNone: out.push_back(0); return;
    case K::kArray: variant = 0; break;
    case K::kSlice: variant = 1; break;
    case K::kStruct: variant = 2; break;
    case K::kMap: variant = 3; break;
    case K::kGobEncoder: variant = 4; break;
    case K::kBinaryMarshaler: variant = 5; break;
    case K::kTextMarshaler: variant = 6; break;
  }
  AppendUint(out, variant + 1);
  // Field 0 of every variant is the CommonType, a struct: always sent.
  AppendUint(out, 1);
  AppendNameAndId(out, t.name, t.id);
  int last = 0;
  // A zero value is skipped and last stays put, so the next delta spans the gap: a map whose key
  // id is 0 sends its element id with delta 2.
  auto int_field = [&](int index, int64_t v) {
    if (v == 0) return;
    AppendUint(out, index - last);
    AppendInt(out, v);
    last = index;
  };
  switch (t.kind) {
    case K::kArray:
      int_field(1, t.elem);
      int_field(2, t.len);
      break;
    case K::kSlice:
      int_field(1, t.elem);
      break;
    case K::kMap:
      int_field(1, t.key);
      int_field(2, t.elem);
      break;
    case K::kStruct:
      if (!t.fields.empty()) {
        AppendUint(out, 1);
        // Slice elements follow the count without deltas or indexes; each one is closed by its own
        // zero byte.
        AppendUint(out, t.fields.size());
        for (const auto& f : t.fields) AppendNameAndId(out, f.name, f.id);
      }
      break;
    default:
      break;
  }
  out.push_back(0);  // end of the variant
  out.push_back(0);  // end of wireType
}

base::Result<WireType> ParseWireType(Cursor& c, const Limits& limits) {
  using K = WireType::Kind;
  WireType t;
  auto variant = [&](int f) -> base::Error {
    // WalkFields would accept several variants in ascending order, so the second is refused here.
    // A definition with no variant is not an error and comes back as kNone.
    if (t.kind != K::kNone) return Corrupt("type definition with more than one kind");
    static constexpr K kinds[] = {K::kArray,      K::kSlice,           K::kStruct,        K::kMap,
                                  K::kGobEncoder, K::kBinaryMarshaler, K::kTextMarshaler};
    // The table order must match the variant numbers in AppendWireType; the limit of 7 passed to
    // WalkFields keeps f inside it.
    t.kind = kinds[f];
    auto common = [&](int g) -> base::Error {
      if (g == 0) return ReadNameAndId(c, limits, &t.name, &t.id);
      return {};
    };
    switch (t.kind) {
      case K::kArray:
        return WalkFields(c, 3, [&](int g) -> base::Error {
          if (g == 0) return common(g);
          if (g == 1) return ReadId(c, &t.elem);
          auto n = c.Int();
          if (!n.ok()) return n.error();
          if (*n < 0 || uint64_t(*n) > limits.max_array_len) return Corrupt("array length out of range");
          t.len = *n;
          return {};
        });
      case K::kSlice:
        return WalkFields(c, 2, [&](int g) { return g == 0 ? common(g) : ReadId(c, &t.elem); });
      case K::kMap:
        return WalkFields(c, 3, [&](int g) {
          if (g == 0) return common(g);
          return ReadId(c, g == 1 ? &t.key : &t.elem);
        });
      case K::kStruct:
        return WalkFields(c, 2, [&](int g) -> base::Error {
          if (g == 0) return common(g);
          auto n = c.Uint();
          if (!n.ok()) return n.error();
          // Must come before the resize, so that a false count cannot force a large allocation.
          // Each element takes at least its closing zero byte, so a count above the bytes left can
          // never be met.
          if (*n > limits.max_fields || *n > c.left()) return Corrupt("too many fields in type definition");
          t.fields.resize(*n);
          for (auto& fld : t.fields) {
            if (auto err = ReadNameAndId(c, limits, &fld.name, &fld.id)) return err;
          }
          return {};
        });
      default:
        return WalkFields(c, 1, common);
    }
  };
  if (auto err = WalkFields(c, 7, variant)) return err;
  return t;
}

// Checks the built-in ids first, so def may be null for them; for other ids a null def is reported
// as an undefined type.
std::string_view KindName(TypeId id, const WireType* def) {
  switch (id) {
    case kBoolId: return "bool";
    case kIntId: return "int";
    case kUintId: return "uint";
    case kFloatId: return "float";
    case kBytesId: return "bytes";
    case kStringId: return "string";
    case kComplexId: return "complex";
    case kInterfaceId: return "interface";
    default: break;
  }
  if (def == nullptr) return "undefined type";
  switch (def->kind) {
    case WireType::Kind::kNone: return "type without kind";
    case WireType::Kind::kArray: return "array";
    case WireType::Kind::kSlice: return "slice";
    case WireType::Kind::kStruct: return "struct";
    case WireType::Kind::kMap: return "map";
    default: return "marshalled type";
  }
}

}  // namespace zq::platform::gob
