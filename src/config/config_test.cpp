/*
 * Drives the option registry through declaration, help and report output, and each source of
 * values, checking both the bound variables and the source recorded for them. Most tests build a
 * fresh Registry, whose fields are the option variables. They then prepare input through
 * ScopedEnv, a TempDir file or a MemoryStore and call Parse, sometimes followed by
 * SetMultipleWithSource. The environment belongs to the whole process, so variables have to be set
 * before Parse and removed again when the test ends. A separate Registry per scenario matters
 * because an option, once set, refuses later sources.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/fakes/aws/fake_aws.h"
#include "tests/fixtures/tempdir.h"

namespace zq::config {
namespace {

using namespace std::chrono_literals;

// Sets environment variables for one test and removes them afterwards.
class ScopedEnv {
 public:
  // Runs on an early return from a failed ASSERT too, so no variable leaks into the next test. It
  // removes and does not restore: a variable that existed before the test is gone afterwards.
  ~ScopedEnv() {
    for (const auto& n : names_) unsetenv(n.c_str());
  }
  void Set(const std::string& name, const std::string& value) {
    // The last argument makes setenv replace a value that is already there. A name set twice is
    // listed twice, which is harmless because unsetenv accepts a missing name.
    setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }

 private:
  std::vector<std::string> names_;
};

using tests::TempDir;

// A parameter store in memory: paths -> pages, recording the calls.
class MemoryStore : public ParameterStore {
 public:
  struct Call {
    std::string path, token;
  };
  std::map<std::string, std::vector<StorePage>> pages;  // by path; page i answers the i-th call
  std::vector<Call> calls;
  // No error by default; once set, each call returns it instead of a page.
  base::Error fail;

  // Picks the page by counting earlier calls for the same path, so each path has its own sequence:
  // after one call for /a/, the first call for /b/ still gets page 0. The token is recorded but
  // does not choose the page, which lets a test script repeated tokens freely.
  base::Result<StorePage> GetParametersByPath(const std::string& path, const std::string& token) override {
    size_t n = 0;
    // The count has to be taken before this call is recorded, or the first call would ask for page
    // 1.
    for (const auto& c : calls) n += c.path == path;
    calls.push_back({path, token});
    if (fail) return fail;
    auto it = pages.find(path);
    // An unknown path, or a call past the last page, answers with an empty page and no error.
    if (it == pages.end() || n >= it->second.size()) return StorePage{};
    return it->second[n];
  }
};

// The options most tests declare, on a registry of their own.
struct Registry {
  // Add binds cfg to the addresses of the fields below. Config cannot be copied, and so not moved
  // either, which keeps a Registry at the address those pointers refer to.
  Config cfg;
  // These initial values become the option defaults, because Add takes the text a variable has at
  // that moment. Tests recognise an untouched option by them, for example 10 for max-db-conns or
  // "db" for b.
  int64_t log_level = 4;
  int64_t max_db_conns = 10;
  int64_t max_tag_slots = 1000000;
  std::string api_token;
  std::string a = "da", b = "db", c = "dc", d = "dd", e = "de", f = "df";
  bool dry_run = false;
  double rate = 10;
  base::Duration resend = 1h;
  StringChoose mode = NewStringChoose("auto", {"false", "true"});
  StringSlice tags{{"uuid"}};

  explicit Registry(std::string prefix = "ZQTEST") {
    // Name goes in before Init, since Init makes the parser and the parser carries this name.
    cfg.Name = "zq-test";
    cfg.EnvPrefix = std::move(prefix);
    cfg.Init();
    cfg.Add(&log_level, "log-level", "Logging level");
    cfg.Add(&max_db_conns, "max-db-conns", "Maximum number of concurrent DB connections");
    cfg.Add(&max_tag_slots, "max-tag-slots", "Max number of query tags");
    cfg.Add(&api_token, "api-token", "The token to use for API communications");
    // The first element spells out std::pair to fix the type of the braced ones after it. Each of
    // these options uses its name as its usage text.
    for (auto [p, n] : {std::pair{&a, "a"}, {&b, "b"}, {&c, "c"}, {&d, "d"}, {&e, "e"}, {&f, "f"}}) cfg.Add(p, n, n);
    cfg.Add(&dry_run, "dry-run", "If enabled, writes to the API are muted");
    cfg.Add(&rate, "rate", "rate");
    cfg.Add(&resend, "event-resend-period", "resend");
    cfg.Add(&mode, "mode", "mode");
    cfg.Add(&tags, "tag-denylist", "tags");
    cfg.Sensitive({"api-token"});
  }
  // Gives "" for an option that kept its default. A name that was never declared also gives "",
  // because operator[] inserts an empty entry, so a misspelt name here looks like an unset option.
  std::string Source(const std::string& name) { return cfg.CurrentConfig()[name].Source; }
};

// ---- Declaration, help and report ------------------------------------------

TEST(Registry, AddRefusesUnknownKindsAndRepeatedNames) {
  Registry r;
  // A vector has neither Set nor String, so VarRef matches no branch and leaves its value pointer
  // null, which Add refuses.
  std::vector<int> unsupported;
  // Caught by hand because the message is checked too, not just the exception type.
  try {
    r.cfg.Add(&unsupported, "odd", "odd");
    FAIL() << "a vector is no option kind";
  } catch (const base::InternalFailure& e) {
    EXPECT_STREQ(e.what(), "variable type not supported for option odd");
  }
  // The name decides, not the variable: even the same variable cannot be declared twice under one
  // name. Built-in names are taken as soon as Init has run.
  EXPECT_THROW(r.cfg.Add(&r.a, "a", "again"), base::InternalFailure);
  EXPECT_THROW(r.cfg.Add(&r.a, "help", "built-in"), base::InternalFailure);
}

// No Init here: Add has to work on a registry that has not made its parser yet. The three
// variables take different routes through VarRef: a signed enumeration, an unsigned integer, and a
// class accepted for its Set and String.
TEST(Registry, AddBindsProgramTypesAndValueObjects) {
  enum class Level : int8_t { kLow = 1 };
  Level level = Level::kLow;
  uint32_t port = 80;
  auto v = core::version::Version::Must("1.2.3");
  Config cfg;
  cfg.Name = "t";
  cfg.Add(&level, "level", "");
  cfg.Add(&port, "port", "");
  cfg.Add(&v, "min-version", "");
  ASSERT_FALSE(cfg.Set("level", "-3"));
  EXPECT_EQ(static_cast<int>(level), -3);
  // The enumeration is stored in an int8_t, whose largest value is 127, so 200 is refused rather
  // than wrapped.
  EXPECT_EQ(cfg.Set("level", "200").text(), "value out of range");
  // A 0x prefix selects base 16: 0x1F90 is 4096 + 3840 + 144 = 8080.
  ASSERT_FALSE(cfg.Set("port", "0x1F90"));
  EXPECT_EQ(port, 8080u);
  // The value object parses and prints its own form, so leading zeros vanish: 05.07.030 reads back
  // as 5.7.30.
  ASSERT_FALSE(cfg.Set("min-version", "05.07.030"));
  EXPECT_EQ(cfg.Lookup("min-version")->value->String(), "5.7.30");
  // The default text was captured by Add and does not follow later Set calls.
  EXPECT_EQ(cfg.Lookup("min-version")->DefValue, "1.2.3");
  EXPECT_TRUE(cfg.Set("min-version", "x"));
  EXPECT_EQ(v.String(), "5.7.30");
}

// Marks are kept by name, apart from the declarations, so a mark may come before the option it is
// for, and Add must not clear it.
TEST(Registry, SensitiveMarkBeforeAnyOptionIsKept) {
  std::string token = "t";
  Config cfg;
  cfg.Sensitive({"api-token"});
  cfg.Add(&token, "api-token", "token");
  EXPECT_TRUE(cfg.CurrentConfig()["api-token"].Sensitive);
}

TEST(Registry, AddMultipleHidesAndMarksSensitive) {
  std::string token = "t", uri = "u";
  int64_t n = 1;
  Config cfg;
  cfg.Name = "t";
  Options opts;
  // The two flags are Hidden, then Sensitive: this entry is visible and sensitive, the next one
  // hidden and not sensitive.
  opts.emplace("api-token", Option{"token", &token, false, true});
  opts.emplace("secret-knob", Option{"knob", &n, true, false});
  opts.emplace("api-uri", Option{"uri", &uri, false, false});
  cfg.AddMultiple(opts);
  std::string help = cfg.UsageText(false);
  EXPECT_EQ(help.find("secret-knob"), std::string::npos);
  EXPECT_NE(help.find("  -api-uri=\"u\""), std::string::npos);
  EXPECT_NE(cfg.UsageText(true).find("  -secret-knob=\"1\""), std::string::npos);
  auto cur = cfg.CurrentConfig();
  EXPECT_TRUE(cur["api-token"].Sensitive);
  EXPECT_FALSE(cur["api-uri"].Sensitive);
  // Hiding affects the help only; the current configuration still lists the option.
  EXPECT_EQ(cur["secret-knob"].Value, "1");
}

TEST(Registry, HelpPadsToThirtyColumnsAndHidesAndMasks) {
  Config cfg;
  cfg.Name = "zq-x";
  cfg.Synopsis = "A test.";
  std::string exact, over, secret = "hunter2";
  cfg.Init();
  cfg.Add(&exact, std::string(24, 'e'), "fits");      // "  -" 24 "=" "" -> 30
  cfg.Add(&over, std::string(25, 'o'), "moves");      // 31
  cfg.Add(&secret, "token", "secret");
  // Hiding a name that no option has, such as token-hidden, is accepted and must not affect token,
  // which shares its beginning. Init has already hidden h, so naming it again changes nothing.
  cfg.Hide({"version", "help-json", "config-file", "parameter-store-prefix", "help", "h", "token-hidden"});
  cfg.Sensitive({"token"});
  // Usage texts start after 31 columns: 30 for the option and one blank. An option of exactly 30
  // columns keeps its usage on the same line, while one of 31 moves it to the next line. In the
  // second table the value also starts after 31 columns: "  -token" takes 8, so 23 blanks follow.
  std::string want =
      "zq-x is A test.\n\n"
      "  -eeeeeeeeeeeeeeeeeeeeeeee=\"\" fits\n"
      "  -ooooooooooooooooooooooooo=\"\"\n"
      "                               moves\n"
      "  -token=\"hunter2\"             secret\n"
      "\n  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -eeeeeeeeeeeeeeeeeeeeeeee    \"\"\n"
      "  -ooooooooooooooooooooooooo   \"\"\n"
      "  -token" + std::string(23, ' ') + "\"<sensitive>\"\n";
  EXPECT_EQ(cfg.UsageText(false), want);
  std::string all = cfg.UsageText(true);
  // The same padding applies to hidden options: the build-version part is 24 columns wide and gets
  // 7 blanks, the h part is 12 wide and gets 19.
  EXPECT_NE(all.find("  -build-version=\"false\"" + std::string(7, ' ') + "Show build version and exit\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  -h=\"false\"" + std::string(19, ' ') + "Show this usage message\n"), std::string::npos) << all;
}

TEST(Registry, ReportKeepsKeyOrderAndHtmlCharacters) {
  Config cfg;
  cfg.Name = "zq-<x>";
  cfg.Version = core::version::Version::Must("1.8.432");
  cfg.BuildVersion = "#Built a & b";
  std::string q = "a\"b";
  cfg.Init();
  cfg.Add(&q, "quote", "uses <tags> & \"quotes\"\n");
  // With h and build-version hidden by Init, this leaves quote as the only option in the public
  // report.
  cfg.Hide({"config-file", "parameter-store-prefix", "version", "help", "help-json"});

  // Compared as raw text, since key order and escaping are what is tested: quotes and newlines are
  // escaped, while <, > and & stay as they are. Synopsis is empty at this point and its key is
  // left out.
  EXPECT_EQ(cfg.UsageJSONText(false, false),
            R"({"name":"zq-<x>","version":"1.8.432","buildVersion":"#Built a & b","options":[)"
            R"({"name":"quote","description":"uses <tags> & \"quotes\"\n","default":"a\"b"}]})"
            "\n");
  EXPECT_EQ(cfg.UsageJSONText(false, true),
            "{\n"
            "  \"name\": \"zq-<x>\",\n"
            "  \"version\": \"1.8.432\",\n"
            "  \"buildVersion\": \"#Built a & b\",\n"
            "  \"options\": [\n"
            "    {\n"
            "      \"name\": \"quote\",\n"
            "      \"description\": \"uses <tags> & \\\"quotes\\\"\\n\",\n"
            "      \"default\": \"a\\\"b\"\n"
            "    }\n"
            "  ]\n"
            "}\n");

  // Once it has text, the synopsis appears between version and buildVersion.
  cfg.Synopsis = "Syn";
  auto j = nlohmann::json::parse(cfg.MarshalJSON().value());
  std::string raw = cfg.MarshalJSON().value();
  // The order is checked on the raw text because nlohmann::json sorts object keys by default, so
  // the parsed object has lost it.
  EXPECT_TRUE(raw.starts_with(R"({"name":"zq-<x>","version":"1.8.432","synopsis":"Syn","buildVersion")")) << raw;
  // Seven built-in options plus quote. They come sorted by name, which puts build-version at index
  // 0 and quote at 6, just before version.
  ASSERT_EQ(j["options"].size(), 8u);  // hidden ones included, with their scope
  EXPECT_EQ(j["options"][0]["name"], "build-version");
  EXPECT_EQ(j["options"][0]["scope"], "hidden");
  EXPECT_EQ(j["options"][6]["name"], "quote");
  EXPECT_EQ(j["options"][6]["scope"], "public");
}

TEST(Registry, CurrentConfigListsEveryOptionWithSourceAndMark) {
  Registry r;
  r.cfg.Hide({"dry-run"});
  // A bare -dry-run means true. The source is "args" and not "cmdline" because the list is handed
  // to Parse.
  ASSERT_FALSE(r.cfg.Parse({"-api-token=t0k", "-dry-run"}));
  auto cur = r.cfg.CurrentConfig();
  // h is hidden by Init and still listed.
  EXPECT_EQ(cur.count("h"), 1u);
  EXPECT_EQ(cur["dry-run"].Value, "true");
  EXPECT_EQ(cur["dry-run"].Source, "args");
  EXPECT_EQ(cur["api-token"].Value, "t0k");
  EXPECT_TRUE(cur["api-token"].Sensitive);
  EXPECT_EQ(cur["max-db-conns"].Source, "");
  EXPECT_EQ(cur["max-db-conns"].Value, "10");
  // Taking the report does not lose the record of sources.
  r.cfg.MarshalJSON();
  r.cfg.UsageText(true);
  EXPECT_EQ(r.Source("dry-run"), "args");
}

// ---- Sources and precedence ------------------------------------------------

TEST(Sources, EachSourceFillsOnlyWhatHigherOnesLeft) {
  // The sources overlap in steps: the command line gives only a, the environment a and b, the file
  // a to c, the store a to d, and the pushed values a to e. Each option therefore shows which
  // source won, and f shows the default.
  ScopedEnv env;
  TempDir dir;
  env.Set("ZQTEST_A", "env");
  env.Set("ZQTEST_B", "env");
  std::string file = dir.Write("zq.conf", R"({"a": "file", "b": "file", "c": "file"})");
  Registry r;
  r.cfg.ConfigFile = file;
  r.cfg.ParameterStorePrefix = "/zq";
  auto store = std::make_unique<MemoryStore>();
  store->pages["/zq/"] = {StorePage{{{"/zq/a", "ps"}, {"/zq/b", "ps"}, {"/zq/c", "ps"}, {"/zq/d", "ps"}}, ""}};
  // Taken before the factory moves the store away. The registry owns the store from then on, so
  // the recorded calls can still be read after Parse.
  MemoryStore* raw = store.get();
  // The factory can hand out this store just once, because it moves it out of the local pointer; a
  // second call would return null.
  r.cfg.SetParameterStoreFactory([&]() -> base::Result<std::unique_ptr<ParameterStore>> { return std::unique_ptr<ParameterStore>(std::move(store)); });

  ASSERT_FALSE(r.cfg.Parse({"-a=cmd"}));
  r.cfg.SetMultipleWithSource("api", {{"a", "api"}, {"b", "api"}, {"c", "api"}, {"d", "api"}, {"e", "api"}});

  struct Want {
    std::string name, value, source;
  } wants[] = {{"a", "cmd", "args"},   {"b", "env", "environ"}, {"c", "file", "cfgfile"},
               {"d", "ps", "awsps"},  {"e", "api", "api"},     {"f", "df", ""}};
  auto cur = r.cfg.CurrentConfig();
  for (const auto& w : wants) {
    EXPECT_EQ(cur[w.name].Value, w.value) << w.name;
    EXPECT_EQ(cur[w.name].Source, w.source) << w.name;
  }
  // One page with an empty token means one call. The prefix /zq was given without a final slash
  // and is asked for with one.
  ASSERT_EQ(raw->calls.size(), 1u);
  EXPECT_EQ(raw->calls[0].path, "/zq/");
}

TEST(Sources, CommandLineBeatsEnvironmentAndEnvironmentNamesAreNormalized) {
  ScopedEnv env;
  env.Set("ZQTEST_LOG_LEVEL", "3");
  {
    // Each block has its own Registry, so the second one is not held to the value the first took
    // from its arguments.
    Registry r;
    ASSERT_FALSE(r.cfg.Parse({"-log-level=6"}));
    EXPECT_EQ(r.log_level, 6);
    EXPECT_EQ(r.Source("log-level"), "args");
  }
  {
    Registry r;
    ASSERT_FALSE(r.cfg.Parse({}));
    EXPECT_EQ(r.log_level, 3);
    EXPECT_EQ(r.Source("log-level"), "environ");
  }
  Registry r;
  // Only the first '=' splits an entry, so the token keeps its "a=b". Option names are lowered,
  // but the prefix must match in case and be followed directly by '_', which drops zqtest_rate and
  // ZQTESTX_A. An entry without '=' is dropped too.
  auto n = r.cfg.Normalize({"ZQTEST_API_TOKEN=a=b", "ZQTEST_Max_Db_Conns=5", "zqtest_rate=1", "ZQTESTX_A=1",
                            "ZQTEST_NOVALUE", "OTHER=1"});
  EXPECT_EQ(n, (std::map<std::string, std::string>{{"api-token", "a=b"}, {"max-db-conns", "5"}}));
}

TEST(Sources, RejectedValuesLeaveTheOptionAsItWas) {
  ScopedEnv env;
  TempDir dir;
  env.Set("ZQTEST_MAX_DB_CONNS", "ten");
  env.Set("ZQTEST_RATE", "fast");
  env.Set("ZQTEST_MODE", "sometimes");
  // An environment name that matches no option is ignored, unlike an unknown option on the command
  // line.
  env.Set("ZQTEST_NO_SUCH_OPTION", "1");
  {
    Registry r;
    ASSERT_FALSE(r.cfg.Parse({}));
    // Not 0: the default stays, with no source and no mark.
    EXPECT_EQ(r.max_db_conns, 10);
    EXPECT_EQ(r.rate, 10);
    EXPECT_EQ(r.mode.String(), "auto");
    EXPECT_EQ(r.Source("max-db-conns"), "");
    // A lower source may still set it.
    r.cfg.SetMultipleWithSource("api", {{"max-db-conns", "12"}, {"rate", "x"}});
    // The rejected environment value did not count as setting the option, so this source could
    // still fill it.
    EXPECT_EQ(r.max_db_conns, 12);
    EXPECT_EQ(r.Source("max-db-conns"), "api");
    EXPECT_EQ(r.rate, 10);
    EXPECT_EQ(r.Source("rate"), "");
  }
  // The environment still holds the bad value; the file, which comes later, must fill the option
  // all the same.
  Registry r;
  r.cfg.ConfigFile = dir.Write("c.json", R"({"max-db-conns": 20})");
  ASSERT_FALSE(r.cfg.Parse({}));
  EXPECT_EQ(r.max_db_conns, 20);
  EXPECT_EQ(r.Source("max-db-conns"), "cfgfile");
}

// An environment entry's name ends at its first '=', so no entry could ever match such a prefix.
// Parse reports it instead of finding nothing.
TEST(Sources, EqualsSignInEnvironmentPrefixIsRefused) {
  Registry r("ZQ=X");
  base::Error err = r.cfg.Parse({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "invalid character in environment prefix: '='");
}

TEST(Sources, CommandLineErrorsEndParse) {
  Registry r;
  EXPECT_EQ(r.cfg.Parse({"-max-db-conns"}).text(), "flag needs an argument: -max-db-conns");
  EXPECT_EQ(r.cfg.Parse({"-no-such-option"}).text(), "flag provided but not defined: -no-such-option");
}

// Files are read in list order, and what the first one sets counts as set for the second, although
// both have the source "cfgfile". Keys without an option are ignored.
TEST(ConfigFiles, FirstFileWinsAndMissingDefaultsAreSkipped) {
  TempDir dir;
  std::string one = dir.Write("one.json", R"({"max-db-conns": 1, "a": "one", "unknown-key": 5})");
  std::string two = dir.Write("two.json", R"({"max-db-conns": 2, "b": "two"})");
  Registry r;
  // The missing file and the empty entry after the last comma are both passed over, because the
  // program set this list itself and no source supplied it.
  r.cfg.ConfigFile = dir.Join("missing.json") + "," + one + "," + two + ",";
  ASSERT_FALSE(r.cfg.Parse({}));
  EXPECT_EQ(r.max_db_conns, 1);
  EXPECT_EQ(r.Source("max-db-conns"), "cfgfile");
  EXPECT_EQ(r.a, "one");
  EXPECT_EQ(r.b, "two");
}

TEST(ConfigFiles, FileThatOpensButCannotBeReadIsSkipped) {
  // A directory opens, but reading it fails: it is passed over like a
  // missing default, also when named on purpose.
  TempDir dir;
  std::string two = dir.Write("two.json", R"({"max-db-conns": 2})");
  std::filesystem::create_directory(dir.Join("conf.d"));
  for (bool named : {false, true}) {
    Registry r;
    // The two branches set the same list in different ways: through the option, or directly in
    // ConfigFile, where the comma operator makes the assignment run before Parse.
    base::Error err = named ? r.cfg.Parse({"-config-file=" + dir.Join("conf.d") + "," + two})
                            : (r.cfg.ConfigFile = dir.Join("conf.d") + "," + two, r.cfg.Parse({}));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(r.max_db_conns, 2);
  }
}

TEST(ConfigFiles, FileNamedOnPurposeMustOpen) {
  ScopedEnv env;
  TempDir dir;
  {
    Registry r;
    base::Error err = r.cfg.Parse({"-config-file=" + dir.Join("missing.json")});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "open " + dir.Join("missing.json") + ": No such file or directory");
  }
  // Naming the file through the environment counts as on purpose too, just like the command line.
  env.Set("ZQTEST_CONFIG_FILE", dir.Join("gone.json"));
  Registry r;
  EXPECT_TRUE(r.cfg.Parse({}));
}

TEST(ConfigFiles, ValueTexts) {
  // Each case is one file read by a fresh registry. Numbers pass through text: 2e6 is whole and
  // becomes 2000000, while 2.5 stays "2.5" and is no integer. 18446744073709551615 is 2^64 - 1,
  // too large for the signed 64-bit variable. A null is no error and sets nothing. Unlike in the
  // environment, a rejected value here ends Parse with an error.
  struct Case {
    std::string json;
    std::string error;  // "" when the parse succeeds
    int64_t tag_slots;
    std::string tag_source;
  } cases[] = {
      {R"({"max-tag-slots": 2000000})", "", 2000000, "cfgfile"},
      {R"({"max-tag-slots": "2000000"})", "", 2000000, "cfgfile"},
      {R"({"max-tag-slots": 2e6})", "", 2000000, "cfgfile"},
      {R"({"max-tag-slots": -5})", "", -5, "cfgfile"},
      {R"({"max-tag-slots": 18446744073709551615})", "value out of range", 1000000, ""},
      {R"({"max-tag-slots": 2.5})", "parse error", 1000000, ""},
      {R"({"max-tag-slots": null})", "", 1000000, ""},
      {R"({"max-tag-slots": true})", "parse error", 1000000, ""},
      {R"({"mode": "sometimes"})", "value not allowed", 1000000, ""},
      {R"({"tag-denylist": ["a", "b"]})", "", 1000000, ""},
      {R"([1, 2])", "the configuration is not a JSON object", 1000000, ""},
      {R"({"max-tag-slots": )", "invalid JSON", 1000000, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Registry r;
    r.cfg.ConfigFile = dir.Write("c.json", c.json);
    base::Error err = r.cfg.Parse({});
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.json << ": " << err.text();
    } else {
      // The table holds only a part of each message, so this searches instead of comparing the
      // whole text.
      EXPECT_NE(err.text().find(c.error), std::string::npos) << c.json << ": " << err.text();
    }
    EXPECT_EQ(r.max_tag_slots, c.tag_slots) << c.json;
    // A failed or skipped value must leave no source behind, not just the old number.
    EXPECT_EQ(r.Source("max-tag-slots"), c.tag_source) << c.json;
  }

  // A list in a file is one text; the bracketed form is no list.
  TempDir dir;
  Registry r;
  r.cfg.ConfigFile = dir.Write("c.json", R"({"tag-denylist": ["a", "b"], "rate": 0.5, "dry-run": true,
                                             "event-resend-period": "90s", "b": 1e21})");
  ASSERT_FALSE(r.cfg.Parse({}));
  EXPECT_EQ(r.tags.String(), "[a b]");
  EXPECT_EQ(r.rate, 0.5);
  EXPECT_TRUE(r.dry_run);
  EXPECT_EQ(r.resend, 90s);
  // A whole number this large keeps the exponent form, whereas 2e6 above becomes plain digits.
  EXPECT_EQ(r.b, "1e+21");
}

// A null neither sets an option nor reserves it: a is filled by the second file, and b keeps its
// default until the pushed value arrives.
TEST(ConfigFiles, NullLeavesTheOptionToLaterFilesAndSources) {
  TempDir dir;
  std::string one = dir.Write("one.json", R"({"a": null, "b": null})");
  std::string two = dir.Write("two.json", R"({"a": "two"})");
  Registry r;
  r.cfg.ConfigFile = one + "," + two;
  ASSERT_FALSE(r.cfg.Parse({}));
  EXPECT_EQ(r.a, "two");
  EXPECT_EQ(r.Source("a"), "cfgfile");
  EXPECT_EQ(r.b, "db");
  EXPECT_EQ(r.Source("b"), "");
  r.cfg.SetMultipleWithSource("api", {{"b", "api"}});
  EXPECT_EQ(r.b, "api");
}

TEST(ParameterStore, EarlierPathsWinAndCommandLineStays) {
  Registry r;
  auto store = std::make_unique<MemoryStore>();
  // The entry named /a/ has nothing left once the path is removed, so it names no option and is
  // skipped.
  store->pages["/a/"] = {StorePage{{{"/a/api-token", "from-a"}, {"/a/b", "from-a"}, {"/a/", "too short"}}, ""}};
  store->pages["/b/"] = {StorePage{{{"/b/api-token", "from-b"}, {"/b/c", "from-b"}, {"/b/max-db-conns", "x"}}, ""}};
  MemoryStore* raw = store.get();
  r.cfg.SetParameterStoreFactory([&]() -> base::Result<std::unique_ptr<ParameterStore>> { return std::unique_ptr<ParameterStore>(std::move(store)); });
  // The prefix itself comes from the arguments, so they have to be read before the store. The path
  // /a gains a slash, and /b/ keeps the one it has.
  ASSERT_FALSE(r.cfg.Parse({"-parameter-store-prefix=/a,/b/", "-b=cmd"}));
  // Both paths hold this option; the earlier one in the list wins.
  EXPECT_EQ(r.api_token, "from-a");
  EXPECT_EQ(r.Source("api-token"), "awsps");
  EXPECT_EQ(r.b, "cmd");
  EXPECT_EQ(r.Source("b"), "args");
  EXPECT_EQ(r.c, "from-b");
  EXPECT_EQ(r.max_db_conns, 10);  // rejected and ignored
  // The paths are asked for in list order, one call each, since each answers with a single page
  // and no token.
  ASSERT_EQ(raw->calls.size(), 2u);
  EXPECT_EQ(raw->calls[0].path, "/a/");
  EXPECT_EQ(raw->calls[1].path, "/b/");
}

TEST(ParameterStore, PageLoopStopsWhenAnyTokenRepeats) {
  MemoryStore store;
  std::vector<StorePage> pages;
  // Entry i is the token that page i returns. The first call sends "" and gets t1, the next ones
  // send t1, t2 and t3, and the fourth reply names t1 again. Comparing only with the previous
  // token would miss this cycle and read on.
  const char* tokens[] = {"t1", "t2", "t3", "t1", "t2", "t3", "t1", ""};
  for (int i = 0; i < 8; ++i) pages.push_back({{{"/p/o" + std::to_string(i), "v"}}, tokens[i]});
  store.pages["/p/"] = pages;
  auto values = ReadParameterStore(store, "/p");
  ASSERT_TRUE(values.ok());
  // t1, t2, t3 are followed; the second t1 ends the loop.
  ASSERT_EQ(store.calls.size(), 4u);
  EXPECT_EQ(store.calls[0].token, "");
  EXPECT_EQ(store.calls[3].token, "t3");
  // The page that brings the repeated token still counts: its value is kept, giving o0 to o3.
  EXPECT_EQ(values->size(), 4u);

  // A token equal to the one just sent ends it too.
  MemoryStore same;
  // The first "x" is followed and the second ends the loop, so the page with "y" is never asked
  // for.
  same.pages["/p/"] = {StorePage{{}, "x"}, StorePage{{}, "x"}, StorePage{{}, "y"}};
  ASSERT_TRUE(ReadParameterStore(same, "/p/").ok());
  EXPECT_EQ(same.calls.size(), 2u);
}

// Three points of failure: a factory that succeeds with a null client, a factory that returns an
// error, and a client whose read fails. The first gets a message of its own; the other two errors
// reach the caller unchanged.
TEST(ParameterStore, FailuresEndParse) {
  {
    Registry r;
    r.cfg.ParameterStorePrefix = "/a";
    r.cfg.SetParameterStoreFactory([]() -> base::Result<std::unique_ptr<ParameterStore>> {
      return std::unique_ptr<ParameterStore>();
    });
    EXPECT_EQ(r.cfg.Parse({}).text(), "failed to create ssm client");
  }
  {
    Registry r;
    r.cfg.ParameterStorePrefix = "/a";
    r.cfg.SetParameterStoreFactory([]() -> base::Result<std::unique_ptr<ParameterStore>> {
      return base::Error("failed to get shared config profile, x");
    });
    EXPECT_EQ(r.cfg.Parse({}).text(), "failed to get shared config profile, x");
  }
  Registry r;
  r.cfg.ParameterStorePrefix = "/a";
  r.cfg.SetParameterStoreFactory([]() -> base::Result<std::unique_ptr<ParameterStore>> {
    auto s = std::make_unique<MemoryStore>();
    s->fail = base::Error("SSM GetParametersByPath: unexpected EOF");
    return std::unique_ptr<ParameterStore>(std::move(s));
  });
  EXPECT_EQ(r.cfg.Parse({}).text(), "SSM GetParametersByPath: unexpected EOF");
}

// The real client against the fake service: signed requests, pages, and a
// token that comes round again.
TEST(ParameterStore, ReadsTheAwsStoreThroughSignedPages) {
  tests::fakes::aws::FakeAws fake;
  fake.AcceptKeys({"AKIDCFG", "cfg-secret", ""});
  fake.ExpectRegion("us-east-2");
  fake.SetPageSize(2);
  for (const char* n : {"a", "b", "c", "d", "e"}) fake.PutParameter(std::string("/zq/prod/") + n, "ps-" + std::string(n));
  fake.PutParameter("/zq/prod/api-token", "secret-token");
  // The replies bring p1, p2 and then p1 again, so reading has to stop after the third. Six
  // parameters at two a page fit in those three pages.
  fake.SetTokenScript({"p1", "p2", "p1", "p2", "p1", "p2", "p1"});
  ScopedEnv env;
  // The service-specific endpoint sends the client to the fake. The missing files and the disabled
  // metadata lookup below keep credentials and profiles of the host out of the test.
  env.Set("AWS_ENDPOINT_URL_SSM", fake.Url());
  env.Set("AWS_ACCESS_KEY_ID", "AKIDCFG");
  env.Set("AWS_SECRET_ACCESS_KEY", "cfg-secret");
  env.Set("AWS_REGION", "us-east-2");
  env.Set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials");
  env.Set("AWS_CONFIG_FILE", "/nonexistent/config");
  env.Set("AWS_EC2_METADATA_DISABLED", "true");

  Registry r;
  // No factory is set, so this goes through the default client.
  ASSERT_FALSE(r.cfg.Parse({"-parameter-store-prefix=/zq/prod", "-a=cmd"}));
  EXPECT_EQ(r.a, "cmd");
  EXPECT_EQ(r.api_token, "secret-token");
  EXPECT_EQ(r.Source("api-token"), "awsps");
  EXPECT_EQ(r.b, "ps-b");
  EXPECT_EQ(r.c, "ps-c");
  EXPECT_EQ(r.Source("c"), "awsps");
  auto calls = fake.SsmCalls();
  ASSERT_EQ(calls.size(), 3u);  // p1, p2, then p1 again ends it
  for (const auto& c : calls) {
    EXPECT_TRUE(c.signature_ok);
    // Without decryption the service returns secure strings in encrypted form.
    EXPECT_TRUE(c.with_decryption);
    EXPECT_FALSE(c.recursive);
    EXPECT_EQ(c.path, "/zq/prod/");
  }
}

TEST(SetMultiple, FillsOnlyUnsetOptions) {
  Registry r;
  ASSERT_FALSE(r.cfg.Parse({"-a=cmd"}));
  // The unparsable number and the unknown name are dropped silently, and they do not stop the
  // other values from being applied.
  r.cfg.SetMultipleWithSource("api", {{"a", "api"}, {"b", "api"}, {"max-db-conns", "many"}, {"nope", "1"}});
  EXPECT_EQ(r.a, "cmd");
  EXPECT_EQ(r.Source("a"), "args");
  EXPECT_EQ(r.b, "api");
  EXPECT_EQ(r.Source("b"), "api");
  EXPECT_EQ(r.Source("max-db-conns"), "");
  // Values can be pushed with an empty source name: c changes although its source stays "". An
  // empty source therefore does not prove that an option has its default. b is already set and
  // stays.
  r.cfg.SetMultiple({{"b", "later"}, {"c", "plain"}});
  EXPECT_EQ(r.b, "api");
  EXPECT_EQ(r.c, "plain");
  EXPECT_EQ(r.Source("c"), "");
}

// ---- Presets ---------------------------------------------------------------

struct PresetRegistry : Registry {
  // Each preset expands to option texts as on a command line without the dash; dry-run without a
  // value means true. The "broken" one holds a number that cannot be parsed, for the failure test.
  Bundle bundle{{{"fast", {"max-db-conns=20", "dry-run", "rate=1"}},
                 {"slow", {"max-db-conns=2"}},
                 {"broken", {"max-db-conns=lots"}}}};
  // The base constructor has already run Init and declared the other options, so the expansions
  // have targets.
  PresetRegistry() { cfg.Add(&bundle, "bundle", "preset"); }
};

// An expansion fills only options still unset once the explicit values of its source are in, so 30
// beats the preset's 20. Filled options carry the source that chose the preset.
TEST(Presets, CommandLineValuesOverrideTheirOwnPresets) {
  PresetRegistry r;
  ASSERT_FALSE(r.cfg.Parse({"-bundle=fast", "-max-db-conns=30"}));
  EXPECT_EQ(r.max_db_conns, 30);
  EXPECT_EQ(r.Source("max-db-conns"), "args");
  EXPECT_TRUE(r.dry_run);
  EXPECT_EQ(r.Source("dry-run"), "args");
  EXPECT_EQ(r.rate, 1);
  EXPECT_EQ(r.Source("bundle"), "args");
}

TEST(Presets, EnvironmentPresetComesAfterEnvironmentValuesAndBeforeFiles) {
  ScopedEnv env;
  TempDir dir;
  env.Set("ZQTEST_BUNDLE", "fast");
  env.Set("ZQTEST_RATE", "5");
  PresetRegistry r;
  // Neither entry takes effect: max-db-conns was filled by the environment's preset, and bundle
  // was already selected there, so "slow" is not expanded.
  r.cfg.ConfigFile = dir.Write("c.json", R"({"max-db-conns": 7, "bundle": "slow"})");
  ASSERT_FALSE(r.cfg.Parse({}));
  EXPECT_EQ(r.rate, 5);  // the explicit environment value
  EXPECT_EQ(r.Source("rate"), "environ");
  EXPECT_EQ(r.max_db_conns, 20);  // the environment's preset beats the file
  EXPECT_EQ(r.Source("max-db-conns"), "environ");
  EXPECT_EQ(r.bundle.String(), "fast");
}

// A plain bad value in the environment is ignored, but a bad value inside a selected preset makes
// Parse fail.
TEST(Presets, RejectedExpansionEndsParse) {
  PresetRegistry r;
  EXPECT_EQ(r.cfg.Parse({"-bundle=broken"}).text(), "parse error");
}

TEST(Presets, PushedPresetOnlyWhenNoneSelected) {
  PresetRegistry r;
  ASSERT_FALSE(r.cfg.Parse({}));
  // An unknown preset name is ignored and leaves the selection empty, so a later push can still
  // choose one.
  r.cfg.SetMultipleWithSource("api", {{"bundle", "nonsense"}});
  EXPECT_EQ(r.bundle.String(), "");
  r.cfg.SetMultipleWithSource("api", {{"bundle", "slow"}, {"max-db-conns", "3"}});
  EXPECT_EQ(r.bundle.String(), "slow");
  // The pushed 3 is applied first, so the 2 from "slow" finds the option already set.
  EXPECT_EQ(r.max_db_conns, 3);  // plain values go before expansions
  EXPECT_EQ(r.Source("max-db-conns"), "api");
  r.cfg.SetMultipleWithSource("api", {{"bundle", "fast"}});
  EXPECT_EQ(r.bundle.String(), "slow");
  // "fast" would have turned dry_run on. It is still unset here, so false proves that the refused
  // preset was not expanded.
  EXPECT_FALSE(r.dry_run);
}

}  // namespace
}  // namespace zq::config
