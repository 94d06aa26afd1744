// Record types of the record-stream tests (here, with the Go peer in
// tests/peers/gobpeer and in the fuzz target), mirroring the Go types of the
// golden vectors and of the peer's main.go.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>


#include "platform/gob/codec.h"

namespace zq::platform::gob::testing {

// Bytes from "39 ff 81" hex tokens, with "quoted" ASCII allowed in between.
inline std::string Hex(std::string_view text) {
  // Makes one left-to-right pass: 02 "ab" ff gives the four bytes 02 61 62 ff. An unquoted byte
  // takes exactly two characters, because the index moves on by two, and std::stoi throws when it
  // finds no hex digits to convert.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ' ' || c == '\n' || c == '|') {
      ++i;
    } else if (c == '"') {
      size_t j = text.find('"', i + 1);
      out.append(text.substr(i + 1, j - i - 1));
      i = j + 1;
    } else {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

struct Mad {  // MetricAgentData of the vectors
  uint8_t type = 0;
  std::string name;
  std::string value;
  bool operator==(const Mad&) const = default;
};
// The strings given here, not the C++ names, go into the description, so they follow the Go
// spelling: Mad is described as MetricAgentData. Renaming a C++ member is harmless as long as its
// string stays.
inline auto GobDescribe(Tag<Mad>) {
  return Struct<Mad>("MetricAgentData", Field("Type", &Mad::type), Field("Name", &Mad::name),
                     Field("Value", &Mad::value));
}

struct Point {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const Point&) const = default;
};
inline auto GobDescribe(Tag<Point>) { return Struct<Point>("Point", Field("X", &Point::x), Field("Y", &Point::y)); }

// Has the same members as Point but is a separate type with its own Tag overload and name;
// FullRich puts one into an Any under the name main.Pt.
struct Pt {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const Pt&) const = default;
};
inline auto GobDescribe(Tag<Pt>) { return Struct<Pt>("Pt", Field("X", &Pt::x), Field("Y", &Pt::y)); }

struct Holder {
  Any i;
  int64_t n = 0;
  bool operator==(const Holder&) const = default;
};
inline auto GobDescribe(Tag<Holder>) { return Struct<Holder>("Holder", Field("I", &Holder::i), Field("N", &Holder::n)); }

struct Leaf {
  int64_t v = 0;
  bool operator==(const Leaf&) const = default;
};
inline auto GobDescribe(Tag<Leaf>) { return Struct<Leaf>("Leaf", Field("V", &Leaf::v)); }

struct RuleResult {
  std::string rule;
  int32_t result = 0;
  bool operator==(const RuleResult&) const = default;
};
inline auto GobDescribe(Tag<RuleResult>) {
  return Struct<RuleResult>("RuleResult", Field("Rule", &RuleResult::rule), Field("Result", &RuleResult::result));
}

struct ExplainError {
  int64_t code = 0;
  std::string message;
  bool operator==(const ExplainError&) const = default;
};
inline auto GobDescribe(Tag<ExplainError>) {
  return Struct<ExplainError>("ExplainError", Field("Code", &ExplainError::code),
                              Field("Message", &ExplainError::message));
}

// The QuerySample of the vectors (not the service's record).
struct Sample {
  uint64_t query = 0;
  std::string db;
  std::string user;
  std::string origin;
  uint64_t host = 0;
  int64_t ts = 0;
  std::vector<uint8_t> text;
  bool truncated = false;
  Any plan;
  std::vector<RuleResult> failed_rules;
  std::map<std::string, std::vector<uint8_t>> extra;
  std::optional<ExplainError> err;
  bool operator==(const Sample&) const = default;
};
inline auto GobDescribe(Tag<Sample>) {
  return Struct<Sample>("QuerySample", Field("Query", &Sample::query), Field("Db", &Sample::db),
                        Field("User", &Sample::user), Field("Origin", &Sample::origin), Field("Host", &Sample::host),
                        Field("Ts", &Sample::ts), Field("Text", &Sample::text), Field("Truncated", &Sample::truncated),
                        Field("Plan", &Sample::plan), Field("FailedRules", &Sample::failed_rules),
                        Field("Extra", &Sample::extra), Field("Err", &Sample::err));
}

