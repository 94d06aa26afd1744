/*
 * Builds, compares and prints tagged values that can stand for data of any record type. The
 * factories set the kind and fill the storage it uses: u_ for bools and integers, f_ and imag_ for
 * floating point, text_ for strings, bytes and type names, items_ for nested values. Accessors
 * such as int_value do not check the kind, so callers look at kind() first. Equality and String
 * switch on the kind and recurse through items_.
 */
#include "platform/gob/value.h"

#include "base/text.h"

namespace zq::platform::gob {

Value Value::Bool(bool v) {
  Value x;
  x.kind_ = Kind::kBool;
  x.u_ = v ? 1 : 0;
  return x;
}

Value Value::Int(int64_t v) {
  Value x;
  x.kind_ = Kind::kInt;
  // Keeps the two's complement bits in the unsigned member, and int_value casts them back, so
  // negative numbers survive unchanged.
  x.u_ = static_cast<uint64_t>(v);
  return x;
}

Value Value::Uint(uint64_t v) {
  Value x;
  x.kind_ = Kind::kUint;
  x.u_ = v;
  return x;
}

Value Value::Float(double v) {
  Value x;
  x.kind_ = Kind::kFloat;
  x.f_ = v;
  return x;
}

Value Value::Complex(std::complex<double> v) {
  Value x;
  x.kind_ = Kind::kComplex;
  x.f_ = v.real();
  x.imag_ = v.imag();
  return x;
}

Value Value::Bytes(std::string v) {
  Value x;
  x.kind_ = Kind::kBytes;
  x.text_ = std::move(v);
  return x;
}

Value Value::String(std::string v) {
  Value x;
  x.kind_ = Kind::kString;
  x.text_ = std::move(v);
  return x;
}

Value Value::Interface(std::string name, Value concrete) {
  Value x;
  x.kind_ = Kind::kInterface;
  x.text_ = std::move(name);
  x.items_.push_back(std::move(concrete));
  return x;
}

Value Value::Struct(std::string type_name) {
  Value x;
  x.kind_ = Kind::kStruct;
  x.text_ = std::move(type_name);
  return x;
}

Value Value::Slice() {
  Value x;
  x.kind_ = Kind::kSlice;
  return x;
}

Value Value::Array() {
  Value x;
  x.kind_ = Kind::kArray;
  return x;
}

Value Value::Map() {
  Value x;
  x.kind_ = Kind::kMap;
  return x;
}

// Searches linearly and returns the first match if a name occurs twice. The pointer refers into
// items_, so adding a field afterwards may invalidate it.
const Value* Value::Find(std::string_view field) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == field) return &items_[i];
  }
  return nullptr;
}

// Both vectors must grow together, since a field's name and value are matched by index alone.
void Value::AddField(std::string name, Value v) {
  names_.push_back(std::move(name));
  items_.push_back(std::move(v));
}

void Value::AddEntry(Value key, Value v) {
  items_.push_back(std::move(key));
  items_.push_back(std::move(v));
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kNil: return true;
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint: return u_ == o.u_;
    // The second half holds only when both sides are NaN, so a decoded NaN equals the expected
    // one.
    case Kind::kFloat: return f_ == o.f_ || (f_ != f_ && o.f_ != o.f_);
    case Kind::kComplex: return f_ == o.f_ && imag_ == o.imag_;
    case Kind::kBytes:
    case Kind::kString: return text_ == o.text_;
    // Struct field names and their order count; the struct's type name does
    // not, as it does not on the wire.
    case Kind::kStruct: return names_ == o.names_ && items_ == o.items_;
    // Interfaces compare by name and concrete value, slices and arrays by element. Map entries
    // compare in stored order, so the same entries added in another order are not equal.
    default: return text_ == o.text_ && items_ == o.items_;
  }
}

std::string Value::String() const {
  switch (kind_) {
    case Kind::kNil: return "<nil>";
    case Kind::kBool: return u_ ? "true" : "false";
    case Kind::kInt: return base::ToText(int_value());
    case Kind::kUint: return base::ToText(u_);
    case Kind::kFloat: return base::FormatFloat(f_);
    case Kind::kComplex: return "(" + base::FormatFloat(f_) + (imag_ >= 0 ? "+" : "") + base::FormatFloat(imag_) + "i)";
    case Kind::kBytes: return base::Sprintf("%x", std::vector<uint8_t>(text_.begin(), text_.end()));
    case Kind::kString: return base::Quote(text_);
    case Kind::kInterface: return text_ + "(" + items_[0].String() + ")";
    case Kind::kStruct: {
      std::string s = "{";
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i) s += ' ';
        s += names_[i] + ":" + items_[i].String();
      }
      return s + "}";
    }
    case Kind::kSlice:
    case Kind::kArray: {
      std::string s = "[";
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i) s += ' ';
        s += items_[i].String();
      }
      return s + "]";
    }
    case Kind::kMap: {
      std::string s = "map[";
      // Uses size(), not items_.size(), because a map stores keys and values alternately: three
      // entries occupy six items.
      for (size_t i = 0; i < size(); ++i) {
        if (i) s += ' ';
        s += key(i).String() + ":" + value(i).String();
      }
      return s + "]";
    }
  }
  return "?";
}

// Leaves typed_ unset, so the value exists in dynamic form only. An empty name makes the result
// count as nil whatever the concrete value is.
Any Any::FromValue(std::string name, Value concrete) {
  Any a;
  a.name_ = std::move(name);
  a.value_ = std::move(concrete);
  return a;
}

std::string Any::String() const { return is_nil() ? "<nil>" : name_ + "(" + value_.String() + ")"; }

}  // namespace zq::platform::gob
