// JSON writing with the service link's rules.
//
// Output is compact; record members come in the order the record writes them;
// map entries in ascending key order; floats in the shortest form that reads
// back, plain unless below 1e-6 or at least 1e21 (then 1e-7, 1e+21); NaN and
// infinities fail; "<", ">", "&", U+2028 and U+2029 are escaped, invalid UTF-8
// becomes U+FFFD; byte arrays are base64 strings.
//
// A record writes itself with a `WriteJson(json::Writer&) const` member:
//
//   void Event::WriteJson(json::Writer& w) const {
//     w.BeginObject();
//     json::Field(w, "id", Id);
//     json::FieldOmitEmpty(w, "metric", Metric);
//     json::FieldAsString(w, "digest", Digest);
//     w.EndObject();
//   }
//   auto body = json::Marshal(event);  // Result<std::string>
//
// `std::optional<T>` stands for a value that may be absent (written as null,
// or left out by FieldOmitEmpty), so absent and empty lists stay apart.
// Reading is done with nlohmann::json; see `ReadUint64` for as-string fields.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace zq::base::json {

// Appends s as a JSON string (with quotes). `html` escapes <, > and &.
void AppendString(std::string& out, std::string_view s, bool html = true);
// The float text of the service link, or an error for NaN and infinities.
Result<std::string> FloatText(double v);
// Valid JSON text without the blanks between its tokens, with <, >, &,
// U+2028 and U+2029 escaped inside strings; an error for invalid text.
Result<std::string> Compact(std::string_view text);

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // Fails the writer for NaN and infinities.
  Writer& Float(double v);
  // A byte array: standard base64 with padding, as a string.
  Writer& Bytes(std::string_view raw);
  // A 64-bit value marked as-string: its decimal digits in quotes.
  Writer& QuotedUint(uint64_t v);
  Writer& QuotedInt(int64_t v);
  // Text that already is JSON: written compacted; invalid text fails the writer.
  Writer& Raw(std::string_view json);

  void SetError(Error e) {
    if (err_.ok()) err_ = std::move(e);
  }
  const Error& error() const { return err_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
  Error err_;
};

// Pre-encoded JSON carried as is (a raw message).
struct RawMessage {
  std::string json;  // empty means null
};

template <class T>
concept Record = requires(const T& v, Writer& w) { v.WriteJson(w); };

template <class T>
void Write(Writer& w, const T& v);

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPtr : std::false_type {};
template <class T>
struct IsPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsPtr<std::unique_ptr<T>> : std::true_type {};

template <class K>
std::string KeyText(const K& k) {
  if constexpr (std::is_convertible_v<K, std::string_view>) {
    return std::string(std::string_view(k));
  } else {
    static_assert(std::is_integral_v<K>, "map keys are texts or integers");
    return std::to_string(k);
  }
}
}  // namespace detail

