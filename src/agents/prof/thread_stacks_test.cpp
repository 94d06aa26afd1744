#include "agents/prof/thread_stacks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "base/sync.h"
#include "base/task.h"

namespace zq::agents::prof {

// Outside any anonymous namespace so that the symbol table names it.
__attribute__((noinline)) void ParkedForStackSnapshot(base::Signal& release) {
  release.Wait();
  asm volatile("");
}

namespace {

TEST(ThreadStacks, ListsEveryThreadWithItsFrames) {
  base::Signal release;
  base::Task parked = base::Spawn("parked-task", [&] { ParkedForStackSnapshot(release); });
  // Wait until the thread is inside the function.
  for (int i = 0; i < 1000; ++i) {
    std::string probe;
    ASSERT_TRUE(WriteThreadStacks(probe).ok());
    if (probe.find("ParkedForStackSnapshot") != std::string::npos) break;
  }
  std::string out;
  ASSERT_TRUE(WriteThreadStacks(out).ok());
  release.Fire();
  parked.Join();

  EXPECT_TRUE(out.starts_with("threads: ")) << out;
  size_t at = out.find("\"parked-task\":\n");
  ASSERT_NE(at, std::string::npos) << out;
  size_t end = out.find("\nthread ", at);
  std::string parkedStack = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  EXPECT_NE(parkedStack.find("ParkedForStackSnapshot"), std::string::npos) << parkedStack;
  // The caller's own stack, too.
  EXPECT_NE(out.find("(zq::agents::prof::WriteThreadStacks("), std::string::npos) << out;
}

TEST(ThreadStacks, AThreadBlockingTheSignalIsListedWithoutAStack) {
  base::Signal blocked, release;
  base::Task deaf = base::Spawn("deaf-task", [&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kStackSignal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    blocked.Fire();
    release.Wait();
    // The pending request is taken here, long after it was abandoned, and
    // must leave the process (and later snapshots) alone.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  });
  blocked.Wait();
  std::string out;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WriteThreadStacks(out).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  release.Fire();
  deaf.Join();
  EXPECT_NE(out.find("\"deaf-task\": no stack (no answer to signal 50 within 100ms)\n"), std::string::npos) << out;

  std::string after;
  ASSERT_TRUE(WriteThreadStacks(after).ok());
  EXPECT_EQ(after.find("deaf-task"), std::string::npos) << after;
}

TEST(ThreadStacks, RefusesASignalThatOtherCodeHandles) {
  // Only meaningful before this process installed its own handler.
  struct sigaction old {};
  sigaction(kStackSignal, nullptr, &old);
  if (old.sa_flags & SA_SIGINFO) GTEST_SKIP() << "installed by an earlier test";
  struct sigaction other {};
  other.sa_handler = SIG_IGN;
  sigaction(kStackSignal, &other, nullptr);
  EXPECT_EQ(InstallThreadStacks().text(), "signal 50 is already handled by other code");
  sigaction(kStackSignal, &old, nullptr);
  EXPECT_TRUE(InstallThreadStacks().ok());
}

}  // namespace
}  // namespace zq::agents::prof
