// A logger for tests of the aggregator senders: keeps every line written
// through it, and turns a fatal exit into a `FatalExit` exception so that the
// test can see the fatal line instead of the process ending.
//
//   RecordingLogger log;
//   SendGobsToAggregator(samples, &done, addr, "zq_mysql_metrics", &log);
//   EXPECT_TRUE(log.Has("(exiting)"));
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/logger.h"

namespace zq::tests::fakes::aggregator {

struct FatalExit : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class RecordingLogger final : public core::log::Logger {
 public:
  void Output(std::string_view text, const core::log::SourceLocation&) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string line(text);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  [[noreturn]] void Exit() override {
    std::lock_guard<std::mutex> lock(mu_);
    throw FatalExit(lines_.empty() ? std::string() : lines_.back());
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Whether a line holds `part`.
  bool Has(std::string_view part) const {
    std::lock_guard<std::mutex> lock(mu_);
    return HasLocked(part);
  }
  // The first line holding `part`, or "".
  std::string Find(std::string_view part) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) return l;
    }
    return {};
  }
  // Waits in real time for a line holding `part`.
  bool WaitFor(std::string_view part, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return HasLocked(part); });
  }

 private:
  bool HasLocked(std::string_view part) const {
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace zq::tests::fakes::aggregator
