/*
 * Numbers the types of a stream, writes each definition once, encodes interface values and passes
 * finished bytes to the sink. SendDefinitions needs SetDefinition to have run for an id, or it
 * records an error. Definitions collect in defs_out_, apart from the value growing in out_. The
 * lists new_ids_ and new_sent_ note what was added, which is what Rollback takes back.
 */
#include "platform/gob/encoder.h"

#include "base/text.h"

namespace zq::platform::gob {

TypeId EncodeContext::Find(std::type_index t) const {
  auto it = ids_.find(t);
  return it == ids_.end() ? 0 : it->second;
}

TypeId EncodeContext::Assign(std::type_index t) {
  TypeId id = next_++;
  ids_.emplace(t, id);
  new_ids_.push_back(t);
  return id;
}

void EncodeContext::SetDefinition(TypeId id, WireType def) { defs_[id] = std::move(def); }

void EncodeContext::Fail(std::string_view text) {
  if (!err_) err_ = MakeError(kErrEncode, text);
}

// Parent before children, depth first, in field order, as Go sends them.
void EncodeContext::SendDefinitions(TypeId id) {
  if (id < kFirstUserId || sent_.count(id)) return;
  auto it = defs_.find(id);
  if (it == defs_.end()) {
    Fail(base::Sprintf("type id %d has no definition", id));
    return;
  }
  // Marked before the recursion: a struct that refers to itself would otherwise recurse without
  // end.
  sent_.insert(id);
  new_sent_.push_back(id);
  const WireType& w = it->second;
  std::string body;
  AppendInt(body, -id);
  AppendWireType(body, w);
  AppendMessage(defs_out_, body);
  switch (w.kind) {
    case WireType::Kind::kStruct:
      for (const auto& f : w.fields) SendDefinitions(f.id);
      break;
    case WireType::Kind::kMap:
      SendDefinitions(w.key);
      SendDefinitions(w.elem);
      break;
    case WireType::Kind::kSlice:
    case WireType::Kind::kArray:
      SendDefinitions(w.elem);
      break;
    default:
      break;
  }
}

void EncodeContext::Rollback() {
  for (const auto& t : new_ids_) {
    auto it = ids_.find(t);
    defs_.erase(it->second);
    ids_.erase(it);
  }
  // Ids are handed out consecutively, so subtracting the count winds the counter back: with 65 and
  // 66 undone, 65 is next again.
  next_ -= static_cast<TypeId>(new_ids_.size());
  for (TypeId id : new_sent_) sent_.erase(id);
  new_ids_.clear();
  new_sent_.clear();
  defs_out_.clear();
}

void EncodeContext::Interface(const Any& a) {
  if (a.is_nil()) {
    Uint(0);
    return;
  }
  TypeId id = 0;
  bool is_struct = false;
  if (a.typed_) {
    id = a.typed_->Id(*this);
    is_struct = a.typed_->IsStruct();
  } else {
    switch (a.value().kind()) {
      case Value::Kind::kBool: id = kBoolId; break;
      case Value::Kind::kInt: id = kIntId; break;
      case Value::Kind::kUint: id = kUintId; break;
      case Value::Kind::kFloat: id = kFloatId; break;
      case Value::Kind::kComplex: id = kComplexId; break;
      case Value::Kind::kBytes: id = kBytesId; break;
      case Value::Kind::kString: id = kStringId; break;
      default:
        Fail("cannot encode an interface holding a decoded composite value; build it with Any::Of");
        return;
    }
  }
  SendDefinitions(id);
  Bytes(a.name());
  Int(id);
  std::string value;
  // A non-struct value has a zero byte in front, and the length written below counts it: "hi"
  // becomes 00 02 68 69, length 4.
  if (!is_struct) value.push_back(0);
  std::string* outer = out_;
  // The length must precede the value, so the value is built in a side buffer. A nested interface
  // does the same one level down, hence the saved pointer.
  out_ = &value;
  if (a.typed_) {
    a.typed_->Encode(*this);
  } else {
    const Value& v = a.value();
    switch (v.kind()) {
      case Value::Kind::kBool: Uint(v.bool_value() ? 1 : 0); break;
      case Value::Kind::kInt: Int(v.int_value()); break;
      case Value::Kind::kUint: Uint(v.uint_value()); break;
      case Value::Kind::kFloat: Float(v.float_value()); break;
      case Value::Kind::kComplex:
        Float(v.complex_value().real());
        Float(v.complex_value().imag());
        break;
      default: Bytes(v.text()); break;
    }
  }
  out_ = outer;
  Uint(value.size());
  out_->append(value);
}

base::Error Encoder::Write(const std::string& out) {
  if (auto err = sink_.Write(out)) {
    // This call returns the sink's own error; later calls to Encode return the wrapped copy.
    broken_ = err.Wrap("gob: stream broken by a failed write");
    return err;
  }
  return {};
}

}  // namespace zq::platform::gob
