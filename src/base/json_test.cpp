/*
 * Checks JSON writing and reading by sending small records through the library and comparing exact
 * results. The writing tests hand values to Marshal, or directly to FloatText and AppendString,
 * and compare the whole output, so member order, escapes and number forms all count. The reading
 * tests fill a record through Unmarshal, with preset values showing what a null leaves alone. The
 * later tests call Compact, ParseFirst and ReadAllowance directly, for raw text and for bounds on
 * depth and memory. Tests share the record types but no state.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/text.h"

namespace zq::base::json {
namespace {

struct Inner {
  std::string Name;
  void WriteJson(Writer& w) const {
    w.BeginObject();
    Field(w, "name", Name);
    w.EndObject();
  }
};

// Mixes Field with FieldOmitEmpty so that one record shows both outcomes for empty members: List
// is still written as [], while an empty Blob disappears.
struct Outer {
  uint64_t Id = 0;
  std::string Text;
  int Count = 0;
  std::vector<std::string> List;
  std::optional<std::vector<std::string>> Maybe;
  std::map<std::string, int> Map;
  std::vector<uint8_t> Blob;
  Inner Child;
  double Score = 0;
  void WriteJson(Writer& w) const {
    w.BeginObject();
    FieldAsString(w, "id", Id);
    FieldOmitEmpty(w, "text", Text);
    FieldOmitEmpty(w, "count", Count);
    Field(w, "list", List);
    Field(w, "maybe", Maybe);
    Field(w, "map", Map);
    FieldOmitEmpty(w, "blob", Blob);
    Field(w, "child", Child);
    Field(w, "score", Score);
    w.EndObject();
  }
};

TEST(Marshal, RecordsInFieldOrderWithOmitAndAbsentKeptApart) {
  Outer o;
  // The largest 64-bit value; a JSON reader that keeps numbers as doubles would round it, hence
  // the quoted digits.
  o.Id = 18446744073709551615ULL;
  o.Map = {{"b", 2}, {"a", 1}};
  o.Child.Name = "c";
  EXPECT_EQ(Marshal(o).value(),
            R"({"id":"18446744073709551615","list":[],"maybe":null,"map":{"a":1,"b":2},"child":{"name":"c"},"score":0})");
  o.Text = "t";
  o.Count = 3;
  // Present but empty: Write unwraps the optional and writes the list inside, giving [] where the
  // absent one gave null.
  o.Maybe = std::vector<std::string>{};
  // Two bytes make 16 bits, cut into 6-bit groups 63, 63 and 56 (the last padded with zero bits),
  // so base64 gives "//4" and one "=".
  o.Blob = {0xff, 0xfe};
  o.Score = 1e-7;
  EXPECT_EQ(Marshal(o).value(),
            R"({"id":"18446744073709551615","text":"t","count":3,"list":[],"maybe":[],"map":{"a":1,"b":2},)"
            R"("blob":"//4=","child":{"name":"c"},"score":1e-7})");
}

TEST(FloatText, PlainBetweenOneMillionthAnd1e21) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"},          {-0.0, "-0"},        {1.5, "1.5"},     {1e6, "1000000"},
               {1e20, "100000000000000000000"},        {1e21, "1e+21"},  {1e-6, "0.000001"},
               {1e-7, "1e-7"},     {1.25e-10, "1.25e-10"}, {123456789.125, "123456789.125"}};
  for (const auto& c : cases) EXPECT_EQ(FloatText(c.v).value(), c.want) << c.v;
  EXPECT_FALSE(FloatText(std::nan("")).ok());
  // The failure comes at the second element, after "[1" is already written; Marshal checks the
  // writer's error at the end and returns that instead of the partial text.
  EXPECT_FALSE(Marshal(std::vector<double>{1, INFINITY}).ok());
}

TEST(AppendString, EscapesHtmlControlsAndInvalidUtf8) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  std::string plain;
  AppendString(plain, "<&>", false);
  EXPECT_EQ(plain, "\"<&>\"");
}

TEST(ReadUint64, AcceptsQuotedDigits) {
  EXPECT_EQ(ReadUint64(nlohmann::json("18446744073709551615")).value(), UINT64_MAX);
  EXPECT_EQ(ReadUint64(nlohmann::json(42)).value(), 42u);
  EXPECT_FALSE(ReadUint64(nlohmann::json("x")).ok());
  EXPECT_FALSE(ReadUint64(nlohmann::json(-1)).ok());
  EXPECT_FALSE(Parse("{").ok());
  EXPECT_EQ(Parse(R"({"a":1,"extra":[]})").value()["a"], 1);
}

}  // namespace
}  // namespace zq::base::json

namespace zq::base::json {
namespace {

struct Rec {
  uint64_t Id = 0;
  // A non-empty default, so a test can tell a member left alone from one overwritten with an empty
  // text.
  std::string Name = "keep";
  int32_t Small = 0;
  std::vector<std::string> List;
  std::optional<std::vector<int>> Maybe;
  std::map<std::string, std::string> Map;
  std::vector<uint8_t> Blob;
  double F = 0;
  Error ReadJson(const nlohmann::json& j) {
    // An Error tests true when it holds a failure, so reading stops at the first bad member;
    // members read before it keep their new values.
    if (auto e = ReadFieldAsString(j, "id", Id)) return e;
    if (auto e = ReadField(j, "name", Name)) return e;
    if (auto e = ReadField(j, "small", Small)) return e;
    if (auto e = ReadField(j, "list", List)) return e;
    if (auto e = ReadField(j, "maybe", Maybe)) return e;
    if (auto e = ReadField(j, "map", Map)) return e;
    if (auto e = ReadField(j, "blob", Blob)) return e;
    return ReadField(j, "f", F);
  }
};

TEST(Unmarshal, FillsKnownKeysAndLeavesTheRest) {
  Rec r;
  ASSERT_TRUE(Unmarshal(R"({"id":"42","small":-3,"list":["a"],"maybe":[1,2],"map":{"k":"v"},)"
                        R"("blob":"//4=","f":1.5,"unknown":{"x":[1]},"name":null})",
                        r)
                  .ok());
  EXPECT_EQ(r.Id, 42u);
  EXPECT_EQ(r.Name, "keep");
  EXPECT_EQ(r.Small, -3);
  EXPECT_EQ(r.List, std::vector<std::string>{"a"});
  EXPECT_EQ(r.Maybe, (std::vector<int>{1, 2}));
  EXPECT_EQ(r.Map.at("k"), "v");
  EXPECT_EQ(r.Blob, (std::vector<uint8_t>{0xff, 0xfe}));
  EXPECT_EQ(r.F, 1.5);
}

TEST(Unmarshal, NullLeavesPlainValuesAndRecordsAsTheyWere) {
  Rec r;
  r.Small = 7;
  // Each list element and map value starts as a fresh empty string, and null leaves it so: the
  // entry stays, with "" as its value. The optional is reset instead.
  ASSERT_TRUE(Unmarshal(R"({"small":null,"list":["a",null],"map":{"k":null,"j":"v"},"maybe":null})", r).ok());
  EXPECT_EQ(r.Small, 7);
  EXPECT_EQ(r.List, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(r.Map, (std::map<std::string, std::string>{{"j", "v"}, {"k", ""}}));
  EXPECT_FALSE(r.Maybe.has_value());
  std::vector<Rec> recs;
  ASSERT_TRUE(Unmarshal(R"([null,{"name":"x"}])", recs).ok());
  ASSERT_EQ(recs.size(), 2u);
  // The null element is a default-constructed Rec that ReadJson was not called on, hence the
  // default name.
  EXPECT_EQ(recs[0].Name, "keep");
  EXPECT_EQ(recs[1].Name, "x");
}

TEST(Unmarshal, ReportsWrongKindsAndRanges) {
  struct Case {
    const char* in;
    // Only a fragment of the message, searched for below. For example, 99999999999 exceeds the
    // int32_t maximum 2147483647 and fails the range check, while 1.5 fails as not an integer; "{"
    // already fails in Parse, before any member is read.
    const char* err_part;
  } cases[] = {
      {R"({"small":1.5})", "field small"},
      {R"({"small":99999999999})", "smaller integer"},
      {R"({"name":5})", "as a string"},
      {R"({"id":"x"})", "field id"},
      {R"({"list":{}})", "as an array"},
      {R"([1])", "as an object"},
      {R"({"blob":"***"})", "base64"},
      {R"({)", "json:"},
  };
  for (const auto& c : cases) {
    Rec r;
    Error e = Unmarshal(c.in, r);
    ASSERT_FALSE(e.ok()) << c.in;
    EXPECT_NE(e.text().find(c.err_part), std::string::npos) << c.in << " -> " << e.text();
  }
}

}  // namespace
}  // namespace zq::base::json

namespace zq::base::json {
namespace {

TEST(Compact, DropsBlanksAndEscapesHtmlInsideStrings) {
  // Numbers keep their spelling, so 2.50 does not become 2.5, and blanks inside the string stay.
  EXPECT_EQ(Compact(" { \"a\" : [1, 2.50 ,\n\"x <y> & z\"] } ").value(), R"({"a":[1,2.50,"x \u003cy\u003e \u0026 z"]})");
  // The escaped quote must not end the string; otherwise the "<" after it would count as outside
  // and fail as invalid JSON.
  EXPECT_EQ(Compact(R"("q\" <")").value(), R"("q\" \u003c")");
  EXPECT_FALSE(Compact("{bad").ok());
  EXPECT_FALSE(Compact("").ok());
  Writer w;
  w.Raw("[1 ,2]");
  EXPECT_EQ(w.str(), "[1,2]");
  // Non-empty raw text goes through Writer::Raw, whose failure Marshal returns.
  EXPECT_FALSE(Marshal(RawMessage{"{oops"}).ok());
  // Bytes that are not UTF-8 become U+FFFD; an error never shows the text.
  EXPECT_EQ(Compact("{\"k\": \"caf\xe9 \xc3\"}").value(), R"({"k":"caf\ufffd \ufffd"})");
  EXPECT_EQ(Compact("{\"secret\": hunter2}").error().text(), "json: invalid raw JSON");
}

TEST(ParseFirst, BoundsDepthAndMemoryAndNamesOffsetsOnly) {
  struct Case {
    std::string text;
    // Depth counts open brackets: 64 pass under the default, and the 65th, at offset 64, is
    // refused. With max_depth 3, the brackets at offsets 0, 11 and 12 fit and the one at 13 does
    // not, each bad byte before it counting as one.
    ReadLimits limits;
    std::string error;  // "" for success
  } cases[] = {
      {R"({"a":[1,{"b":"x"}]} trailing {)", {}, ""},
      {std::string(64, '[') + std::string(64, ']'), {}, ""},
      {std::string(65, '['), {}, "json: nesting deeper than 64 at offset 64"},
      // Brackets in strings do not nest; offsets count the input's bytes.
      {"[\"[[\\\"\xe9\xe9\", [[[", {.max_depth = 3}, "json: nesting deeper than 3 at offset 13"},
      {"[\"\xe9\", hunter2]", {}, "json: syntax error at offset 6"},
      {"{\"a\":\"hunter2", {}, "json: unexpected end of input"},
      {R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",1,2,3])", {.max_memory = 100}, "json: reading the value needs more than 100 bytes"},
      {" \n ", {}, "EOF"},
  };
  for (const auto& c : cases) {
    auto r = ParseFirst(c.text, c.limits);
    // A successful result gives an empty error text, so one comparison covers both outcomes.
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // The code lets a caller tell blank input from malformed input without comparing texts.
  EXPECT_EQ(ParseFirst(" \t", {}).error().code(), kEndOfInput);
  // The tree holds the decoded character, the three bytes EF BF BD, and the second value "[2]" is
  // ignored.
  EXPECT_EQ(ParseFirst("[\"a\xff\"] [2]", {}).value(), nlohmann::json::parse("[\"a\xef\xbf\xbd\"]"));
}

TEST(ReadAllowance, BoundsTheListsAndMapsARecordReads) {
  auto tree = ParseFirst(R"({"list":["a","b","c","d"],"map":{"x":"1"}})", {}).value();
  Rec r;
  {
    // The list takes four strings' worth; the map's single entry takes a key, a value and 32
    // bytes, which fits in the extra 256. The block ends this bound before the next one starts.
    ReadAllowance enough(4 * sizeof(std::string) + 256);
    EXPECT_FALSE(Read(tree, r));
  }
  // One string short of the list's need. The whole list is charged before its first element is
  // read, so the read fails there, and ReadField puts the key in front of the message.
  ReadAllowance tight(3 * sizeof(std::string));
  EXPECT_EQ(Read(tree, r).text(),
            Sprintf("json: field list: json: reading the records needs more than %d bytes", 3 * sizeof(std::string)));
}

}  // namespace
}  // namespace zq::base::json
