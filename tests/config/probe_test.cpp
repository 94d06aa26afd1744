// Runs the probe program as a child process and checks what it prints and
// how it ends: the help and the option report against golden texts, the
// informational exits, and the source names of a real command line.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ProbeRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the probe with the arguments and exactly the given environment.
ProbeRun RunProbe(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  std::vector<std::string> argv_s = {ZQ_CONFIG_PROBE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProbeRun r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* bufs[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, 10000) <= 0) break;  // a hung child fails the test below
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

std::string Golden(const std::string& name) {
  std::ifstream in(std::string(ZQ_CONFIG_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// name -> (value, source) from the probe's listing.
std::map<std::string, std::pair<std::string, std::string>> Listing(const std::string& out) {
  std::map<std::string, std::pair<std::string, std::string>> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t t1 = line.find('\t');
    size_t t2 = line.find('\t', t1 + 1);
    m[line.substr(0, t1)] = {line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)};
  }
  return m;
}

TEST(ProbeHelp, MatchesGoldenText) {
  for (const char* arg : {"-help", "--help", "-h", "-help=true"}) {
    ProbeRun r = RunProbe({arg});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, Golden("help.golden")) << arg;
    EXPECT_EQ(r.err, "");
  }
}

TEST(ProbeHelp, ShowsCurrentValuesFromAllSourcesButNotSecrets) {
  ProbeRun r = RunProbe({"-help", "-api-token=s3cr3t", "-max-db-conns=7"}, {"ZQ_LOG_LEVEL=6"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  -max-db-conns                \"7\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  -log-level                   \"6\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  -api-token                   \"<sensitive>\"\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
}

TEST(ProbeHelp, JsonReportMatchesGolden) {
  ProbeRun r = RunProbe({"-help-json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Golden("help_json.golden"));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_TRUE(r.out.starts_with(R"({"name":"zq-probe","version":"1.8.432","synopsis":"Kavrimot's option probe.\nSee)"))
      << r.out;
  // The report wins over the help when both are asked for.
  EXPECT_EQ(RunProbe({"-help", "-help-json"}).out, r.out);
}

TEST(ProbeExit, VersionAndBuildVersionEndWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;
  } cases[] = {
      {{"-version"}, {}, "zq-probe version 1.8.432\n"},
      {{"-help", "-version"}, {}, "zq-probe version 1.8.432\n"},
      {{}, {"ZQ_VERSION=1"}, "zq-probe version 1.8.432\n"},
      // Before the files are read for good: a missing named file does not stop it.
      {{"-config-file=/nonexistent.json", "-version"}, {}, "zq-probe version 1.8.432\n"},
      {{"-build-version"}, {},
       "#Built 2024-01-02T03:04:05Z with g++ 12.2.0 for linux/amd64 at 0123456789abcdef0123456789abcdef01234567\n"},
  };
  for (const auto& c : cases) {
    ProbeRun r = RunProbe(c.args, c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(ProbeExit, ParseErrorsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-no-such-option"}, "flag provided but not defined: -no-such-option\n"},
      {{"-max-db-conns"}, "flag needs an argument: -max-db-conns\n"},
      {{"-tag-delimiters=abc"}, "invalid value \"abc\" for flag -tag-delimiters: too many delimiters provided\n"},
      // The help comes after every source; a bad one stops it first.
      {{"-help", "-config-file=/nonexistent.json"}, "open /nonexistent.json: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    ProbeRun r = RunProbe(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProbeSources, ProcessCommandLineAndEnvironment) {
  char tmpl[] = "/tmp/zq-probe-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string file = dir + "/zq.conf";
  std::ofstream(file) << R"({"max-db-conns": 99, "top-table-limit": 2000000, "log-dir": "/srv/log",
                             "sample-interval": null, "enable-cloudwatch": "true"})";
  ProbeRun r = RunProbe({"-max-db-conns=3", "--dry-run", "-profile", "quiet", "-config-file", file, "leftover", "-host-id=1"},
                   {"ZQ_MAX_DB_CONNS=4", "ZQ_LOG_DIR=/env/log", "ZQ_Host_Id=77", "ZQ_TOLERANCE=lots"});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(r.status, 0) << r.err;
  auto m = Listing(r.out);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(m["max-db-conns"], P("3", "cmdline"));
  EXPECT_EQ(m["dry-run"], P("true", "cmdline"));
  EXPECT_EQ(m["log-level"], P("2", "cmdline"));  // the preset given on the command line
  EXPECT_EQ(m["profile"], P("quiet", "cmdline"));
  EXPECT_EQ(m["config-file"], P(file, "cmdline"));
  EXPECT_EQ(m["host-id"], P("77", "environ"));  // "-host-id=1" came after the options ended
  EXPECT_EQ(m["log-dir"], P("/env/log", "environ"));
  EXPECT_EQ(m["tolerance"], P("1e-05", ""));  // rejected, left as it was
  EXPECT_EQ(m["top-table-limit"], P("2000000", "cfgfile"));  // a whole number stays an integer
  EXPECT_EQ(m["enable-cloudwatch"], P("true", "cfgfile"));
  EXPECT_EQ(m["sample-interval"], P("360", ""));
  EXPECT_EQ(m["api-token"], P("<sensitive>", ""));
}

}  // namespace
