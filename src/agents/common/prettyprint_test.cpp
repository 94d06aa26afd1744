/*
 * Pins the exact text that prettyPrint and fullName produce. Sample records describe themselves
 * through kPrettyType and PrettyFields, and the tests render them alongside plain scalars,
 * pointers, lists and maps, on one line and over several. Since whole strings are compared, a
 * change to a separator, an indent or the order of fields in PrettyFields shows up as a failure.
 */
#include "agents/common/prettyprint.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zq::agents::common {
namespace {

struct Endpoint {
  static constexpr PrettyType kPrettyType{"agents/cloud/aws", "Endpoint"};
  std::string Address;
  int64_t Port = 0;
  template <class V>
  void PrettyFields(V& v) const {
    v.Field("Address", Address);
    v.Field("Port", Port);
  }
};

struct Instance {
  static constexpr PrettyType kPrettyType{"agents/cloud/aws", "Instance"};
  std::string Identifier;
  std::string MasterUserPassword;
  std::map<std::string, std::string> Tags;
  std::optional<std::vector<std::string>> Groups;
  // Not owned: rendering follows the pointer, so the Endpoint must outlive the call.
  const Endpoint* Primary = nullptr;
  bool MultiAZ = false;
  double Cpu = 0;
  uint32_t seen_ = 0;
  template <class V>
  void PrettyFields(V& v) const {
    v.Field("Identifier", Identifier);
    // Only the name is passed, so the renderer has no value to print.
    v.Secret("MasterUserPassword");
    v.Field("Tags", Tags);
    v.Field("Groups", Groups);
    v.Field("Primary", Primary);
    v.Field("MultiAZ", MultiAZ);
    v.Field("Cpu", Cpu);
    v.Hidden("seen", seen_);
  }
};

// A record with a text form of its own.
struct Zone {
  static constexpr PrettyType kPrettyType{"", "Zone"};
  std::string Name;
  // The line break lets the tests tell one-line from multi-line handling of the text.
  std::string String() const { return "zone\n" + Name; }
  template <class V>
  void PrettyFields(V& v) const {
    v.Field("Name", Name);
  }
};

TEST(PrettyPrint, ScalarsAndAbsentValues) {
  struct Case {
    // Owned strings, because prettyPrint returns temporaries that a bare pointer would outlive.
    std::string got, want;
  };
  const int* nullInt = nullptr;
  std::unique_ptr<int> seven = std::make_unique<int>(7);
  // A typed null pointer gives "nil", but nullptr itself "<nil>". In the last row the element type
  // is a vector, which has no name, hence "[]any", while the inner list still writes out its own
  // type. Its "int32" comes from sizeof(int), so it holds where int has four bytes.
  const Case cases[] = {
      {prettyPrint(false, false, "", nullInt), "nil"},
      {prettyPrint(false, false, "", nullptr), "<nil>"},
      {prettyPrint(false, false, "", seven), "&7"},
      {prettyPrint(false, false, "", std::optional<int>()), "nil"},
      {prettyPrint(false, false, "", std::string("a\"b\n")), "\"a\\\"b\\n\""},
      {prettyPrint(false, false, "", 1.5), "1.5"},
      {prettyPrint(false, false, "", true), "true"},
      {prettyPrint(false, false, "", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {prettyPrint(false, false, "", std::optional<std::vector<std::string>>()), "[]string(nil)"},
      {prettyPrint(false, false, "", std::optional<std::map<std::string, int32_t>>()), "map[string]int32(nil)"},
      {prettyPrint(false, false, "", std::vector<int64_t>{}), "[]int64{}"},
      {prettyPrint(false, false, "", std::vector<std::vector<int>>{{1}}), "[]any{[]int32{1}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PrettyPrint, MapsSortByKeyText) {
  std::map<int, std::string> m = {{10, "ten"}, {9, "nine"}, {100, "hundred"}};
  // Numeric order would put 9 first; as text, "10" sorts before "100" and both before "9".
  EXPECT_EQ(prettyPrint(false, false, "", m), R"(map[int32]string{"10": "ten", "100": "hundred", "9": "nine"})");
}

TEST(PrettyPrint, RecordOnOneLineHidesCredentials) {
  Endpoint ep{"db-1.example", 3306};
  Instance in;
  in.Identifier = "db-1";
  in.MasterUserPassword = "hunter2";
  in.Tags = {{"env", "prod"}, {"app", "x"}};
  in.Groups = std::vector<std::string>{"g1"};
  in.Primary = &ep;
  in.Cpu = 0.25;
  in.seen_ = 3;
  std::string got = prettyPrint(false, false, "", in);
  EXPECT_EQ(got,
            "aws.Instance{Identifier: \"db-1\", MasterUserPassword: <redacted>, "
            "Tags: map[string]string{\"app\": \"x\", \"env\": \"prod\"}, Groups: []string{\"g1\"}, "
            "Primary: &aws.Endpoint{Address: \"db-1.example\", Port: 3306}, MultiAZ: false, Cpu: 0.25, seen: 3}");
  EXPECT_EQ(got.find("hunter2"), std::string::npos);
}

TEST(PrettyPrint, MultiLineIndentsEachLevelByTwo) {
  Instance in;
  in.Identifier = "db-1";
  // Tags sits one level down, so its entry is indented by four blanks; a closing brace follows the
  // last item without a line break.
  in.Tags = {{"env", "prod"}};
  std::string got = prettyPrint(true, false, "", in);
  EXPECT_EQ(got,
            "aws.Instance{\n"
            "  Identifier: \"db-1\",\n"
            "  MasterUserPassword: <redacted>,\n"
            "  Tags: map[string]string{\n"
            "    \"env\": \"prod\"},\n"
            "  Groups: []string(nil),\n"
            "  Primary: nil,\n"
            "  MultiAZ: false,\n"
            "  Cpu: 0,\n"
            "  seen: 0}");
}

TEST(PrettyPrint, TextFormOnRequest) {
  Zone z{"eu-1"};
  EXPECT_EQ(prettyPrint(false, false, "", z), "Zone{Name: \"eu-1\"}");
  EXPECT_EQ(prettyPrint(false, true, "", z), "Zone{\"zone eu-1\"}");      // newline becomes a blank
  EXPECT_EQ(prettyPrint(true, true, "", z), "Zone{\n  \"zone\\neu-1\"}");  // kept, escaped
  // The text option travels down to the elements of a list.
  EXPECT_EQ(prettyPrint(false, true, "", std::vector<Zone>{z}), "[]Zone{Zone{\"zone eu-1\"}}");
}

TEST(FullName, LastModuleElementAndTypeName) {
  // The module "agents/cloud/aws" is cut after its last slash; Zone has an empty module, so no dot
  // is written.
  EXPECT_EQ(fullName<Instance>(), "aws.Instance");
  EXPECT_EQ(fullName<Zone>(), "Zone");
  EXPECT_EQ(fullName<std::string>(), "string");
  EXPECT_EQ(fullName<uint8_t>(), "uint8");
  // fullName gives a map no name of its own, although rendering one writes out its key and value
  // types. The extra parentheses stop the macro from splitting at the comma in the template
  // arguments.
  EXPECT_EQ((fullName<std::map<int, int>>()), "any");
}

}  // namespace
}  // namespace zq::agents::common