template <class T>
void Write(Writer& w, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (Record<U>) {
    v.WriteJson(w);
  } else if constexpr (std::is_same_v<U, RawMessage>) {
    if (v.json.empty()) {
      w.Null();
    } else {
      w.Raw(v.json);
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<U>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    w.Float(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<U, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) {
    w.Bytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (detail::IsOptional<U>::value || detail::IsPtr<U>::value) {
    if (!v) {
      w.Null();
    } else {
      Write(w, *v);
    }
  } else if constexpr (detail::IsVector<U>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (detail::IsMap<U>::value) {
    std::map<std::string, const typename U::mapped_type*> sorted;
    for (const auto& [k, val] : v) sorted.emplace(detail::KeyText(k), &val);
    w.BeginObject();
    for (const auto& [k, val] : sorted) {
      w.Key(k);
      Write(w, *val);
    }
    w.EndObject();
  } else {
    static_assert(sizeof(U) == 0, "no JSON form: give the type a WriteJson member");
  }
}

// Whether omit-when-empty leaves the value out: 0, false, empty text, an empty
// or absent list or map, an absent reference. Records are never empty.
template <class T>
bool IsEmpty(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::IsOptional<U>::value || detail::IsPtr<U>::value) {
    return !v;
  } else if constexpr (std::is_same_v<U, RawMessage>) {
    return v.json.empty();
  } else if constexpr (std::is_arithmetic_v<U>) {
    return v == U{};
  } else if constexpr (std::is_convertible_v<U, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (detail::IsVector<U>::value || detail::IsMap<U>::value) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
void Field(Writer& w, std::string_view key, const T& v) {
  w.Key(key);
  Write(w, v);
}

template <class T>
void FieldOmitEmpty(Writer& w, std::string_view key, const T& v) {
  if (!IsEmpty(v)) Field(w, key, v);
}

// A 64-bit field marked as-string.
inline void FieldAsString(Writer& w, std::string_view key, uint64_t v) {
  w.Key(key);
  w.QuotedUint(v);
}
inline void FieldAsStringOmitEmpty(Writer& w, std::string_view key, uint64_t v) {
  if (v != 0) FieldAsString(w, key, v);
}

template <class T>
Result<std::string> Marshal(const T& v) {
  Writer w;
  Write(w, v);
  if (!w.error().ok()) return w.error();
  return w.Take();
}

// ---- Reading, over nlohmann::json --------------------------------------------
//
// A record reads itself with a `ReadJson(const nlohmann::json&)` member
// returning Error; `ReadField` fills one member: a missing key or a null
// leaves the member as it was, keys the record does not know are ignored, and
// a value of the wrong kind is an error naming the key.
//
//   base::Error Host::ReadJson(const nlohmann::json& j) {
//     if (auto e = json::ReadFieldAsString(j, "id", ID)) return e;
//     return json::ReadField(j, "name", Name);
//   }

// Parses text; a syntax error is returned as an error value.
Result<nlohmann::json> Parse(std::string_view text);

// ---- Reading outside input ---------------------------------------------------
//
// Answers from peers are read with bounds: nesting deeper than `max_depth`
// is refused, and so is a tree whose allocations (estimated per node) would
// pass `max_memory`. Bytes that are not UTF-8 read as U+FFFD each, as the
// writer makes them. Errors name the offset into the text, never its bytes.
//
//   auto tree = json::ParseFirst(body, {.max_memory = 8 * body.size()});
//   json::ReadAllowance allowance(8 * body.size());
//   if (auto e = json::Read(tree.value(), answer)) ...

// The error code of text that holds no value, only blanks.
inline constexpr int kEndOfInput = 1;

struct ReadLimits {
  size_t max_depth = 64;
  size_t max_memory = 0;  // 0: no bound
};

// Parses the first JSON value of text; what follows it is not read.
Result<nlohmann::json> ParseFirst(std::string_view text, const ReadLimits& limits);

// The text with each byte that is not part of valid UTF-8 replaced by the
// JSON escape of U+FFFD; nullopt when the text is valid (the common case,
// no copy).
std::optional<std::string> EscapeInvalidUTF8(std::string_view text);

// While it lives, bounds what `Read` allocates for the lists and maps it
// fills on this thread (the records' own size per element); over the bound
// `Read` fails. Scopes nest; the innermost applies.
class ReadAllowance {
 public:
  explicit ReadAllowance(size_t bytes);
  ~ReadAllowance();
  ReadAllowance(const ReadAllowance&) = delete;
  ReadAllowance& operator=(const ReadAllowance&) = delete;

 private:
  ReadAllowance* outer_;
  size_t limit_;
  size_t left_;
  friend Error ChargeRead(size_t bytes);
};
// Takes bytes from this thread's allowance; an error when it has too few.
Error ChargeRead(size_t bytes);
// A 64-bit field marked as-string: accepts "123" and, leniently, 123.
Result<uint64_t> ReadUint64(const nlohmann::json& v);

template <class T>
concept ReadableRecord = requires(T& v, const nlohmann::json& j) {
  { v.ReadJson(j) } -> std::same_as<Error>;
};

template <class T>
Error Read(const nlohmann::json& j, T& out);

namespace detail {
Error KindError(const nlohmann::json& j, const char* want);
template <class I>
Error ReadInteger(const nlohmann::json& j, I& out) {
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) return KindError(j, "a smaller integer");
    out = static_cast<I>(v);
    return {};
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (v < 0) return KindError(j, "an unsigned integer");
      if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
        return KindError(j, "a smaller integer");
      }
    } else {
      if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<I>::max())) {
        return KindError(j, "a smaller integer");
      }
    }
    out = static_cast<I>(v);
    return {};
  }
  return KindError(j, "an integer");
}
Error ReadBytes(const nlohmann::json& j, std::vector<uint8_t>& out);
template <class U>
Error ReadScalar(const nlohmann::json& j, U& out) {
  if constexpr (std::is_same_v<U, bool>) {
    if (!j.is_boolean()) return detail::KindError(j, "a boolean");
    out = j.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<U>) {
    return detail::ReadInteger(j, out);
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!j.is_number()) return detail::KindError(j, "a number");
    out = j.get<U>();
    return {};
  } else {
    static_assert(std::is_same_v<U, std::string>);
    if (!j.is_string()) return detail::KindError(j, "a string");
    out = j.get<std::string>();
    return {};
  }
}
}  // namespace detail

