// The primitive layer of the typed record stream (Go's gob wire format):
// integer, float and byte-string encodings, type ids, the type definitions
// carried on the stream, error codes and the bounds applied to hostile input.
//
// Everything here is pure and safe from any thread. The encoder and decoder
// (encoder.h, decoder.h) are built on it; record types are described in
// codec.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace zq::platform::gob {

// Type ids are chosen by the sender and mean nothing beyond one stream, apart
// from the predefined ones below.
using TypeId = int64_t;

inline constexpr TypeId kBoolId = 1;
inline constexpr TypeId kIntId = 2;   // every signed width
inline constexpr TypeId kUintId = 3;  // every unsigned width
inline constexpr TypeId kFloatId = 4;
inline constexpr TypeId kBytesId = 5;
inline constexpr TypeId kStringId = 6;
inline constexpr TypeId kComplexId = 7;
inline constexpr TypeId kInterfaceId = 8;
// The structs that type definitions themselves are made of.
inline constexpr TypeId kWireTypeId = 16;
inline constexpr TypeId kArrayTypeId = 17;
inline constexpr TypeId kCommonTypeId = 18;
inline constexpr TypeId kSliceTypeId = 19;
inline constexpr TypeId kStructTypeId = 20;
inline constexpr TypeId kFieldTypeId = 21;
inline constexpr TypeId kFieldSliceId = 22;
inline constexpr TypeId kMapTypeId = 23;
inline constexpr TypeId kMarshalerTypeId = 24;
// Ids a stream may define: [kFirstUserId, kMaxUserId].
inline constexpr TypeId kFirstUserId = 65;
inline constexpr TypeId kMaxUserId = (TypeId(1) << 31) - 1;

// Codes of the errors of this library (base::Error::code()).
inline constexpr int kErrEndOfStream = 1;  // the stream ended cleanly between two messages
inline constexpr int kErrCorrupt = 2;      // malformed input, a message cut short, a bound exceeded
inline constexpr int kErrMismatch = 3;     // well-formed, but not storable in the C++ type asked for
inline constexpr int kErrIo = 4;           // the byte source or sink failed
inline constexpr int kErrEncode = 5;       // a value that cannot be encoded

// Bounds for input from a peer that may be hostile. The defaults fit records
// of a few kilobytes with generous room.
struct Limits {
  size_t max_message = size_t(16) << 20;  // bytes in one message
  int max_depth = 32;                     // struct, slice, array, map and interface levels
  size_t max_types = 1024;                // definitions per stream
  size_t max_fields = 1024;               // fields per struct definition
  size_t max_name = 1024;                 // bytes in a type or field name
  uint64_t max_array_len = uint64_t(1) << 20;
  uint64_t max_elements = uint64_t(1) << 20;  // slice, array and map elements per value
  int max_inline_definitions = 16;            // per interface value
  int max_continuations = 16;                 // extra messages one value may span
  // All messages of one value together hold at most 2 * max_message bytes.
};

// ---- Primitive encodings -----------------------------------------------------

// Minimal unsigned form: one byte below 128, else the negated byte count and
// the big-endian bytes.
void AppendUint(std::string& out, uint64_t v);
// Bit 0 carries the sign: x >= 0 is x << 1, x < 0 is (~x << 1) | 1.
void AppendInt(std::string& out, int64_t v);
// The IEEE-754 bits byte-reversed, as an unsigned integer.
void AppendFloat(std::string& out, double v);
// Length and raw bytes (strings and byte slices alike).
void AppendBytes(std::string& out, std::string_view bytes);
// One message: its length, then the body.
void AppendMessage(std::string& out, std::string_view body);

// Reads primitives from one message. Never reads past the end it was given.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(std::string_view data) : data_(data) {}

  size_t left() const { return data_.size() - pos_; }
  bool empty() const { return pos_ == data_.size(); }

  base::Result<uint64_t> Uint();
  base::Result<int64_t> Int();
  base::Result<double> Float();
  // A length-prefixed byte string; it must lie inside this message.
  base::Result<std::string_view> Bytes();
  base::Result<uint8_t> Byte();

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// An error of this library: "gob: " and the text, with the code.
base::Error MakeError(int code, std::string_view text);

// ---- Type definitions ----------------------------------------------------------

struct WireField {
  std::string name;
  TypeId id = 0;
  bool operator==(const WireField&) const = default;
};

// One definition as it travels (a value of the predefined struct wireType).
struct WireType {
  enum class Kind : uint8_t {
    kNone,  // no variant set: accepted as a definition, unusable for values
    kArray,
    kSlice,
    kStruct,
    kMap,
    kGobEncoder,  // the three marshalled kinds: values are byte strings
    kBinaryMarshaler,
    kTextMarshaler,
  };
  Kind kind = Kind::kNone;
  std::string name;  // informational only: never relied on
  TypeId id = 0;     // informational only (the definition's own id)
  TypeId elem = 0;   // array, slice, map
  TypeId key = 0;    // map
  int64_t len = 0;   // array
  std::vector<WireField> fields;  // struct, in the sender's order

  bool operator==(const WireType&) const = default;
};

// The wireType value of a definition (without message framing or type id),
// with zero fields left out as Go's encoder does.
void AppendWireType(std::string& out, const WireType& t);
// Reads a wireType value; rejects more than one variant and oversized names,
// field lists and array lengths.
base::Result<WireType> ParseWireType(Cursor& c, const Limits& limits);

// The kind names used in error texts: "int", "struct", ...
std::string_view KindName(TypeId id, const WireType* def);

}  // namespace zq::platform::gob
