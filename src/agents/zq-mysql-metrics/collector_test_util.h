// Helpers of the collectors' tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/action/action.h"
#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "agents/zq-mysql-metrics/checkers.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/variables.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "base/clock.h"
#include "base/sync.h"

namespace zq::agents::zq_mysql_metrics {

// The stored check-in status of a task ("" when there is none).
inline std::string checkinStatus(const std::string& name) {
  for (const auto& t : checkin::TasksForTest()) {
    if (t.Name == name) return t.Status;
  }
  return "";
}

// Everything the queue holds now.
template <class T>
std::vector<T> drain(base::Chan<T>& queue) {
  std::vector<T> out;
  while (auto v = queue.TryReceive()) out.push_back(std::move(*v));
  return out;
}

// The collectors' fixture: options, checkers, check-ins, action timers, the
// high-alert and performance_schema flags back to their start before and
// after each test; the host identifier `host`. (Included by tests only.)
class collectorTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  virtual void reset() {
    ResetOptionsForTest();
    ResetCheckerStateForTest();
    checkin::ResetForTest();
    action::ResetForTest();
    HighAlert().Set(false);
    SetPerfSchemaUsable(false);
    dbagent::hostId = host;
  }

  uint64_t host = 77;
  SamplesQueue samples{4000};
  EventsQueue events{40};
};

// A database whose every statement takes `runtime` of the fake clock.
class slowDb final : public util::Db {
 public:
  slowDb(util::Db& inner, base::FakeClock& clock, base::Duration runtime)
      : inner_(inner), clock_(clock), runtime_(runtime) {}
  using util::Db::Query;
  base::Result<std::unique_ptr<util::ResultSet>> Query(std::string_view sql,
                                                       const platform::mysql::Args& args) override {
    clock_.Advance(runtime_);
    return inner_.Query(sql, args);
  }

 private:
  util::Db& inner_;
  base::FakeClock& clock_;
  base::Duration runtime_;
};

}  // namespace zq::agents::zq_mysql_metrics
