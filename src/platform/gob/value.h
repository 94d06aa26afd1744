// Dynamic values of the typed record stream: what the decoder yields for data
// whose type is not known in advance (interface values, fields of any type,
// whole records read without a C++ type), and `Any`, the C++ form of a Go
// interface{} field.
//
//   gob::Value v = ...;                       // e.g. from Decoder::DecodeValue
//   if (const gob::Value* x = v.Find("X")) use(x->int_value());
//
// A struct value holds the fields that were on the wire; a field that is
// absent has its type's zero value (the sender leaves zero fields out).
// Values are plain data: copyable, safe to share between threads read-only.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gob/wire.h"

namespace zq::platform::gob {

class Value {
 public:
  enum class Kind : uint8_t {
    kNil,        // nothing: a nil interface, or no value yet
    kBool,
    kInt,
    kUint,
    kFloat,
    kComplex,
    kBytes,      // also the payload of a marshalled type
    kString,
    kInterface,  // a non-nil interface: the concrete type's name and its value
    kStruct,
    kSlice,
    kArray,
    kMap,
  };

  Value() = default;
  static Value Bool(bool v);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  static Value Float(double v);
  static Value Complex(std::complex<double> v);
  static Value Bytes(std::string v);
  static Value String(std::string v);
  static Value Interface(std::string name, Value concrete);
  static Value Struct(std::string type_name);
  static Value Slice();
  static Value Array();
  static Value Map();

  Kind kind() const { return kind_; }
  bool is_nil() const { return kind_ == Kind::kNil; }

  bool bool_value() const { return u_ != 0; }
  int64_t int_value() const { return static_cast<int64_t>(u_); }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  std::complex<double> complex_value() const { return {f_, imag_}; }
  // String and bytes contents.
  const std::string& text() const { return text_; }
  // The struct's type name, or the interface's concrete type name.
  const std::string& type_name() const { return text_; }

  // Slice and array elements; struct field values; map entries (count).
  size_t size() const { return kind_ == Kind::kMap ? items_.size() / 2 : items_.size(); }
  const Value& item(size_t i) const { return items_[i]; }
  // Struct fields.
  const std::string& field_name(size_t i) const { return names_[i]; }
  const Value* Find(std::string_view field) const;
  // Map entries.
  const Value& key(size_t i) const { return items_[2 * i]; }
  const Value& value(size_t i) const { return items_[2 * i + 1]; }
  // The interface's concrete value.
  const Value& concrete() const { return items_[0]; }

  // Building.
  void Append(Value v) { items_.push_back(std::move(v)); }
  void AddField(std::string name, Value v);
  void AddEntry(Value key, Value v);

  bool operator==(const Value& o) const;
  // A readable form for logs and test failures: 7, "x", [1 2], {X:1 Y:2},
  // map[k:v], main.Pt({X:1}).
  std::string String() const;

 private:
  Kind kind_ = Kind::kNil;
  uint64_t u_ = 0;
  double f_ = 0;
  double imag_ = 0;
  std::string text_;
  std::vector<std::string> names_;
  std::vector<Value> items_;
};

class EncodeContext;

namespace detail {
// A typed concrete value behind an interface, as the encoder needs it.
class TypedConcrete {
 public:
  virtual ~TypedConcrete() = default;
  virtual TypeId Id(EncodeContext& ctx) const = 0;
  virtual bool IsStruct() const = 0;
  virtual void Encode(EncodeContext& ctx) const = 0;
};
}  // namespace detail

// The C++ form of a Go interface{} field: nil, or a concrete value with the
// name it is registered under on the Go side ("string", "int", "main.Pt").
//
//   gob::Any plan = gob::Any::String("full scan");
//   gob::Any pt = gob::Any::Of("main.Pt", Pt{1, 2});   // Pt described in codec.h terms
//
// A decoded Any holds its concrete value in dynamic form; it can be encoded
// again when that value is a scalar. Any built with `Of` encodes its C++ value.
class Any {
 public:
  Any() = default;  // nil
  static Any String(std::string s) { return FromValue("string", Value::String(std::move(s))); }
  static Any FromValue(std::string name, Value concrete);
  // Defined in codec.h.
  template <class T>
  static Any Of(std::string name, T value);

  bool is_nil() const { return name_.empty(); }
  const std::string& name() const { return name_; }
  // The concrete value; kNil for a nil interface.
  const Value& value() const { return value_; }

  // Same name and same concrete value.
  bool operator==(const Any& o) const { return name_ == o.name_ && value_ == o.value_; }
  std::string String() const;

 private:
  friend class EncodeContext;
  std::string name_;
  Value value_;
  std::shared_ptr<const detail::TypedConcrete> typed_;
};

}  // namespace zq::platform::gob
