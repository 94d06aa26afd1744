// Helpers of the processlist collector's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agents/zq-mysql-metrics/aurora.h"
#include "agents/zq-mysql-metrics/collector_test_util.h"
#include "agents/zq-mysql-metrics/privileges.h"
#include "agents/zq-mysql-metrics/processlist.h"
#include "agents/zq-mysql-metrics/threadsleep.h"
#include "base/text.h"

namespace zq::agents::zq_mysql_metrics {

inline uint64_t queryIdOf(const std::string& sql) {
  std::string scratch;
  return digestQuery(sql, "none", &scratch).id;
}
// "mysql.processlist.query.<id>.<what>" of the statement.
inline std::string qname(const std::string& sql, const std::string& what) {
  return base::Sprintf("mysql.processlist.query.%016x.", queryIdOf(sql)) + what;
}

// The collectors' fixture with the thread sleep table and the privilege
// records emptied, and a server known not to be Aurora.
class processlistTestBase : public collectorTest {
 protected:
  void reset() override {
    collectorTest::reset();
    ResetThreadSleepForTest();
    ResetPrivilegesForTest();
    SetAuroraInstanceForTest(common::Trilean(common::Trilean::kFalse));
  }
  // The one sample of a run; its error goes to `err`, and without one the
  // run must succeed.
  core::telemetry::Sample oneSample(processlistCollector& c, base::WallTime start, uint32_t limit,
                                    base::Error* err = nullptr) {
    base::Error e = c.generateProcessListStats(start, limit);
    if (err != nullptr) {
      *err = e;
    } else {
      EXPECT_FALSE(e) << e.text();
    }
    std::vector<core::telemetry::Sample> got = drain(samples);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? core::telemetry::Sample{} : got.back();
  }
  double value(const core::telemetry::Sample& s, const std::string& name) {
    EXPECT_TRUE(s.Has(name)) << name;
    return s.Get(name).Value;
  }
  std::shared_ptr<checkin::State> state = checkin::Start("getProcessList");
};

}  // namespace zq::agents::zq_mysql_metrics
