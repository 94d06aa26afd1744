/*
 * Checks the gob encoder and decoder against fixed byte streams, against each other, and against
 * malformed input. The tests start at single integers and floats, go on to whole streams compared
 * byte for byte, then to round trips, rejected streams, type mismatches and the state an encoder
 * keeps after a failure. EncodeAll and DecodeAll carry most of the work: each call makes a fresh
 * Encoder or Decoder, so ids start at 65 and no type is known, while the values within one call
 * share a single stream. That is why a definition shows up once, ahead of the first value that
 * needs it.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/gob/decoder.h"
#include "platform/gob/encoder.h"
#include "platform/gob/records_test.h"

namespace zq::platform::gob {
namespace {

using testing::Hex;

// ---- Primitive encodings ------------------------------------------------------------

TEST(GobWire, UnsignedIntegersAreMinimal) {
  // Values up to 127 are one byte. Larger ones start with the negated byte count, followed by the
  // big-endian bytes without leading zeros: 256 needs two bytes, so it is fe (-2), 01, 00.
  struct Case {
    uint64_t v;
    const char* hex;
  } cases[] = {{0, "00"},          {1, "01"},          {127, "7f"},       {128, "ff 80"},
               {255, "ff ff"},     {256, "fe 01 00"},  {0x1234, "fe 12 34"}, {65535, "fe ff ff"},
               {65536, "fd 01 00 00"}, {uint64_t(1) << 32, "fb 01 00 00 00 00"},
               {UINT64_MAX, "f8 ff ff ff ff ff ff ff ff"}};
  for (const auto& c : cases) {
    std::string out;
    AppendUint(out, c.v);
    EXPECT_EQ(out, Hex(c.hex)) << c.v;
    Cursor cur(out);
    EXPECT_EQ(*cur.Uint(), c.v);
    // The cursor must stop exactly at the end, since whatever follows in a message is read from
    // there.
    EXPECT_TRUE(cur.empty());
  }
}

TEST(GobWire, SignedIntegersCarryTheSignInBitZero) {
  // The value is shifted left by one, and a negative one is complemented first, with bit 0 set. So
  // -65 becomes 64, then 64 * 2 + 1 = 129, written ff 81. INT64_MIN needs no special case: its
  // complement is INT64_MAX, which gives eight ff bytes.
  struct Case {
    int64_t v;
    const char* hex;
  } cases[] = {{0, "00"},       {1, "02"},       {-1, "01"},       {2, "04"},
               {-2, "03"},      {63, "7e"},      {-64, "7f"},      {64, "ff 80"},
               {-65, "ff 81"},  {127, "ff fe"},  {-128, "ff ff"},  {128, "fe 01 00"},
               {-129, "fe 01 01"}, {1000, "fe 07 d0"}, {INT64_MAX, "f8 ff ff ff ff ff ff ff fe"},
               {INT64_MIN, "f8 ff ff ff ff ff ff ff ff"}};
  for (const auto& c : cases) {
    std::string out;
    AppendInt(out, c.v);
    EXPECT_EQ(out, Hex(c.hex)) << c.v;
    Cursor cur(out);
    EXPECT_EQ(*cur.Int(), c.v);
  }
}

TEST(GobWire, FloatsAreByteReversed) {
  // The eight bytes of the double are reversed and the result is written as an unsigned integer,
  // so the zero low bytes of a short mantissa vanish. 17.0 is 0x4031000000000000, reversed 0x3140,
  // written fe 31 40. A float widened to double keeps its zero tail, which is why 0.1f takes five
  // bytes and 0.1 takes eight.
  struct Case {
    double v;
    const char* hex;
  } cases[] = {{0.0, "00"},
               {17.0, "fe 31 40"},
               {0.1, "f8 9a 99 99 99 99 99 b9 3f"},
               {std::numeric_limits<double>::infinity(), "fe f0 7f"},
               {1.0, "fe f0 3f"},
               {-2.5, "fe 04 c0"},
               {1e100, "f8 7d c3 94 25 ad 49 b2 54"},
               {-std::numeric_limits<double>::infinity(), "fe f0 ff"},
               {2.0, "40"},
               {0.5, "fe e0 3f"},
               {double(1.5f), "fe f8 3f"},
               {double(0.1f), "fb a0 99 99 b9 3f"}};
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.v);
    EXPECT_EQ(out, Hex(c.hex)) << c.v;
    Cursor cur(out);
    EXPECT_EQ(*cur.Float(), c.v);
  }
}

TEST(GobWire, RejectsIntegersLongerThanEightBytesAndCutShort) {
  // In turn: a count of nine bytes with all nine present, a count of 128 with nothing behind it,
  // two bytes promised and one there, and no input at all.
  for (const char* hex : {"f7 01 02 03 04 05 06 07 08 09", "80", "fe 01", ""}) {
    std::string bytes = Hex(hex);
    Cursor cur(bytes);
    EXPECT_EQ(cur.Uint().error().code(), kErrCorrupt) << hex;
  }
  // The length says five bytes and one follows.
  std::string short_string = Hex("05 61");
  Cursor cur(short_string);
  EXPECT_EQ(cur.Bytes().error().code(), kErrCorrupt);
}

// ---- Golden streams ---------------------------------------------------------------------

template <class T>
std::string EncodeAll(const std::vector<T>& values) {
  // One encoder serves all the values, so the second and later ones go out without repeating
  // definitions.
  StringSink sink;
  Encoder enc(sink);
  for (const auto& v : values) EXPECT_FALSE(enc.Encode(v)) << "encoding failed";
  return sink.data();
}

// Decodes values until the first error. Without `end`, that error has to be the clean end of the
// stream; with it, the caller receives whatever error came, a clean end included, and judges it.
template <class T>
std::vector<T> DecodeAll(const std::string& stream, base::Error* end = nullptr) {
  StringSource src(stream);
  Decoder dec(src);
  std::vector<T> out;
  for (;;) {
    // Made anew for each record: fields absent from the stream are left untouched by Decode, so a
    // reused object would keep values of the record before.
    T v{};
    base::Error err = dec.Decode(&v);
    if (err) {
      if (end) *end = err;
      else EXPECT_EQ(err.code(), kErrEndOfStream) << err.text();
      break;
    }
    out.push_back(std::move(v));
  }
  return out;
}

TEST(GobGolden, TopLevelScalarsMatchGo) {
  // Message length 3, type id 3 as a signed integer (06), the zero byte that precedes a top-level
  // value that is not a struct, then the value 7.
  EXPECT_EQ(EncodeAll<uint64_t>({7}), Hex("03 06 00 07"));
  EXPECT_EQ(EncodeAll<uint64_t>({0}), Hex("03 06 00 00"));
  EXPECT_EQ(EncodeAll<int64_t>({7}), Hex("03 04 00 0e"));
  EXPECT_EQ(EncodeAll<int64_t>({-1, 1000, INT64_MIN}),
            Hex("03 04 00 01 05 04 00 fe 07 d0 0b 04 00 f8 ff ff ff ff ff ff ff ff"));
  EXPECT_EQ(EncodeAll<uint64_t>({UINT64_MAX}), Hex("0b 06 00 f8 ff ff ff ff ff ff ff ff"));
  EXPECT_EQ(EncodeAll<double>({17, 0.1}), Hex("05 08 00 fe 31 40 0b 08 00 f8 9a 99 99 99 99 99 b9 3f"));
  EXPECT_EQ(EncodeAll<bool>({true}), Hex("03 02 00 01"));
  EXPECT_EQ(EncodeAll<std::string>({"abc", ""}), Hex("06 0c 00 03 61 62 63 03 0c 00 00"));
  EXPECT_EQ(EncodeAll<std::vector<uint8_t>>({{1, 2, 3}}), Hex("06 0a 00 03 01 02 03"));
  EXPECT_EQ(EncodeAll<std::complex<double>>({{1, 2}}), Hex("06 0e 00 fe f0 3f 40"));
  // The outer id is 8 (10), the interface type. Inside come the name, the concrete id 6 (0c) and a
  // length of 5 that covers the inner zero byte, the string length and "top".
  EXPECT_EQ(EncodeAll<Any>({Any::String("top")}), Hex(R"(10 10 00 06 "string" 0c 05 00 03 "top")"));
  // An optional adds nothing on the wire: 5 is sent as a plain integer under id 2.
  EXPECT_EQ(EncodeAll<std::optional<int64_t>>({5}), Hex("03 04 00 0a"));

  EXPECT_EQ(DecodeAll<int64_t>(Hex("03 04 00 01 05 04 00 fe 07 d0")), (std::vector<int64_t>{-1, 1000}));
  EXPECT_EQ(DecodeAll<std::string>(Hex(R"(06 0c 00 03 "abc")")), std::vector<std::string>{"abc"});
  EXPECT_EQ(DecodeAll<Any>(Hex(R"(10 10 00 06 "string" 0c 05 00 03 "top")")), std::vector<Any>{Any::String("top")});
}

TEST(GobGolden, SlicesArraysAndMapsMatchGo) {
  // The definition is sent under the negated id, -65 (ff 81), and the value under 65 (ff 82). In
  // the definition, 02 picks the slice kind, and the later 02 jumps over the empty name straight
  // to the id. Elements are written even when zero, unlike struct fields.
  EXPECT_EQ(EncodeAll<std::vector<int64_t>>({{1, -1, 0}}),
            Hex("0c ff 81 02 01 02 ff 82 00 01 04 00 00 | 07 ff 82 00 03 02 01 00"));
  using A3 = std::array<int64_t, 3>;
  // The array definition adds its length, 3, written 06. The value still carries a count of its
  // own, and the two must agree.
  EXPECT_EQ(EncodeAll<A3>({A3{1, 0, 2}}),
            Hex("0e ff 81 01 01 02 ff 82 00 01 04 01 06 00 00 | 07 ff 82 00 03 02 00 04"));
  std::map<std::string, int64_t> m = {{"a", 1}};
  using M = std::map<std::string, int64_t>;
  // Key type 6 (0c) and element type 2 (04) stand in the definition; the value is the count 1,
  // then "a" and 1 (02) as a pair.
  EXPECT_EQ(EncodeAll<M>({m}),
            Hex("0e ff 81 04 01 02 ff 82 00 01 0c 01 04 00 00 | 07 ff 82 00 01 01 61 02"));
}

// One struct definition of 57 bytes (39) for id 65, then two values of 23 and 27 bytes. Each field
// is preceded by its distance from the field before, counting from -1, and a 00 closes the struct.
const char* const kV2 =
    "39 ff 81 03 01 01 0f 4d 65 74 72 69 63 41 67 65 6e 74 44 61 74 61 01 ff 82 00"
    "01 03 01 04 54 79 70 65 01 06 00 01 04 4e 61 6d 65 01 0c 00 01 05 56 61 6c 75"
    "65 01 0c 00 00 00 17 ff 82 01 01 01 08 73 71 6c 5f 6d 6f 64 65 01 06 53 54 52"
    "49 43 54 00 1b ff 82 01 02 01 0f 6d 61 78 5f 63 6f 6e 6e 65 63 74 69 6f 6e 73"
    "01 03 31 35 31 00";

TEST(GobGolden, MetricAgentDataMatchesGo) {
  std::vector<testing::Mad> records = {{1, "sql_mode", "STRICT"}, {2, "max_connections", "151"}};
  EXPECT_EQ(EncodeAll(records), Hex(kV2));
  EXPECT_EQ(DecodeAll<testing::Mad>(Hex(kV2)), records);
  // Zero fields are left out (V3).
  std::string v3 = Hex(kV2).substr(0, 58) + Hex("06 ff 82 02 01 78 00");
  // The first 58 bytes of kV2 are the definition, one length byte and 57 of body. In the value,
  // the delta 02 steps from -1 to field 1, Name, passing over Type; Value is simply missing before
  // the closing 00.
  EXPECT_EQ(EncodeAll<testing::Mad>({{0, "x", ""}}), v3);
  EXPECT_EQ(DecodeAll<testing::Mad>(v3), (std::vector<testing::Mad>{{0, "x", ""}}));
}

// Five definitions followed by one value. They arrive in the order 65, 67, 66, 68, 69: the slice
// takes a higher id than its element type but is sent first, so order and numbering are separate
// things to preserve.
const char* const kV4 =
    "ff 93 ff 81 03 01 01 0b 51 75 65 72 79 53 61 6d 70 6c 65 01 ff 82 00 01 0c 01"
    "05 51 75 65 72 79 01 06 00 01 02 44 62 01 0c 00 01 04 55 73 65 72 01 0c 00 01"
    "06 4f 72 69 67 69 6e 01 0c 00 01 04 48 6f 73 74 01 06 00 01 02 54 73 01 04 00"
    "01 04 54 65 78 74 01 0a 00 01 09 54 72 75 6e 63 61 74 65 64 01 02 00 01 04 50"
    "6c 61 6e 01 10 00 01 0b 46 61 69 6c 65 64 52 75 6c 65 73 01 ff 86 00 01 05 45"
    "78 74 72 61 01 ff 88 00 01 03 45 72 72 01 ff 8a 00 00 00 20 ff 85 02 01 01 11"
    "5b 5d 6d 61 69 6e 2e 52 75 6c 65 52 65 73 75 6c 74 01 ff 86 00 01 ff 84 00 00"
    "2c ff 83 03 01 01 0a 52 75 6c 65 52 65 73 75 6c 74 01 ff 84 00 01 02 01 04 52"
    "75 6c 65 01 0c 00 01 06 52 65 73 75 6c 74 01 04 00 00 00 22 ff 87 04 01 01 12"
    "6d 61 70 5b 73 74 72 69 6e 67 5d 5b 5d 75 69 6e 74 38 01 ff 88 00 01 0c 01 0a"
    "00 00 2f ff 89 03 01 01 0c 45 78 70 6c 61 69 6e 45 72 72 6f 72 01 ff 8a 00 01"
    "02 01 04 43 6f 64 65 01 04 00 01 07 4d 65 73 73 61 67 65 01 0c 00 00 00 7f ff"
    "82 01 fd c0 ff ee 01 04 73 68 6f 70 01 03 61 70 70 01 0d 31 30 2e 30 2e 30 2e"
    "37 3a 35 35 30 31 01 2a 01 fc ca a7 e2 00 01 08 53 45 4c 45 43 54 20 31 01 01"
    "01 06 73 74 72 69 6e 67 0c 0b 00 09 66 75 6c 6c 20 73 63 61 6e 01 02 01 08 6e"
    "6f 2d 69 6e 64 65 78 01 01 00 01 0b 73 65 6c 65 63 74 2d 73 74 61 72 01 04 00"
    "01 01 01 6b 02 01 ff 01 01 fe 08 50 01 06 73 79 6e 74 61 78 00 00";

// A value message alone. It has meaning only behind kV4, whose definitions it relies on.
const char* const kV5 =
    "34 ff 82 01 fd c0 ff ee 01 04 73 68 6f 70 01 03 61 70 70 01 0d 31 30 2e 30 2e"
    "30 2e 37 3a 35 35 30 31 01 2a 01 fc ca a7 e2 00 01 08 53 45 4c 45 43 54 20 31"
    "00";

TEST(GobGolden, QuerySampleStreamOfGoDecodes) {
  testing::Sample second = testing::FullSample();
  // The fields reset here are at their zero value, so kV5 ends right after the Text field.
  second.truncated = false;
  second.plan = Any();
  second.failed_rules.clear();
  second.extra.clear();
  second.err.reset();
  EXPECT_EQ(DecodeAll<testing::Sample>(Hex(kV4) + Hex(kV5)), (std::vector<testing::Sample>{testing::FullSample(), second}));
  // V6: all five definitions even for a value that uses two fields.
  testing::Sample small;
  small.query = 7;
  small.db = "d";
  // 310 bytes is the length of the five definitions in kV4, up to the start of its value message.
  EXPECT_EQ(DecodeAll<testing::Sample>(Hex(kV4).substr(0, 310) + Hex("08 ff 82 01 07 01 01 64 00")),
            std::vector<testing::Sample>{small});
}

TEST(GobGolden, QuerySampleEncodingMatchesGoButForSliceAndMapNames) {
  // Go names unnamed slices and maps after their Go spelling ("[]main.RuleResult");
  // the names are informational and this encoder leaves them empty. The rest
  // of the stream, ids and order of the definitions included, is Go's.
  std::string v4 = Hex(kV4);
  // The offsets are message boundaries in kV4: the slice definition fills 0x95 to 0xb6 and the map
  // definition 0xe3 to 0x106. Both are swapped for shorter ones in which the delta 02 skips the
  // name, and their length bytes shrink to match.
  std::string expected = v4.substr(0, 0x95) + Hex("0d ff 85 02 01 02 ff 86 00 01 ff 84 00 00") +
                         v4.substr(0xb6, 0xe3 - 0xb6) + Hex("0e ff 87 04 01 02 ff 88 00 01 0c 01 0a 00 00") +
                         v4.substr(0x106);
  testing::Sample second = testing::FullSample();
  second.truncated = false;
  second.plan = Any();
  second.failed_rules.clear();
  second.extra.clear();
  second.err.reset();
  EXPECT_EQ(EncodeAll<testing::Sample>({testing::FullSample(), second}), expected + Hex(kV5));
}

const char* const kHolderDef =
    "20 ff 81 03 01 01 06 48 6f 6c 64 65 72 01 ff 82 00 01 02 01 01 49 01 10 00 01"
    "01 4e 01 04 00 00 00";

TEST(GobGolden, InterfaceHoldingAStringMatchesGo) {
  // After the name "string" come the id 6 (0c) and the length 4, which counts 00 02 68 69. The
  // last three bytes are N = 1 and the end of Holder.
  std::string v7 = Hex(kHolderDef) + Hex("13 ff 82 01 06 73 74 72 69 6e 67 0c 04 00 02 68 69 01 02 00");
  testing::Holder h{Any::String("hi"), 1};
  EXPECT_EQ(EncodeAll<testing::Holder>({h}), v7);
  EXPECT_EQ(DecodeAll<testing::Holder>(v7), std::vector<testing::Holder>{h});
}

TEST(GobGolden, InterfaceConcreteTypeIsDefinedAheadOfTheValue) {
  // Pt's definition, -66 (ff 83), is a message of its own between Holder's definition and Holder's
  // value. Inside the value, Pt follows its id and the length 5 with no leading zero byte, since
  // it is a struct.
  std::string v12 = Hex(kHolderDef) +
                    Hex("1c ff 83 03 01 01 02 50 74 01 ff 84 00 01 02 01 01 58 01"
                        "04 00 01 01 59 01 04 00 00 00 16 ff 82 01 07 6d 61 69 6e 2e 50 74 ff 84 05 01"
                        "02 01 04 00 01 0e 00");
  testing::Holder h{Any::Of("main.Pt", testing::Pt{1, 2}), 7};
  EXPECT_EQ(EncodeAll<testing::Holder>({h}), v12);
  auto got = DecodeAll<testing::Holder>(v12);
  ASSERT_EQ(got.size(), 1u);
  // Equality has to hold between the interface built from a C++ Pt and the one read back from the
  // stream.
  EXPECT_EQ(got[0], h);
  EXPECT_EQ(got[0].i.name(), "main.Pt");
  EXPECT_EQ(got[0].i.value().Find("Y")->int_value(), 2);
}

TEST(GobGolden, InlineDefinitionsAndContinuationMessagesOfGo) {
  // V8: the first Holder carries Pt's definition inside its value and goes on
  // in a second message.
  std::string v8 = Hex(kHolderDef) +
                   Hex("27 ff 82 01 07 6d 61 69 6e 2e 50 74 ff 83 03 01 01 02 50"
                       "74 01 ff 84 00 01 02 01 01 58 01 04 00 01 01 59 01 04 00 00 00 0b ff 84 05 01"
                       "02 01 04 00 01 02 00 14 ff 82 01 07 6d 61 69 6e 2e 50 74 ff 84 05 01 06 01 08"
                       "00 00");
  // In the first Holder, -66 (ff 83) stands where the concrete id is expected, followed by the
  // definition up to the end of that message. The next message resumes with the id 66 (ff 84), the
  // length 5 and Pt, then Holder's own N = 1. The second Holder refers to 66 directly and leaves
  // out N, which is therefore 0.
  EXPECT_EQ(DecodeAll<testing::Holder>(v8),
            (std::vector<testing::Holder>{{Any::Of("main.Pt", testing::Pt{1, 2}), 1},
                                          {Any::Of("main.Pt", testing::Pt{3, 4}), 0}}));
  // V9: a definition nested inside a value behind an interface, with its
  // embedded length.
  std::string v9 = Hex(kHolderDef) +
                   Hex("25 ff 82 01 09 6d 61 69 6e 2e 44 65 65 70 ff 85 03 01 01"
                       "04 44 65 65 70 01 ff 86 00 01 01 01 01 44 01 10 00 00 00 31 ff 86 23 01 09 6d"
                       "61 69 6e 2e 4c 65 61 66 ff 87 03 01 01 04 4c 65 61 66 01 ff 88 00 01 01 01 01"
                       "56 01 04 00 00 00 07 ff 88 03 01 02 00 00 01 06 00");
  // Deep's length of 35 (23) reaches only to the end of Leaf's definition. A further length, 07,
  // covers what is left of Deep: Leaf's id 68, its length 3, its three bytes and Deep's closing
  // 00. A decoder that took 35 as the whole of Deep would lose its place and misread N.
  auto got = DecodeAll<testing::Holder>(v9);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].n, 3);
  EXPECT_EQ(got[0].i.name(), "main.Deep");
  EXPECT_EQ(got[0].i.value().String(), "{D:main.Leaf({V:1})}");
}

// The value spans two messages, because the Any field brings Pt's definition with it; the second
// message starts at Pt's id and carries Tags, B, Inner and C.
const char* const kV10 =
    "4a ff 89 03 01 01 03 52 65 63 01 ff 8a 00 01 07 01 01 41 01 04 00 01 04 4d 6f"
    "72 65 01 ff 8e 00 01 03 41 6e 79 01 10 00 01 04 54 61 67 73 01 ff 92 00 01 01"
    "42 01 0c 00 01 05 49 6e 6e 65 72 01 ff 88 00 01 01 43 01 08 00 00 00 20 ff 8d"
    "02 01 01 11 5b 5d 6d 61 69 6e 2e 52 75 6c 65 52 65 73 75 6c 74 01 ff 8e 00 01"
    "ff 8c 00 00 2c ff 8b 03 01 01 0a 52 75 6c 65 52 65 73 75 6c 74 01 ff 8c 00 01"
    "02 01 04 52 75 6c 65 01 0c 00 01 06 52 65 73 75 6c 74 01 04 00 00 00 21 ff 91"
    "04 01 01 10 6d 61 70 5b 73 74 72 69 6e 67 5d 5b 5d 69 6e 74 01 ff 92 00 01 0c"
    "01 ff 90 00 00 0c ff 8f 02 01 02 ff 90 00 01 04 00 00 18 ff 87 03 01 01 04 4c"
    "65 61 66 01 ff 88 00 01 01 01 01 56 01 04 00 00 00 31 ff 8a 01 02 01 01 01 01"
    "72 01 04 00 01 07 6d 61 69 6e 2e 50 74 ff 83 03 01 01 02 50 74 01 ff 84 00 01"
    "02 01 01 58 01 04 00 01 01 59 01 04 00 00 00 1b ff 84 05 01 0a 01 0c 00 01 01"
    "01 74 02 02 04 01 01 62 01 01 12 00 01 fe 04 40 00";

// Takes three of the seven fields of Rec, at positions 0, 4 and 6, so that fields of other types
// have to be stepped over between them.
struct Abc {
  int64_t a = 0;
  std::string b;
  double c = 0;
  bool operator==(const Abc&) const = default;
};
auto GobDescribe(Tag<Abc>) { return Struct<Abc>("Rec", Field("A", &Abc::a), Field("B", &Abc::b), Field("C", &Abc::c)); }

TEST(GobGolden, UnknownFieldsAreSkippedByTheirType) {
  // The skipped Any field contains an inline definition and a change of message, so passing over
  // it must register the type and carry on in the next message. Skipping and dynamic decoding
  // share one walk in the decoder; the second half reads the same stream with that walk storing
  // its results.
  EXPECT_EQ(DecodeAll<Abc>(Hex(kV10)), (std::vector<Abc>{{1, "b", 2.5}}));
  StringSource src(Hex(kV10));
  Decoder dec(src);
  auto v = dec.DecodeValue();
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->String(),
            R"({A:1 More:[{Rule:"r" Result:2}] Any:main.Pt({X:5 Y:6}) Tags:map["t":[1 2]] B:"b" Inner:{V:9} C:2.5})");
}

TEST(GobGolden, ForwardReferencesAndUnusedDanglingDefinitions) {
  std::string v11 = Hex(
      "1b ff b3 03 01 01 06 4e 6f 62 6f 64 79 01 ff b4 00 01 01 01 01 51 01 ff b6 00"
      "00 00 1e ff 81 03 01 01 03 54 6f 70 01 ff 82 00 01 02 01 01 4c 01 ff 84 00 01"
      "01 4e 01 04 00 00 00 0d ff 83 02 01 02 ff 84 00 01 ff 86 00 00 16 ff 85 03 01"
      "01 02 45 6c 01 ff 86 00 01 01 01 01 53 01 0c 00 00 00 0b ff 82 01 01 01 01 7a"
      "00 01 05 00");
  // Id 65 names 66 before it is defined, and 66 names 67. Id 90 has a field of type 91, which is
  // defined nowhere; that must not matter as long as no value uses 90.
  StringSource src(v11);
  Decoder dec(src);
  auto v = dec.DecodeValue();
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->String(), R"({L:[{S:"z"}] N:-3})");
}

TEST(GobGolden, RecursiveTypeRefersToItself) {
  testing::Node n;
  n.v = 1;
  n.next = std::make_unique<testing::Node>();
  n.next->v = 2;
  StringSink sink;
  Encoder enc(sink);
  ASSERT_FALSE(enc.Encode(n));
  // The expected bytes are V = 1, the delta to Next, V = 2 and two closing zeros, one for each
  // node. The absent inner Next takes no bytes, which is how the chain ends.
  std::string stream = sink.data();
  // The value as Go writes it, after the one definition.
  EXPECT_NE(stream.find(Hex("ff 82 01 02 01 01 04 00 00")), std::string::npos);
  auto back = DecodeAll<testing::Node>(stream);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].v, 1);
  ASSERT_TRUE(back[0].next);
  EXPECT_EQ(back[0].next->v, 2);
  EXPECT_FALSE(back[0].next->next);
}

// ---- Round trips -----------------------------------------------------------------------

TEST(GobRoundTrip, EveryKindOfMember) {
  testing::Rich zero;
  // The default record sits between full ones, so its missing fields must come back as defaults in
  // the middle of a stream whose types are already known.
  std::vector<testing::Rich> values = {testing::FullRich(), zero, testing::FullRich()};
  values[2].anys.clear();
  EXPECT_EQ(DecodeAll<testing::Rich>(EncodeAll(values)), values);
}

TEST(GobRoundTrip, DynamicFormMatchesTheTypedValue) {
  testing::Rich r = testing::FullRich();
  StringSource src(EncodeAll<testing::Rich>({r}));
  Decoder dec(src);
  auto v = dec.DecodeValue();
  ASSERT_TRUE(v.ok()) << v.error().text();
  // Reading without a C++ type must give the same tree as converting the original record directly.
  EXPECT_EQ(*v, Codec<testing::Rich>::ToValue(r));
}

TEST(GobRoundTrip, DecodedScalarInterfaceEncodesAgain) {
  // The first encoding starts from a C++ integer and the second from the decoded dynamic value,
  // which take different branches in EncodeContext::Interface. The bytes must be identical, the
  // name "int" included.
  std::string stream = EncodeAll<testing::Holder>({{Any::Of("int", int64_t(-5)), 2}});
  auto got = DecodeAll<testing::Holder>(stream);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].i.value(), Value::Int(-5));
  EXPECT_EQ(EncodeAll(got), stream);
}

// ---- Errors and hostile input ------------------------------------------------------

base::Error DecodeError(const std::string& stream) {
  // Passing `end` keeps DecodeAll from expecting a clean end, so the caller can compare the error.
  // A stream that was accepted whole shows up as kErrEndOfStream.
  base::Error end;
  DecodeAll<testing::Leaf>(stream, &end);
  return end;
}

const char* const kLeafDef = "18 ff 81 03 01 01 04 4c 65 61 66 01 ff 82 00 01 01 01 01 56 01 04 00 00 00";

TEST(GobHostile, RejectsMalformedStreams) {
  std::string l = Hex(kLeafDef);
  // The intact definition and value decode, so the cases built on this prefix differ from a good
  // stream just by what is appended.
  ASSERT_EQ(DecodeAll<testing::Leaf>(l + Hex("05 ff 82 01 02 00")), std::vector<testing::Leaf>{{1}});
  // Some of the numbers: a delta of 05 counts from -1 and lands on field 4 of a struct with one
  // field; the array declares length 2 (04) but sends three elements; fa announces six bytes, 01
  // and five zeros, which is 2^40 elements with two bytes of data behind them; and in the last
  // case 02 follows the integer's type id where 00 is required.
  struct Case {
    const char* what;
    std::string stream;
  } cases[] = {
      {"integer of 9 bytes", Hex("0b 06 00 f7 01 02 03 04 05 06 07 08 09")},
      {"undefined type id", Hex("03 ff 82 00")},
      {"duplicate definition", l + l + Hex("05 ff 82 01 02 00")},
      {"delta past the last field", l + Hex("05 ff 82 05 02 00")},
      {"message cut short", l + Hex("05 ff 82 01")},
      {"string longer than its message", Hex("04 0c 00 05 61")},
      {"array count differs from Len",
       Hex("16 ff 81 03 01 01 01 41 01 ff 82 00 01 01 01 01 41 01 ff 84 00 00 00 16 ff 83 01 01 01 06 5b 32 5d 69 6e"
           " 74 01 ff 84 00 01 04 01 04 00 00 08 ff 82 01 03 02 04 06 00")},
      {"slice count 2^40",
       Hex("19 ff 81 03 01 01 04 49 6e 74 73 01 ff 82 00 01 01 01 01 4c 01 ff 84 00 00 00 0c ff 83 02 01 02 ff 84 00"
           " 01 04 00 00 0d ff 82 01 fa 01 00 00 00 00 00 02 02 00")},
      {"definition with bytes left over", Hex("19 ff 81 03 01 01 04 4c 65 61 66 01 ff 82 00 01 01 01 01 56 01 04 00 00 00 00")},
      {"definition of a reserved id", Hex("18 a0 03 01 01 04 4c 65 61 66 01 ff 82 00 01 01 01 01 56 01 04 00 00 00")},
      {"message of length 0", l + Hex("00")},
      {"two kinds in one definition", Hex("0c ff 81 02 01 02 ff 82 00 01 04 00 01 00 00")},
      {"no kind in a definition, then a value", Hex("03 ff 81 00 03 ff 82 00")},
      {"bytes after a value", l + Hex("06 ff 82 01 02 00 00")},
      {"bool of 2", Hex("03 02 00 02")},
      {"type id 0", Hex("02 00 00")},
      {"missing top-level zero", Hex("02 04 02")},
  };
  for (const auto& c : cases) {
    base::Error err = DecodeError(c.stream);
    // A clean end would mean the stream was taken as valid, and code 0 would mean no error at all.
    EXPECT_NE(err.code(), kErrEndOfStream) << c.what;
    EXPECT_NE(err.code(), 0) << c.what;
  }
}

TEST(GobHostile, ErrorsAreFinal) {
  // The definition and a good value follow the undefined id. They would decode on a fresh decoder,
  // so the second call shows that the first error is returned again instead of reading on.
  StringSource src(Hex("03 ff 82 00") + Hex(kLeafDef) + Hex("05 ff 82 01 02 00"));
  Decoder dec(src);
  testing::Leaf leaf;
  base::Error first = dec.Decode(&leaf);
  EXPECT_EQ(first.code(), kErrCorrupt);
  EXPECT_EQ(dec.Decode(&leaf), first);
}

TEST(GobHostile, OversizedMessageIsRejectedBeforeReading) {
  // A length of 2^32 with nothing behind it: rejected from the header alone.
  base::Error err = DecodeError(Hex("fb 01 00 00 00 00"));
  EXPECT_EQ(err.code(), kErrCorrupt);
  EXPECT_NE(err.text().find("exceeds the limit"), std::string::npos) << err.text();
  Limits small;
  // The first message of kV2 is a definition of 57 bytes: the bound applies to definitions as well
  // as to values.
  small.max_message = 16;
  StringSource src(Hex(kV2));
  Decoder dec(src, small);
  testing::Mad m;
  EXPECT_EQ(dec.Decode(&m).code(), kErrCorrupt);
}

TEST(GobHostile, SelfNestingStructStopsAtTheDepthBound) {
  // struct L { L L } by value: every level is one more delta byte.
  std::string def;
  AppendMessage(def, Hex("ff 81 03 01 01 01 4c 01 ff 82 00 01 01 01 01 4c 01 ff 82 00 00 00"));
  // Each 01 enters field L one level further down, 100 levels below the outermost struct, and 101
  // zeros close them all. The message is complete and well formed, so depth is the one ground for
  // refusing it.
  std::string body = Hex("ff 82") + std::string(100, '\x01') + std::string(101, '\x00');
  std::string msg;
  AppendMessage(msg, body);
  StringSource src(def + msg);
  Decoder dec(src);
  auto v = dec.DecodeValue();
  EXPECT_EQ(v.error().code(), kErrCorrupt);
  EXPECT_NE(v.error().text().find("nested too deep"), std::string::npos) << v.error().text();
}

TEST(GobHostile, TooManyElementsInOneValue) {
  Limits l;
  // One less than the five elements sent. The encoder keeps its default limits, so the stream
  // itself is ordinary.
  l.max_elements = 4;
  std::vector<int64_t> five = {1, 2, 3, 4, 5};
  StringSource src(EncodeAll<std::vector<int64_t>>({five}));
  Decoder dec(src, l);
  std::vector<int64_t> out;
  EXPECT_EQ(dec.Decode(&out).code(), kErrCorrupt);
}

TEST(GobMismatch, WireTypesThatCannotBeStored) {
  struct Case {
    const char* what;
    std::string stream;
  } cases[] = {{"signed into unsigned", Hex("03 04 00 0e")}, {"string into bytes", Hex("06 0c 00 03 61 62 63")}};
  for (const auto& c : cases) {
    StringSource src(c.stream);
    Decoder dec(src);
    std::vector<uint8_t> bytes;
    uint64_t u = 0;
    base::Error err = std::string(c.what) == "string into bytes" ? dec.Decode(&bytes) : dec.Decode(&u);
    EXPECT_EQ(err.code(), kErrMismatch) << c.what << ": " << err.text();
  }
  // Here the wire type is acceptable, as integers of different widths share one signed type, but
  // 300 is above the int8_t maximum of 127, so the check falls on the value.
  StringSource src(EncodeAll<int64_t>({300}));
  Decoder dec(src);
  int8_t small = 0;
  base::Error err = dec.Decode(&small);
  EXPECT_EQ(err.code(), kErrMismatch);
  EXPECT_EQ(err.text(), "gob: value out of range for signed integer");
}

TEST(GobMismatch, StructWithNoFieldInCommon) {
  StringSource src(Hex(kV2));
  Decoder dec(src);
  testing::Leaf leaf;
  // Unknown fields are skipped when others match, as with Abc above. Type, Name and Value share no
  // name with Leaf's V, and a result with nothing filled in is reported as an error.
  EXPECT_EQ(dec.Decode(&leaf).code(), kErrMismatch);
}

// ---- Encoder state -------------------------------------------------------------------

class FailingSink : public ByteSink {
 public:
  base::Error Write(std::string_view) override { return base::Error("write: broken pipe", kErrIo); }
};

TEST(GobEncoder, AFailedWriteBreaksTheStream) {
  FailingSink sink;
  Encoder enc(sink);
  // The first error comes straight from the sink. The second call returns the stored copy before
  // it encodes anything, and wrapping must have kept the code.
  EXPECT_EQ(enc.Encode(testing::Leaf{1}).code(), kErrIo);
  EXPECT_EQ(enc.Encode(testing::Leaf{2}).code(), kErrIo);
}

TEST(GobEncoder, AFailedValueLeavesTheStreamAsItWas) {
  // A decoded composite behind an interface cannot be encoded; the
  // definitions that value needed must not count as sent.
  Value composite = Value::Struct("Pt");
  composite.AddField("X", Value::Int(1));
  StringSink sink;
  Encoder enc(sink);
  // A struct held in dynamic form reaches the default case of EncodeContext::Interface, which
  // records the error while Holder is partly encoded.
  EXPECT_EQ(enc.Encode(testing::Holder{Any::FromValue("main.Pt", composite), 1}).code(), kErrEncode);
  EXPECT_TRUE(sink.data().empty());
  ASSERT_FALSE(enc.Encode(testing::Holder{Any::String("hi"), 1}));
  // Holder's definition is there in full and again under id 65, so both the record of sent types
  // and the id counter are back where they started.
  EXPECT_EQ(sink.data(), Hex(kHolderDef) + Hex("13 ff 82 01 06 73 74 72 69 6e 67 0c 04 00 02 68 69 01 02 00"));
}

TEST(GobEncoder, NilPointerAtTheTopIsAnError) {
  StringSink sink;
  Encoder enc(sink);
  // An empty optional inside a struct can be left out, but a top-level value has no field to omit,
  // so there is nothing valid to send.
  EXPECT_EQ(enc.Encode(std::optional<int64_t>()).code(), kErrEncode);
}

}  // namespace
}  // namespace zq::platform::gob
