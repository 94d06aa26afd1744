/*
 * Checks option parsing on its own, then runs the upload loop against a fake service and inspects
 * what arrived and what was logged. The fixture runs Profile on a task, waits for a number of
 * uploads and then cancels it. The last test leaves the service out: it sends profiler and stack
 * signals to waiting threads and checks that their waits hold. CPU profiling is shared by the
 * whole process, so each test that starts a profile must have it stopped by its end.
 */
#include "agents/prof/profile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "agents/prof/cpu_profile.h"
#include "agents/prof/thread_stacks.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/task.h"
#include "log/log.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::prof {
namespace {

using namespace std::chrono_literals;

TEST(ProfileOption, ChecksTheShapeThenTheIntervalThenTheKind) {
  struct Case {
    std::string option;
    std::string error;  // empty: accepted
    std::string kind = "";
    base::Duration interval{};
  };
  // Taken from the parser itself, so that the cases below pin the text around its message and not
  // its wording.
  const std::string noUnit = base::ParseDuration("30").error().text();
  const Case cases[] = {
      {"cpu/30s", "", "cpu", 30s},
      {"threads/1m30s", "", "threads", 90s},
      {"heap", "prof: option 'heap' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"CPU/30s", "prof: bad profile type in option 'CPU/30s'"},
      // The interval is parsed before the kind is looked up.
      {"cpu/30", "prof: bad duration in option 'cpu/30': " + noUnit},
      {"disk/30", "prof: bad duration in option 'disk/30': " + noUnit},
      {"cpu/", "prof: bad duration in option 'cpu/': time: invalid duration \"\""},
      // No back-to-back uploads.
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': the interval must be more than 0s"},
      {"disk/-5s", "prof: bad duration in option 'disk/-5s': the interval must be more than 0s"},
      // Known kinds this build cannot make honestly.
      {"heap/30s",
       "prof: heap profiles aren't available (option 'heap/30s'): heap sampling needs gperftools' allocator, "
       "which this build does not link"},
      {"block/30s",
       "prof: block profiles aren't available (option 'block/30s'): blocking events are not sampled in this build"},
      {"mutex/30s",
       "prof: mutex profiles aren't available (option 'mutex/30s'): lock contention is not sampled in this build"},
      {"threadcreate/30s",
       "prof: threadcreate profiles aren't available (option 'threadcreate/30s'): the stacks that create threads "
       "are not recorded in this build"},
  };
  for (const auto& c : cases) {
    auto r = ParseProfileOption(c.option);
    // An accepted option has an empty error text, so one comparison serves both outcomes.
    EXPECT_EQ(r.error().text(), c.error) << c.option;
    if (c.error.empty()) {
      EXPECT_EQ(r->kind, c.kind) << c.option;
      EXPECT_EQ(r->interval, c.interval) << c.option;
    }
  }
}

// Log lines, captured for the life of the object.
using LogCapture = tests::LogCapture;

// "[LEVEL] pid[N] " as the lines read from INFO up.
std::string Tag(const char* level) { return base::Sprintf("[%s] pid[%d] ", level, getpid()); }

// Keeps one thread on the CPU so that the profiler has something to sample.
class Spinner {
 public:
  Spinner()
      : task_(base::Spawn("spinner", [this] {
          // volatile keeps the compiler from dropping a count that nobody reads.
          volatile uint64_t n = 0;
          while (!stop_.load(std::memory_order_relaxed)) n = n + 1;
        })) {}
  ~Spinner() {
    // Must come before the join, as the loop ends only on this flag.
    stop_ = true;
    task_.Join();
  }

 private:
  std::atomic<bool> stop_{false};
  // Declared after stop_, so that the flag is initialised before the thread that reads it starts.
  base::Task task_;
};

class ProfileTest : public ::testing::Test {
 protected:
  // Every test has a fake service of its own, so the address is set anew each time.
  void SetUp() override { api_client::SetApiURI(svc.url()); }

  // Runs Profile on a task until `requests` uploads arrived, then ends it.
  base::Error RunUntilUploads(const std::string& option, size_t requests) {
    base::Context ctx = base::Context().WithCancel();
    base::Error result;
    base::Task task = base::Spawn("Profile", [&] { result = Profile(client, 42, "zq-mysql-metrics", option, ctx); });
    // After 30s without the uploads the task is still cancelled and joined; the failure is
    // reported only then.
    bool arrived = svc.WaitForRequests(requests, 30s);
    ctx.Cancel();
    // The task writes `result` and uses `ctx` by reference, so it has to end before either is read
    // or goes out of scope.
    task.Join();
    EXPECT_TRUE(arrived) << "uploads: " << svc.RequestCount();
    return result;
  }

  // The bytes of an upload: a JSON string holding base64.
  static std::string Decoded(const tests::RecordedRequest& r) {
    auto j = base::json::Parse(r.body);
    EXPECT_TRUE(j.ok() && j.value().is_string()) << r.body.substr(0, 100);
    if (!j.ok() || !j.value().is_string()) return "";
    auto bytes = base::Base64Decode(j.value().get<std::string>());
    EXPECT_TRUE(bytes.ok());
    return bytes.value();
  }

  tests::FakeService svc;
  api_client::Client client{"token"};
};

std::string SelfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminator; the length comes from its return value.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Runs a command; its standard output, and its exit status in `status`.
std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // `status` keeps the caller's value when the command cannot be started; the caller below sets
  // -1, which then fails its check.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST_F(ProfileTest, UploadsACpuProfileOfOneIntervalThatPprofReads) {
  LogCapture logs;
  // The profiler counts CPU time and Profile mostly waits. One busy thread at 100 Hz yields up to
  // about 50 samples in 500ms.
  Spinner spinner;
  ASSERT_TRUE(RunUntilUploads("cpu/500ms", 1).ok());

  auto reqs = svc.Requests();
  // Not exactly one: another cycle may finish before the cancel takes effect.
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v2/hosts/42/agents/zq-mysql-metrics/profiles/cpu");
  std::string profile = Decoded(reqs[0]);
  // gperftools' header: words 0, 3 (header words), 0 (version), the sampling
  // period in microseconds, 0.
  ASSERT_GT(profile.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  // Copied rather than cast, as the bytes of a string need not be aligned for a word.
  std::memcpy(header, profile.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);

  char path[] = "/tmp/cpu-profile-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, profile.data(), profile.size()), static_cast<ssize_t>(profile.size()));
  close(fd);
  int status = -1;
  // The profile holds addresses only, so the tool also needs this executable to name them. The
  // test depends on google-pprof being in the PATH.
  std::string text = RunCommand("google-pprof --text " + SelfExe() + " " + path + " 2>/dev/null", &status);
  // Removed before the report is checked, as a failing ASSERT leaves the test at once.
  unlink(path);
  EXPECT_EQ(status, 0) << text;
  // "Total: 37 samples", and the spinner among them.
  unsigned samples = 0;
  size_t at = text.find("Total: ");
  ASSERT_NE(at, std::string::npos) << text;
  ASSERT_EQ(std::sscanf(text.c_str() + at, "Total: %u samples", &samples), 1) << text;
  EXPECT_GT(samples, 0u) << text;

  std::string lines = logs.Text();
  EXPECT_NE(lines.find(Tag("INFO") + "will send cpu profile every 500ms\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(Tag("INFO") + "sent cpu profile\n"), std::string::npos) << lines;

  // Stopped on return: the next profile can start.
  CpuProfile again;
  // The destructor of `again` stops this profile, so later tests find the profiler free.
  EXPECT_TRUE(again.Start().ok());
}

TEST_F(ProfileTest, UploadsThreadStacksAndGoesOnAfterAFailedUpload) {
  LogCapture logs;
  // With the first upload refused, a second request can arrive only if the loop went on.
  svc.Answer("POST", "/v2/hosts/42/agents/zq-mysql-metrics/profiles/threads", {500, ""});
  ASSERT_TRUE(RunUntilUploads("threads/50ms", 2).ok());

  auto reqs = svc.Requests();
  ASSERT_GE(reqs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    std::string text = Decoded(reqs[i]);
    EXPECT_TRUE(text.starts_with("threads: ")) << text;
    // "Profile" is the name given to the task in RunUntilUploads. The line break right after the
    // colon means that frames follow; a thread that did not answer has "no stack" there.
    EXPECT_NE(text.find("\"Profile\":\n"), std::string::npos) << text;
  }
  std::string lines = logs.Text();
  EXPECT_NE(lines.find(Tag("WARN") + "error sending threads profile: HTTP Status Code: 500"), std::string::npos) << lines;
}

TEST_F(ProfileTest, FailsWhenCpuProfilingAlreadyRuns) {
  CpuProfile other;
  ASSERT_TRUE(other.Start().ok());
  // No context is passed, so this call returns only because the start fails.
  base::Error err = Profile(client, 42, "zq-mysql-metrics", "cpu/10s");
  EXPECT_EQ(err.text(), "prof: error starting CPU profile: CPU profiling is already running");
  std::string out;
  // The refused attempt must not have stopped the profile that was already running.
  EXPECT_TRUE(other.Stop(out).ok());
  EXPECT_EQ(svc.RequestCount(), 0u);
}

TEST_F(ProfileTest, AnOptionErrorEndsItBeforeAnyProfile) {
  EXPECT_EQ(Profile(client, 42, "zq-mysql-metrics", "disk/30s").text(), "prof: bad profile type in option 'disk/30s'");
  EXPECT_EQ(svc.RequestCount(), 0u);
}

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Four threads wait in different ways while SIGPROF is sent to them directly, on top of the
// profiler's own ticks. The three timed waits must last their full 300ms, and the untimed one must
// end by its signal being fired.
TEST(ProfilerSignals, DoNotCutWaitsShort) {
  CpuProfile cpu;
  ASSERT_TRUE(cpu.Start().ok());
  Spinner spinner;

  constexpr auto kWait = 300ms;
  // `never` is not fired at all, so its wait can end only by timeout; `late` is fired once the
  // signals are over.
  base::Signal never, late;
  base::Chan<int> empty(1);
  struct Waiter {
    // 0 until the thread has started and stored its id.
    std::atomic<pid_t> tid{0};
    base::Duration took{};
    bool cutShort = false;
  };
  Waiter waiters[4];
  // `wait` returns true when it ended the way it should. The id is stored first, so that the
  // signals can reach the thread during the wait.
  auto timed = [&](Waiter& w, auto wait) {
    w.tid = CurrentTid();
    auto start = std::chrono::steady_clock::now();
    w.cutShort = !wait();
    w.took = std::chrono::steady_clock::now() - start;
  };
  std::vector<base::Task> tasks;
  tasks.push_back(base::Spawn("w-signal", [&] { timed(waiters[0], [&] { return !never.WaitFor(kWait); }); }));
  tasks.push_back(base::Spawn("w-chan", [&] {
    // A proper timeout brings no value and leaves the channel open.
    timed(waiters[1], [&] { return !empty.ReceiveFor(kWait) && !empty.closed(); });
  }));
  // A sleep has no result to check, so this waiter is judged by `took` alone.
  tasks.push_back(base::Spawn("w-sleep", [&] {
    timed(waiters[2], [&] {
      base::RealClock().SleepFor(kWait);
      return true;
    });
  }));
  // A wait without deadline gets what it waits for, not an interruption.
  tasks.push_back(base::Spawn("w-late", [&] { timed(waiters[3], [&] { late.Wait(); return late.Fired(); }); }));

  // Sending starts only when all four ids are known; tgkill refuses an id of 0.
  for (auto& w : waiters) {
    while (w.tid == 0) sched_yield();
  }
  auto start = std::chrono::steady_clock::now();
  int round = 0;
  // 350ms of signals outlast the 300ms waits, so they arrive up to the end of each.
  while (std::chrono::steady_clock::now() - start < kWait + 50ms) {
    // A waiter that has already finished makes tgkill fail, which does no harm here.
    for (auto& w : waiters) syscall(SYS_tgkill, getpid(), w.tid.load(), SIGPROF);
    // Rounds 4, 8, 12 and so on add the stack signal, so both handlers interrupt the same waits.
    if (++round % 4 == 0) {
      std::string stacks;
      ASSERT_TRUE(WriteThreadStacks(stacks).ok());
    }
    std::this_thread::sleep_for(5ms);
  }
  // Only now may the untimed waiter return, after going through all the signals.
  late.Fire();
  for (auto& t : tasks) t.Join();
  std::string profile;
  EXPECT_TRUE(cpu.Stop(profile).ok());
  // The fourth waiter has no set duration, so only its outcome is checked below.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(waiters[i].cutShort) << i;
    EXPECT_GE(waiters[i].took, kWait) << i;
  }
  EXPECT_FALSE(waiters[3].cutShort);
}

}  // namespace
}  // namespace zq::agents::prof
