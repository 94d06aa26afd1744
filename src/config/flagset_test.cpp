/*
 * Checks option parsing from the outside: the exact error texts, where the options end, what gets
 * marked and in which order options are visited. Most tests bind a fresh Vars to a FlagSet through
 * Declare, run Parse or Set, and then look at both the bound variables and the set's own state.
 * The option set covers each kind of value, so the messages of the value objects are tested along
 * with those of the parser.
 */
#include "config/flagset.h"

#include <gtest/gtest.h>

namespace zq::config {
namespace {

// The bound variables; the FlagSet keeps pointers into this struct, so use the set only while its
// Vars is alive.
struct Vars {
  bool dry_run = false;
  int64_t conns = 10;
  double rate = 10;
  std::string name = "x";
  base::Duration d{0};
  StringChoose choose = NewStringChoose("auto", {"false", "true"});
  StringSlice list;
  // One preset, "p1", whose single entry has no "=value" part.
  Bundle preset{{{"p1", {"dry-run"}}}};
};

void Declare(FlagSet& fs, Vars& v) {
  fs.BoolVar(&v.dry_run, "dry-run", false, "");
  fs.IntVar(&v.conns, "max-db-conns", 10, "");
  fs.Float64Var(&v.rate, "rate", 10, "");
  fs.StringVar(&v.name, "name", "x", "");
  fs.DurationVar(&v.d, "d", base::Duration(0), "");
  // These three are value objects themselves, so they go to Var directly and stay owned by Vars.
  fs.Var(&v.choose, "choose", "");
  fs.Var(&v.list, "list", "");
  fs.Var(&v.preset, "preset", "");
}

TEST(FlagSet, ErrorMessagesOfTheCommandLine) {
  // In "---x" two dashes are stripped and the name left, "-x", still starts with a dash; in "-=x"
  // the name would start with '='. The twenty nines exceed the int64_t maximum of
  // 9223372036854775807, which gives the range error instead of the parse error.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"-no-such-option"}, "flag provided but not defined: -no-such-option"},
      {{"--no-such-option=3"}, "flag provided but not defined: -no-such-option"},
      {{"-dry-run=maybe"}, "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {{"-dry-run="}, "invalid boolean value \"\" for -dry-run: parse error"},
      {{"-max-db-conns"}, "flag needs an argument: -max-db-conns"},
      {{"-max-db-conns", "ten"}, "invalid value \"ten\" for flag -max-db-conns: parse error"},
      {{"-max-db-conns=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -max-db-conns: value out of range"},
      {{"-rate=fast"}, "invalid value \"fast\" for flag -rate: parse error"},
      {{"-d=5x"}, "invalid value \"5x\" for flag -d: parse error"},
      {{"-choose=True"}, "invalid value \"True\" for flag -choose: value not allowed"},
      {{"-list=,,"}, "invalid value \",,\" for flag -list: empty list"},
      {{"-preset=p9"}, "invalid value \"p9\" for flag -preset: invalid bundle value p9"},
  };
  for (const auto& c : cases) {
    // A new set for each case, because marks and values would otherwise carry over.
    FlagSet fs("test");
    Vars v;
    Declare(fs, v);
    base::Error err = fs.Parse(c.args);
    ASSERT_TRUE(err) << c.args[0];
    EXPECT_EQ(err.text(), c.error);
    // The rejected option keeps its value and gets no mark.
    EXPECT_EQ(v.conns, 10);
    EXPECT_TRUE(fs.marks().empty());
  }
}

TEST(FlagSet, SyntaxOfOptionsAndWhereTheyEnd) {
  FlagSet fs("test");
  Vars v;
  Declare(fs, v);
  ASSERT_FALSE(fs.Parse({"-dry-run", "--max-db-conns", "-5", "-name=a=b", "--rate=0.5", "-list", "a,b", "-list=c"}));
  EXPECT_TRUE(v.dry_run);
  EXPECT_EQ(v.conns, -5);  // the next argument whatever it looks like
  EXPECT_EQ(v.name, "a=b");
  EXPECT_EQ(v.rate, 0.5);
  EXPECT_EQ(v.list.String(), "c");  // the last list replaces the earlier
  EXPECT_TRUE(fs.Args().empty());

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool dry_run;
  } cases[] = {
      {{"-dry-run", "false"}, {"false"}, true},  // a boolean takes no separate value
      {{"--", "-dry-run"}, {"-dry-run"}, false},
      {{"-", "-dry-run"}, {"-", "-dry-run"}, false},
      {{"file", "-dry-run"}, {"file", "-dry-run"}, false},
      {{"-dry-run=false", "x"}, {"x"}, false},
  };
  // The same trailing "-dry-run" must have no effect once "--", "-" or a plain word has ended the
  // options.
  for (const auto& c : cases) {
    FlagSet f2("test");
    Vars v2;
    Declare(f2, v2);
    ASSERT_FALSE(f2.Parse(c.args)) << c.args[0];
    EXPECT_EQ(f2.Args(), c.rest) << c.args[0];
    EXPECT_EQ(v2.dry_run, c.dry_run) << c.args[0];
  }
}

TEST(FlagSet, SetMarksOnlyOnSuccessAndVisitFollowsNameOrder) {
  FlagSet fs("test");
  Vars v;
  Declare(fs, v);
  base::Error err = fs.Set("nope", "1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "no such flag -nope");
  // Set returns the value's own error, without the "invalid value" wording that Parse puts around
  // it.
  err = fs.Set("max-db-conns", "ten");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "parse error");
  EXPECT_FALSE(fs.IsSet("max-db-conns"));
  ASSERT_FALSE(fs.Set("rate", "2"));
  ASSERT_FALSE(fs.Set("choose", "true"));
  std::vector<std::string> seen;
  fs.Visit([&](Flag& f) { seen.push_back(f.Name); });
  // Sorted by name, although "rate" was set first and declared first.
  EXPECT_EQ(seen, (std::vector<std::string>{"choose", "rate"}));
  seen.clear();
  fs.VisitAll([&](Flag& f) { seen.push_back(f.Name); });
  EXPECT_EQ(seen.front(), "choose");
  EXPECT_EQ(seen.size(), 8u);
  // DefValue is text captured at declaration, so setting the option to 2 leaves it at "10".
  EXPECT_EQ(fs.Lookup("rate")->DefValue, "10");
  EXPECT_EQ(fs.Lookup("rate")->value->String(), "2");
}

TEST(FlagSet, DeclaringANameTwiceIsAnInternalFailure) {
  FlagSet fs("test");
  bool a = false;
  fs.BoolVar(&a, "a", false, "");
  EXPECT_THROW(fs.BoolVar(&a, "a", false, ""), base::InternalFailure);
}

}  // namespace
}  // namespace zq::config
