// The agent's help texts against golden copies, byte for byte. The build
// description (in the JSON form only) stands in the copies as
// "@BUILD_VERSION@". To write the copies afresh from the built program:
//   ZQ_AGENT_WRITE_GOLDEN=1 build/tests/agent/zq_tests_agent_test --gtest_filter='AgentHelp.*'
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/agent/agent_env.h"

namespace zq::tests::agent {
namespace {

using testing::HasSubstr;
using testing::Not;

const char kPlaceholder[] = "@BUILD_VERSION@";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Path(const std::string& name) { return std::string(ZQ_AGENT_GOLDEN_DIR) + "/" + name; }

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the program prints for `args` (status 0 expected).
std::string Output(const std::vector<std::string>& args) {
  Child c(kAgent, args, AgentEnv::ChildOpts());
  EXPECT_EQ(c.Wait(), 0) << c.stderr_text();
  return c.stdout_rest();
}

TEST(AgentHelp, MatchesGoldenTexts) {
  std::string build = Output({"-build-version"});
  ASSERT_TRUE(build.ends_with("\n"));
  build.pop_back();
  ASSERT_THAT(build, testing::StartsWith("#Built "));
  const bool write = std::getenv("ZQ_AGENT_WRITE_GOLDEN") != nullptr;
  for (const auto& [arg, golden] : {std::pair{"-help", "help.golden"},
                                    {"-help-secret", "help_secret.golden"},
                                    {"-help-json", "help_json.golden"}}) {
    std::string out = Output({arg});
    if (write) std::ofstream(Path(golden), std::ios::binary) << Replace(out, build, kPlaceholder);
    EXPECT_EQ(out, Replace(Read(Path(golden)), kPlaceholder, build)) << arg;
  }
}

TEST(AgentHelp, ShowsNoTokenAndNoHiddenOptionWithoutBeingAsked) {
  const std::string token = std::string("-api-token=") + kToken;
  std::string help = Output({"-help", token});
  EXPECT_THAT(help, Not(HasSubstr(kToken)));
  EXPECT_THAT(help, HasSubstr("<sensitive>"));
  EXPECT_THAT(help, Not(HasSubstr("-slow-log-source")));
  EXPECT_THAT(help, Not(HasSubstr("-strip-columns-regexp")));
  for (const char* arg : {"-help-secret", "-help-json"}) {
    EXPECT_THAT(Output({arg, token}), Not(HasSubstr(kToken))) << arg;
  }
}

}  // namespace
}  // namespace zq::tests::agent
