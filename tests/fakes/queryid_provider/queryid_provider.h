// A query-ID provider that answers from a table, for the performance_schema
// readers' tests.
//
//   tests::ScriptedProvider p;
//   p.Set(digest, {0x1111, "select", false});
//   ... the code under test asks p.ID(digest) ...
//   EXPECT_EQ(p.Asked(digest), 1);
//
// A DIGEST not in the table gets query ID 0. Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "agents/zq-mysql-metrics/perfschema/query_id.h"

namespace zq::tests {

class ScriptedProvider final : public agents::zq_mysql_metrics::perfschema::QueryIDProvider {
 public:
  using IDAnswer = agents::zq_mysql_metrics::perfschema::IDAnswer;
  void Close() override {}
  IDAnswer ID(std::string_view digest) override {
    std::lock_guard<std::mutex> l(mu_);
    ++asked_[std::string(digest)];
    auto it = answers_.find(std::string(digest));
    return it == answers_.end() ? IDAnswer{} : it->second;
  }
  void Set(const std::string& digest, IDAnswer a) {
    std::lock_guard<std::mutex> l(mu_);
    answers_[digest] = std::move(a);
  }
  int Asked(const std::string& digest) {
    std::lock_guard<std::mutex> l(mu_);
    return asked_[digest];
  }

 private:
  std::mutex mu_;
  std::map<std::string, IDAnswer> answers_;
  std::map<std::string, int> asked_;
};

}  // namespace zq::tests
