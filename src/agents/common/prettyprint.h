// A readable rendering of any value for debug lines, with its type names:
//
//   log::Debugln("instance:", common::prettyPrint(true, false, "", instance));
//   // aws.DBInstance{
//   //   Identifier: "db-1",
//   //   Tags: map[string]string{
//   //     "env": "prod"}}
//
// A record takes part by naming its type and listing its fields in
// declaration order:
//
//   struct DBInstance {
//     static constexpr common::PrettyType kPrettyType{"agents/cloud/aws", "DBInstance"};
//     template <class V> void PrettyFields(V& v) const {
//       v.Field("Identifier", Identifier);
//       v.Secret("MasterUserPassword");   // a credential: never rendered
//       v.Hidden("seen", seen_);          // not visible outside its module
//     }
//     ...
//   };
//
// Credentials are declared with Secret and so never reach a log line; only
// their name shows, with "<redacted>".
//
// Maps render their entries sorted by the text of their keys; pointers (raw,
// unique_ptr, shared_ptr, optional) "nil" or "&" and the value; an absent
// list or map (an empty optional of one) its type and "(nil)"; scalars in a
// source-like form (texts quoted with escapes, numbers and booleans plain).
// Pure, safe from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/text.h"

namespace zq::agents::common {

// A record's module path (its folder) and type name.
struct PrettyType {
  std::string_view module;
  std::string_view name;
};

// The text fullName gives a type without a name of its own (a map, list or
// pointer type written out).
inline constexpr std::string_view kAnyTypeName = "any";

namespace pretty {

template <class T>
concept Record = requires { T::kPrettyType; };

template <class T>
concept HasText = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept Text = std::is_convertible_v<const T&, std::string_view>;

template <class T>
struct Optional : std::false_type {};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using type = T;
};

template <class T>
struct SmartPointer : std::false_type {};
template <class T, class D>
struct SmartPointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct SmartPointer<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept Pointer = (std::is_pointer_v<T> && !Text<T>) || SmartPointer<T>::value;

template <class T>
concept Map = requires {
  typename T::key_type;
  typename T::mapped_type;
} && requires(const T& m) { m.begin(); };

template <class T>
concept List = !Text<T> && !Map<T> && requires(const T& l) {
  typename T::value_type;
  l.begin();
  l.end();
};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
std::string ScalarName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 4 ? "float32" : "float64";
  else if constexpr (std::is_integral_v<T>) return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  else return std::string(kAnyTypeName);
}

}  // namespace pretty

// The last element of the type's module path, "." and its name; a type
// without a module path by its name alone; an unnamed type kAnyTypeName.
template <class T>
std::string fullName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (pretty::Record<U>) {
    std::string_view module = U::kPrettyType.module;
    size_t slash = module.rfind('/');
    if (slash != std::string_view::npos) module.remove_prefix(slash + 1);
    if (module.empty()) return std::string(U::kPrettyType.name);
    return std::string(module) + "." + std::string(U::kPrettyType.name);
  } else if constexpr (pretty::Text<U>) {
    return "string";
  } else if constexpr (pretty::IsDuration<U>::value) {
    return "Duration";
  } else if constexpr (std::is_arithmetic_v<U>) {
    return pretty::ScalarName<U>();
  } else {
    return std::string(kAnyTypeName);
  }
}

namespace pretty {

struct Options {
  bool multiLine = false;
  bool useText = false;
};

template <class T>
std::string Render(const Options& o, const std::string& indent, const T& v);

// Texts quoted with escapes, durations in their text form, numbers and
// booleans plain; values with a text form of their own as that text, quoted.
template <class T>
std::string Source(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (Text<U>) {
    return base::Quote(std::string_view(v));
  } else if constexpr (std::is_same_v<U, bool> || std::is_arithmetic_v<U> || IsDuration<U>::value) {
    return base::ToText(v);
  } else if constexpr (std::is_enum_v<U>) {
    return std::to_string(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (HasText<U>) {
    return base::Quote(v.String());
  } else {
    return Render(Options{}, "", v);
  }
}

// Collects "name: rendering" for each field of a record.
class FieldList {
 public:
  FieldList(const Options& o, const std::string& indent) : o_(o), indent_(indent) {}

  template <class F>
  void Field(std::string_view name, const F& value) {
    items_.push_back(std::string(name) + ": " + Render(o_, indent_, value));
  }
  template <class F>
  void Hidden(std::string_view name, const F& value) {
    items_.push_back(std::string(name) + ": " + Source(value));
  }
  void Secret(std::string_view name) { items_.push_back(std::string(name) + ": <redacted>"); }

  std::vector<std::string>& items() { return items_; }

 private:
  const Options& o_;
  const std::string& indent_;
  std::vector<std::string> items_;
};

inline std::string Compound(const Options& o, const std::string& indent, std::string head,
                            const std::vector<std::string>& items) {
  const std::string open = o.multiLine ? "{\n" + indent : "{";
  const std::string sep = o.multiLine ? ",\n" + indent : ", ";
  head += open;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) head += sep;
    head += items[i];
  }
  head += "}";
  return head;
}

template <class M>
std::string MapName() {
  return "map[" + fullName<typename M::key_type>() + "]" + fullName<typename M::mapped_type>();
}
template <class L>
std::string ListName() {
  return "[]" + fullName<typename L::value_type>();
}

template <class T>
std::string Render(const Options& o, const std::string& outer, const T& v) {
  using U = std::remove_cvref_t<T>;
  const std::string indent = o.multiLine ? outer + "  " : outer;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (Optional<U>::value) {
    using E = typename Optional<U>::type;
    if (v) return Map<E> || List<E> ? Render(o, outer, *v) : "&" + Render(o, indent, *v);
    if constexpr (Map<E>) return MapName<E>() + "(nil)";
    else if constexpr (List<E>) return ListName<E>() + "(nil)";
    else return "nil";
  } else if constexpr (Pointer<U>) {
    if (v == nullptr) return "nil";
    return "&" + Render(o, indent, *v);
  } else if constexpr (Record<U>) {
    if constexpr (HasText<U>) {
      if (o.useText) {
        std::string text = v.String();
        if (!o.multiLine) text = base::ReplaceAll(text, "\n", " ");
        return Compound(o, indent, fullName<U>(), {base::Quote(text)});
      }
    }
    FieldList fields(o, indent);
    v.PrettyFields(fields);
    return Compound(o, indent, fullName<U>(), fields.items());
  } else if constexpr (Map<U>) {
    std::vector<std::pair<std::string, const typename U::mapped_type*>> entries;
    for (const auto& [k, val] : v) entries.emplace_back(base::ToText(k), &val);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> items;
    for (const auto& [k, val] : entries) items.push_back("\"" + k + "\": " + Render(o, indent, *val));
    return Compound(o, indent, MapName<U>(), items);
  } else if constexpr (List<U>) {
    std::vector<std::string> items;
    for (const auto& e : v) items.push_back(Render(o, indent, e));
    return Compound(o, indent, ListName<U>(), items);
  } else {
    return Source(v);
  }
}

}  // namespace pretty

// Renders `value`: multi-line with two more blanks of indent per level, or on
// one line; `useTextForm` renders a record with a String() member as that
// text. `indent` is the indent of the value's own line.
template <class T>
std::string prettyPrint(bool multiLine, bool useTextForm, const std::string& indent, const T& value) {
  return pretty::Render(pretty::Options{multiLine, useTextForm}, indent, value);
}

}  // namespace zq::agents::common
