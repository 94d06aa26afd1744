/*
 * Tests that a spawned task runs under its name, is joined by its owner, and takes the whole
 * process down when an exception escapes it. The cases that end the process run as death tests,
 * where a child process executes the statement and the parent matches its exit status and standard
 * error. They use the "threadsafe" style, which starts the test program anew for the child and so
 * does not depend on threads alive at a fork.
 */
#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/errors.h"
#include "base/sync.h"

namespace zq::base {
namespace {

TEST(Spawn, RunsTheFunctionOnANamedThreadAndJoins) {
  std::string name;
  std::atomic<bool> ran{false};
  {
    Task t = Spawn("a-rather-long-task-name", [&] {
      name = CurrentThreadName();
      ran = true;
    });
    EXPECT_EQ(t.name(), "a-rather-long-task-name");
  }  // joined here
  EXPECT_TRUE(ran);
  // The first 15 bytes of the name; t.name() above keeps it whole.
  EXPECT_EQ(name, "a-rather-long-t");
}

TEST(Spawn, JoinWaitsForTheTask) {
  Signal release;
  std::atomic<bool> done{false};
  Task t = Spawn("waiter", [&] {
    release.Wait();
    done = true;
  });
  // Holds even if the function has already returned; only Join ends it.
  EXPECT_TRUE(t.joinable());
  release.Fire();
  t.Join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(t.joinable());
  t.Join();  // harmless
}

TEST(SpawnDeathTest, EscapedFailureEndsTheProcessWithStatus2AndItsStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Task t = Spawn("crasher", [] { Fail("boom"); });
        t.Join();
      },
      ::testing::ExitedWithCode(2), "internal failure in task \"crasher\": boom\n.*Fail");
}

TEST(SpawnDeathTest, AnyExceptionCountsAsAFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Task t = Spawn("thrower", [] { throw std::runtime_error("bad"); });
        t.Join();
      },
      ::testing::ExitedWithCode(2), "internal failure in task \"thrower\": bad");
}

void Hook(const std::string& report) {
  std::string s = "hooked: " + report;
  fputs(s.c_str(), stderr);
}

TEST(SpawnDeathTest, TheReportGoesThroughTheHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The hook is set inside the statement, so it changes the child process only.
  EXPECT_EXIT(
      {
        SetFailureHook(&Hook);
        Task t = Spawn("hooked", [] { Fail("via hook"); });
        t.Join();
      },
      ::testing::ExitedWithCode(2), "hooked: internal failure in task \"hooked\": via hook");
}

TEST(FailureReport, CarriesTheStackOfTheRaisePoint) {
  std::exception_ptr e;
  try {
    Fail("x");
  } catch (...) {
    // Keeps the exception alive after the handler ends.
    e = std::current_exception();
  }
  std::string r = FailureReport("t", e);
  EXPECT_EQ(r.rfind("internal failure in task \"t\": x\n", 0), 0u) << r;
  EXPECT_NE(r.find("Fail"), std::string::npos) << r;
}

}  // namespace
}  // namespace zq::base
