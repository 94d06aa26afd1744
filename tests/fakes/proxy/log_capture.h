// The process log captured for the tests of the network code.
//
//   LogCapture logs(log::kDebug);        // level and destination for the test
//   ... code that logs ...
//   EXPECT_THAT(logs.Messages(), Contains(HasSubstr("dial;")));
//
// Lines are kept without date, time and newline. The destination and level
// are restored (to standard error and INFO) when the capture ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace zq::tests::fakes::proxy {

class LogCapture {
 public:
  explicit LogCapture(int level) : lines_(std::make_shared<Lines>()) {
    log::UseDestination(std::make_unique<Dest>(lines_), 0);
    log::SetLevel(level);
  }
  ~LogCapture() {
    log::SetLevel(log::kInfo);
    log::UseDestination(log::StderrDestination(), log::kDate | log::kTime);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each "[LEVEL] message" (with pid[...] from INFO up).
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> lock(lines_->mu);
    return lines_->all;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(lines_->mu);
    lines_->all.clear();
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> all;
  };
  class Dest final : public log::Destination {
   public:
    explicit Dest(std::shared_ptr<Lines> l) : lines_(std::move(l)) {}
    void WriteLine(std::string_view line) override {
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      std::lock_guard<std::mutex> lock(lines_->mu);
      lines_->all.emplace_back(line);
    }

   private:
    std::shared_ptr<Lines> lines_;
  };

  std::shared_ptr<Lines> lines_;
};

}  // namespace zq::tests::fakes::proxy
