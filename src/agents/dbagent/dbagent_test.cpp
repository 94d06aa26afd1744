/*
 * Checks the query-side options through a private Config: list and delimiter parsing, refused
 * values, the help listings, and what AfterParse does with the log level and a missing host id.
 * The option variables are still shared by the whole process, so the fixture resets them around
 * each test, and some tests reset them again between cases. The license text is checked without
 * the fixture.
 */
#include "agents/dbagent/dbagent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "core/digest/settings.h"
#include "log/log.h"

namespace zq::agents::dbagent {
namespace {

using testing::HasSubstr;
using testing::Not;

// The query side's options on a registry of their own.
class QueryOptions : public testing::Test {
 protected:
  QueryOptions() {
    // Lists and delimiters outlive the previous test, so they are reset first; RegisterOptions
    // then brings the typed options back to their defaults, such as a host id of 0.
    ResetForTest();
    cfg_ = std::make_unique<config::Config>();
    cfg_->Name = "zq-mysql-metrics";
    cfg_->EnvPrefix = "ZQTEST";
    cfg_->Init();
    RegisterOptions(*cfg_);
  }
  ~QueryOptions() override {
    ResetForTest();
    // AfterParse changes the process-wide log level, which ResetForTest leaves alone.
    log::SetLevel(log::kInfo);
  }

  base::Error Parse(std::vector<std::string> args) { return cfg_->Parse(args); }

  std::unique_ptr<config::Config> cfg_;
};

// Option names as the help lists them ("  -name=...").
std::vector<std::string> Listed(const std::string& help) {
  std::vector<std::string> names;
  // A name counts only after a line break, two spaces and a dash, and ends at the equals sign, so
  // dashes inside a description are not taken for options.
  static const std::regex entry("\n  -([a-z0-9-]+)=");
  for (std::sregex_iterator it(help.begin(), help.end(), entry), end; it != end; ++it) names.push_back((*it)[1]);
  return names;
}

TEST_F(QueryOptions, TagDelimitersArePaddedToTwoBytesAndRefuseThree) {
  struct Case {
    std::string value;
    std::string pair;  // "" when refused
  } cases[] = {{":", ": "}, {"#,", "#,"}, {"", "  "}, {"abc", ""}};
  for (const auto& c : cases) {
    ResetForTest();
    base::Error err = Parse({"-tag-delimiters=" + c.value});
    if (c.pair.empty()) {
      EXPECT_THAT(err.text(), HasSubstr("too many delimiters provided")) << c.value;
      // A refused value leaves the earlier pair in place.
      EXPECT_EQ(core::digest::TagDelimiters().String(), "= ") << c.value;
    } else {
      EXPECT_TRUE(err.ok()) << c.value << ": " << err.text();
      EXPECT_EQ(core::digest::TagDelimiters().String(), c.pair) << c.value;
    }
  }
}

TEST_F(QueryOptions, BothTagListNamesSetTheOneDenyList) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> deny;  // empty when refused
  } cases[] = {
      {{}, {"uuid"}},
      {{"-tag-denylist=a,b"}, {"a", "b"}},
      {{"-tag-blacklist=a,b"}, {"a", "b"}},
      {{"-tag-blacklist=,db,,user,"}, {"db", "user"}},
      {{"-tag-denylist=,,,"}, {}},
  };
  for (const auto& c : cases) {
    // Without this, the refused last case would find db and user from the case before it instead
    // of uuid.
    ResetForTest();
    base::Error err = Parse(c.args);
    if (c.deny.empty()) {
      EXPECT_THAT(err.text(), HasSubstr("empty list"));
      EXPECT_EQ(tagDenylist.items(), std::vector<std::string>{"uuid"});
    } else {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(tagDenylist.items(), c.deny);
    }
  }
}

TEST_F(QueryOptions, MalformedValuesAndUnknownNamesFailTheParse) {
  EXPECT_FALSE(Parse({"-max-sample-slots=many"}).ok());
  EXPECT_FALSE(Parse({"-no-such-option=1"}).ok());
  // host-id is unsigned, so a negative number counts as malformed.
  EXPECT_FALSE(Parse({"-host-id=-1"}).ok());
}

TEST_F(QueryOptions, HiddenOptionsShowOnlyInTheSecretHelp) {
  const std::vector<std::string> hidden = {"license",        "help-secret",          "disable-tagging",
                                           "disable-db-metrics", "disable-user-metrics", "disable-caller-metrics",
                                           "digest-stopwords", "enable-cardinality-metrics",
                                           "max-cardinality-slots", "dry-run", "tag-blacklist"};
  // Names that RegisterOptions does not add; leaving them out keeps the counts below to the
  // query-side options alone.
  const auto builtIn = [](const std::string& n) {
    return n == "config-file" || n == "parameter-store-prefix" || n == "version" || n == "build-version" ||
           n == "help" || n == "h" || n == "help-json";
  };
  std::vector<std::string> all, visible;
  for (const auto& n : Listed(cfg_->UsageText(true))) {
    if (!builtIn(n)) all.push_back(n);
  }
  for (const auto& n : Listed(cfg_->UsageText(false))) {
    if (!builtIn(n)) visible.push_back(n);
  }
  // 28 registered less 11 hidden gives 17; adding or hiding an option changes these numbers.
  EXPECT_EQ(all.size(), 28u);
  EXPECT_EQ(visible.size(), 17u);
  for (const auto& n : hidden) {
    EXPECT_THAT(all, testing::Contains(n));
    EXPECT_THAT(visible, Not(testing::Contains(n)));
  }
  EXPECT_THAT(visible, testing::Contains("tag-denylist"));
  EXPECT_THAT(cfg_->UsageText(false), HasSubstr("Logging level (DISABLED, FATAL, ... DEBUG)"));
}

TEST_F(QueryOptions, TheLogLevelIsClampedToTheLevelsThereAre) {
  struct Case {
    std::string value;
    int level;
  } cases[] = {{"9", log::kDebug}, {"7", log::kDebug}, {"2", log::kError}, {"-1", log::kDisabled}};
  for (const auto& c : cases) {
    // Without a host id, AfterParse would end the test process.
    ASSERT_TRUE(Parse({"-host-id=42", "-log-level=" + c.value}).ok());
    AfterParse(*cfg_);
    EXPECT_EQ(log::Level(), c.level) << c.value;
  }
}

TEST_F(QueryOptions, NoHostIdIsFatal) {
  // The threadsafe style starts the test binary anew for the child, so the fixture and the parse
  // run there again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A missing host id is not a parse error; only AfterParse refuses it.
  ASSERT_TRUE(Parse({}).ok());
  EXPECT_EXIT(AfterParse(*cfg_), testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] host-id flag required\\.\n");
}

TEST(License, NamesEveryLinkedLibraryAndEndsWithOurTerms) {
  const std::string& text = LicenseText();
  for (const char* lib : {"libmariadb", "libcurl", "OpenSSL", "zlib", "liblzma", "RE2", "nlohmann-json",
                          "gperftools"}) {
    EXPECT_THAT(text, HasSubstr(lib));
  }
  EXPECT_THAT(text, HasSubstr("Terms of use of zq-mysql-metrics"));
  // AfterParse adds the line end when it prints the text.
  EXPECT_NE(text.back(), '\n');
}

}  // namespace
}  // namespace zq::agents::dbagent