template <class T>
Error Read(const nlohmann::json& j, T& out) {
  using U = std::remove_cvref_t<T>;
  if constexpr (ReadableRecord<U>) {
    if (j.is_null()) return {};
    if (!j.is_object()) return detail::KindError(j, "an object");
    return out.ReadJson(j);
  } else if constexpr (std::is_same_v<U, RawMessage>) {
    out.json = j.dump();
    return {};
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    out = j;
    return {};
  } else if constexpr (std::is_arithmetic_v<U> || std::is_same_v<U, std::string>) {
    // A null leaves a plain value or a record as it was, wherever it stands
    // (an array element, a map value): {"x":null} reads as {"x":""}, not as
    // an error.
    if (j.is_null()) return {};
    return detail::ReadScalar(j, out);
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    return detail::ReadBytes(j, out);
  } else if constexpr (detail::IsOptional<U>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename U::value_type v{};
    if (auto e = Read(j, v)) return e;
    out = std::move(v);
    return {};
  } else if constexpr (detail::IsVector<U>::value) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_array()) return detail::KindError(j, "an array");
    if (auto e = ChargeRead(j.size() * sizeof(typename U::value_type))) return e;
    U tmp;
    tmp.reserve(j.size());
    for (const auto& e : j) {
      typename U::value_type v{};
      if (auto err = Read(e, v)) return err;
      tmp.push_back(std::move(v));
    }
    out = std::move(tmp);
    return {};
  } else if constexpr (detail::IsMap<U>::value) {
    static_assert(std::is_same_v<typename U::key_type, std::string>, "maps read with text keys");
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_object()) return detail::KindError(j, "an object");
    // A node of a tree map or hash map is about the entry and four pointers.
    if (auto e = ChargeRead(j.size() * (sizeof(typename U::value_type) + 32))) return e;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename U::mapped_type v{};
      if (auto err = Read(it.value(), v)) return err.Wrap("json: field " + it.key());
      out[it.key()] = std::move(v);
    }
    return {};
  } else {
    static_assert(sizeof(U) == 0, "no JSON reading: give the type a ReadJson member");
  }
}

template <class T>
Error ReadField(const nlohmann::json& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if constexpr (detail::IsOptional<std::remove_cvref_t<T>>::value) {
      if (it != obj.end()) out.reset();
    }
    return {};
  }
  Error e = Read(*it, out);
  if (e) return e.Wrap("json: field " + std::string(key));
  return {};
}

inline Error ReadFieldAsString(const nlohmann::json& obj, std::string_view key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  auto r = ReadUint64(*it);
  if (!r.ok()) return r.error().Wrap("json: field " + std::string(key));
  out = r.value();
  return {};
}

// Parses text and reads it into out.
template <class T>
Error Unmarshal(std::string_view text, T& out) {
  auto j = Parse(text);
  if (!j.ok()) return j.error();
  return Read(j.value(), out);
}

}  // namespace zq::base::json