// Gives each member a non-zero value, because the sender leaves zero fields out and a zero here
// would drop that field from the encoding. A member added to Sample needs a value here too.
inline Sample FullSample() {
  Sample s;
  s.query = 0xC0FFEE;
  s.db = "shop";
  s.user = "app";
  s.origin = "10.0.0.7:5501";
  s.host = 42;
  s.ts = 1700000000;
  s.text = {'S', 'E', 'L', 'E', 'C', 'T', ' ', '1'};
  s.truncated = true;
  s.plan = Any::String("full scan");
  s.failed_rules = {{"no-index", -1}, {"select-star", 2}};
  // A single entry leaves just one possible order, so the encoded bytes cannot depend on how a map
  // is walked.
  s.extra = {{"k", {0x01, 0xff}}};
  s.err = ExplainError{1064, "syntax"};
  return s;
}

// A list node: a recursive type through a pointer.
struct Node {
  int64_t v = 0;
  std::unique_ptr<Node> next;
  // Written by hand because a defaulted comparison would compare the unique_ptr addresses, making
  // two equal lists differ. The null test in the middle must come before the dereference: it
  // ensures that o.next is set whenever next is. The comparison recurses once per node, so its
  // stack use grows with the length of the list.
  bool operator==(const Node& o) const {
    return v == o.v && (next == nullptr) == (o.next == nullptr) && (!next || *next == *o.next);
  }
};
inline auto GobDescribe(Tag<Node>) { return Struct<Node>("Node", Field("V", &Node::v), Field("Next", &Node::next)); }

// Every kind of member at once (the Go peer's Rich).
struct Rich {
  bool b = false;
  int8_t i8 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint16_t u16 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::complex<double> c128;
  std::string s;
  std::string raw;  // a Go []byte
  std::vector<std::string> strs;
  std::array<int64_t, 3> arr{};
  std::map<std::string, int64_t> m;
  std::map<int64_t, std::vector<Point>> nested;
  std::optional<Point> ptr;
  std::optional<int64_t> opt_int;
  std::vector<Any> anys;
  Point inner;
  // Floating-point members compare with the plain C++ ==, so a Rich holding a NaN does not equal
  // itself, unlike a Value of kind kFloat.
  bool operator==(const Rich&) const = default;
};
// S and Raw are both std::string in C++, so the member type cannot tell text from bytes; AsBytes
// on Raw makes that distinction.
inline auto GobDescribe(Tag<Rich>) {
  return Struct<Rich>("Rich", Field("B", &Rich::b), Field("I8", &Rich::i8), Field("I32", &Rich::i32),
                      Field("I64", &Rich::i64), Field("U16", &Rich::u16), Field("U64", &Rich::u64),
                      Field("F32", &Rich::f32), Field("F64", &Rich::f64), Field("C128", &Rich::c128),
                      Field("S", &Rich::s), FieldAs<AsBytes>("Raw", &Rich::raw), Field("Strs", &Rich::strs),
                      Field("Arr", &Rich::arr), Field("M", &Rich::m), Field("Nested", &Rich::nested),
                      Field("Ptr", &Rich::ptr), Field("OptInt", &Rich::opt_int), Field("Anys", &Rich::anys),
                      Field("Inner", &Rich::inner));
}

inline Rich FullRich() {
  Rich r;
  r.b = true;
  r.i8 = -128;
  r.i32 = -70000;
  // The extreme case for AppendInt: the complement of the bits is INT64_MAX, and shifting it left
  // and setting the low bit gives UINT64_MAX, which takes the full eight bytes after the length
  // byte.
  r.i64 = INT64_MIN;
  r.u16 = 65535;
  r.u64 = UINT64_MAX;
  r.f32 = 1.5f;
  r.f64 = -2.5;
  r.c128 = {1, 2};
  r.s = "h\xc3\xa9llo";
  // The explicit length is needed because the first byte is NUL; built from the bare literal, the
  // string would be empty.
  r.raw = std::string("\x00\xff\x10", 3);
  r.strs = {"a", "", "c"};
  r.arr = {1, 0, -2};
  r.m = {{"one", 1}};
  r.nested = {{7, {Point{1, 2}, Point{}}}};
  // A set optional holding an all-zero Point, which differs from an empty optional when records
  // are compared.
  r.ptr = Point{0, 0};
  r.opt_int = 5;
  // Covers a string, a nil, an integer and a struct behind an interface; Any() has an empty name
  // and so counts as nil.
  r.anys = {Any::String("x"), Any(), Any::Of("int", int64_t(-3)), Any::Of("main.Pt", Pt{3, 4})};
  r.inner = Point{9, 8};
  return r;
}

}  // namespace zq::platform::gob::testing
