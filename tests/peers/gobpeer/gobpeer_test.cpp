// The record-stream encoder and decoder against Go's own encoding/gob,
// through the Go peer.

#include <gtest/gtest.h>

#include "platform/gob/decoder.h"
#include "platform/gob/encoder.h"
#include "tests/peers/gobpeer/peer.h"
#include "platform/gob/records_test.h"

namespace zq::platform::gob {
namespace {

namespace peer = tests::peers::gobpeer;

// One Encoder serves all values, so they form a single stream in which a type is defined once,
// ahead of its first value. A failed Encode is recorded and the loop goes on.
template <class T>
std::string EncodeAll(const std::vector<T>& values) {
  StringSink sink;
  Encoder enc(sink);
  for (const auto& v : values) EXPECT_FALSE(enc.Encode(v));
  return sink.data();
}

template <class T>
std::vector<T> DecodeAll(const std::string& stream) {
  StringSource src(stream);
  Decoder dec(src);
  std::vector<T> out;
  for (;;) {
    // A fresh value each time: gob leaves zero fields out of the stream, so a reused one would
    // keep old contents. After {2, "max_connections", "151"}, the value {0, "x", ""} would come
    // back with 2 and 151.
    T v{};
    base::Error err = dec.Decode(&v);
    if (err) {
      // Running out of input is the normal end; any other error fails the test, and what was
      // decoded so far is still returned.
      EXPECT_EQ(err.code(), kErrEndOfStream) << err.text();
      break;
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Each kind in both directions: Go decodes what we encode into its own types
// and compares with its expected values; we decode what Go encodes and
// compare with ours.
template <class T>
void BothWays(const std::string& kind, const std::vector<T>& values) {
  peer::Outcome checked = peer::Run({"check", kind}, EncodeAll(values));
  EXPECT_EQ(checked.status, 0) << kind << ": " << checked.err;
  peer::Outcome encoded = peer::Run({"encode", kind});
  ASSERT_EQ(encoded.status, 0) << kind << ": " << encoded.err;
  EXPECT_EQ(DecodeAll<T>(encoded.out), values) << kind;
}

TEST(GobWithGo, MetricAgentData) {
  BothWays<testing::Mad>("mad", {{1, "sql_mode", "STRICT"}, {2, "max_connections", "151"}, {0, "x", ""}});
}

TEST(GobWithGo, QuerySampleOfTheReference) {
  testing::Sample second = testing::FullSample();
  second.truncated = false;
  second.plan = Any();
  second.failed_rules.clear();
  second.extra.clear();
  second.err.reset();
  BothWays<testing::Sample>("sample", {testing::FullSample(), second});
}

TEST(GobWithGo, InterfacesWithInlineDefinitions) {
  BothWays<testing::Holder>("holder", {{Any::Of("main.Pt", testing::Pt{1, 2}), 1},
                                       {Any::String("hi"), 7},
                                       {Any(), 3},
                                       {Any::Of("int", int64_t(-5)), 0},
                                       {Any::Of("main.Pt", testing::Pt{3, 4}), 2}});
}

TEST(GobWithGo, EveryKindOfMember) {
  std::vector<testing::Rich> values;
  values.push_back(testing::FullRich());
  values.emplace_back();
  BothWays<testing::Rich>("rich", values);
}

TEST(GobWithGo, RecursiveType) {
  // Two nodes, 1 and then 2 with no successor: the type refers to itself in its own definition,
  // and the null end has to stop the recursion on both sides.
  testing::Node n;
  n.v = 1;
  n.next = std::make_unique<testing::Node>();
  n.next->v = 2;
  StringSink sink;
  Encoder enc(sink);
  ASSERT_FALSE(enc.Encode(n));
  peer::Outcome checked = peer::Run({"check", "node"}, sink.data());
  EXPECT_EQ(checked.status, 0) << checked.err;
  peer::Outcome encoded = peer::Run({"encode", "node"});
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  StringSource src(encoded.out);
  Decoder dec(src);
  testing::Node back;
  ASSERT_FALSE(dec.Decode(&back));
  EXPECT_EQ(back, n);
}

TEST(GobWithGo, GoRejectsAStreamWeCorrupt) {
  // The check is not vacuous: a changed byte is noticed on the Go side.
  std::string s = EncodeAll<testing::Mad>({{1, "sql_mode", "STRICT"}, {2, "max_connections", "151"}, {0, "x", ""}});
  // The last value ends in the length 1, the byte x and the 0 that closes the struct, as its empty
  // string is left out. The byte before last is therefore x, and making it y changes the text
  // while the stream stays well formed.
  s[s.size() - 2] = 'y';
  EXPECT_NE(peer::Run({"check", "mad"}, s).status, 0);
}

}  // namespace
}  // namespace zq::platform::gob
