// How the agent program ends on informational options and bad input, and
// where it puts its lock and log files.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/agent/agent_env.h"

namespace zq::tests::agent {
namespace {

using testing::HasSubstr;
using testing::Not;

// A file that is missing or cannot be opened reads as an empty string, with no error, so a caller
// may poll a log before the agent has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A directory that does not exist counts as empty. The existence check has to come first, because
// is_empty throws on a missing path.
bool Empty(const std::string& dir) {
  return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir);
}

TEST(AgentProgram, InformationalOptionsEndWithStatusZero) {
  AgentEnv env;
  struct Case {
    const char* arg;
    const char* inOutput;
  } cases[] = {
      {"-version", "1.8.432"},
      {"-help", "-max-db-conns"},
      {"-help-secret", "-slow-log-source"},
      {"-license", "Kavrimot"},
  };
  for (const Case& c : cases) {
    Child agent(kAgent, env.Args({c.arg}), AgentEnv::ChildOpts());
    EXPECT_EQ(agent.Wait(), 0) << c.arg << agent.stderr_text();
    EXPECT_THAT(agent.stdout_rest(), HasSubstr(c.inOutput)) << c.arg;
    EXPECT_THAT(agent.stdout_rest() + agent.stderr_text(), Not(HasSubstr(kToken))) << c.arg;
  }
  // The four runs share one environment, so this single check after the loop covers them all: none
  // may leave a file in the lock directory.
  EXPECT_TRUE(Empty(env.dir().Join("lock")));
}

TEST(AgentProgram, BadInputEndsWithItsStatusAndMessage) {
  AgentEnv env;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool dropHost, dropToken;
    int status;
    std::string message;
  } cases[] = {
      {"no host id", {}, true, false, 1, "host-id flag required."},
      {"no token", {}, false, true, 3, "api-token flag required."},
      {"syslog with a capital", {"-log-type=Syslog"}, false, false, 1, "illegal value for --log-type:Syslog"},
      {"slow log and performance_schema",
       {"-slow-log-source=local", "-enable-perf-schema"},
       false,
       false,
       1,
       "Off-host mode: both PS and Slow-log enabled"},
      {"where expression", {"-collapse-where-cond-regexp=("}, false, false, 1,
       "Invalid collapse-where-condition-regexp regexp \"(\" : "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    // Args() puts in a host id and a token every time, so a case that needs one missing has to
    // filter it out here by its prefix.
    for (const std::string& a : env.Args(c.args)) {
      if (c.dropHost && a.starts_with("-host-id=")) continue;
      if (c.dropToken && a.starts_with("-api-token=")) continue;
      args.push_back(a);
    }
    Child agent(kAgent, args, AgentEnv::ChildOpts());
    EXPECT_EQ(agent.Wait(), c.status) << c.name << "\n" << agent.stderr_text();
    // A substring is enough: the where-expression case, for one, gives its message only up to the
    // colon and leaves open the reason that follows.
    EXPECT_THAT(agent.stderr_text(), HasSubstr(c.message)) << c.name;
    EXPECT_THAT(agent.stderr_text(), Not(HasSubstr(kToken))) << c.name;
    // Only the missing token ends with 3. The directory is shared and the "no host id" case ran
    // before, so a lock file left by that run would fail this check too.
    if (c.status == 3) {
      EXPECT_TRUE(Empty(env.dir().Join("lock"))) << "a lock file before the token check";
    }
  }
}

TEST(AgentProgram, SecondInstanceOfTheSameHostEndsWithStatusFive) {
  AgentEnv env;
  Child first(kAgent, env.Args(), AgentEnv::ChildOpts());
  // The first agent must hold the lock before the second starts; otherwise either of them could be
  // the one that ends with 5.
  ASSERT_TRUE(env.WaitForStartupEvent());
  Child second(kAgent, env.Args(), AgentEnv::ChildOpts());
  EXPECT_EQ(second.Wait(), 5);
  EXPECT_THAT(second.stderr_text(), HasSubstr("another instance appears to be running"));
  first.Signal(SIGTERM);
  // Status 0 here also shows that the refused second instance did not bring down the first.
  EXPECT_EQ(first.Wait(), 0) << first.stderr_text();
}

TEST(AgentProgram, LogAndLockFilesAreNamedAfterProgramAndHost) {
  AgentEnv env;
  std::filesystem::create_directory(env.dir().Join("log"));  // the agent does not make its log directory
  // Args() already has -log-type=stderr and puts the extra options last, so this test relies on
  // the later of the two values winning.
  Child agent(kAgent, env.Args({"-log-type=file"}), AgentEnv::ChildOpts());
  ASSERT_TRUE(env.WaitForStartupEvent());
  EXPECT_TRUE(std::filesystem::exists(env.dir().Join("lock/zq-mysql-metrics_42")));
  const std::string log = env.dir().Join("log/zq-mysql-metrics_42.log");
  // The startup event may arrive before this line is in the file, hence the polling.
  ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("Query Metrics method: on-host") != std::string::npos; }))
      << ReadFile(log);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  // The agent has ended by now, so its log is complete and one read is enough.
  EXPECT_THAT(ReadFile(log), HasSubstr("exiting on terminated"));
  EXPECT_THAT(ReadFile(log), Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace zq::tests::agent
