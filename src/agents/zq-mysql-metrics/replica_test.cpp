/*
 * Runs the replica status checker against recorded query results and looks at what its store holds
 * afterwards. The first test covers the choice between several rows, the second how the store
 * changes over a good, a failed and an empty reading.
 */
#include "agents/zq-mysql-metrics/replica.h"

#include <gtest/gtest.h>

#include "agents/action/action.h"
#include "tests/fakes/recorded_db/recorded_db.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using tests::Cell;
using tests::RecordedDb;
using tests::Table;

const std::vector<std::string> kColumns = {"Connection_name", "Slave_IO_Running", "Slave_SQL_Running",
                                           "Seconds_Behind_Master"};

TEST(SlaveStatus, TheChannelWithTheLargestDelayIsKept) {
  struct Case {
    const char* name;
    std::vector<Cell> delays;
    std::string keptChannel;  // empty: the reading fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {"larger later", {"5", "120"}, "c1", ""},
      {"larger first", {"120", "5"}, "c0", ""},
      {"tie keeps the earlier", {"7", "7"}, "c0", ""},
      {"NULL counts as 0", {std::nullopt, "1"}, "c1", ""},
      {"NULL loses to any lag", {"3", std::nullopt}, "c0", ""},
      {"three channels", {"1", "9", "4"}, "c1", ""},
      {"one unparsable row is kept as it is", {"abc"}, "c0", ""},
      {"unparsable kept row", {"abc", "5"}, "", "unable to parse original Seconds_Behind_Master as float: abc"},
      {"unparsable later row", {"5", "x1"}, "", "unable to parse new Seconds_Behind_Master as float: x1"},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<Cell>> rows;
    // Channels are named by position, so the name in the store shows which row won: delays 5 and
    // 120 become c0 and c1, and c1 is expected.
    for (size_t i = 0; i < c.delays.size(); ++i) rows.push_back({"c" + std::to_string(i), "Yes", "Yes", c.delays[i]});
    tests::Recorded rec = Table(kColumns, rows);
    auto db = std::make_shared<RecordedDb>();
    db->Answer(kSlaveStatusStatement, rec);
    SlaveStatus replica(db, nullptr, 1);
    CheckerUpdate u = replica.Update(100, nullptr, false);
    // Each case has a new checker, so a failed reading must leave its store empty as well as give
    // the parse error.
    if (c.keptChannel.empty()) {
      EXPECT_EQ(u.err.text(), c.error) << c.name;
      EXPECT_TRUE(replica.GetVariables({}).empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(u.err) << c.name << ": " << u.err.text();
    EXPECT_EQ(replica.GetVariable("Connection_name"), std::optional<std::string>(c.keptChannel)) << c.name;
  }
  action::ResetForTest();
}

TEST(SlaveStatus, NoRowsEmptyTheStoreAndErrorsKeepIt) {
  auto db = std::make_shared<RecordedDb>();
  db->Answer(kSlaveStatusStatement, Table(kColumns, {{"", "Yes", "Yes", "0"}}));
  SlaveStatus replica(db, nullptr, 1);
  ASSERT_FALSE(replica.Update(100, nullptr, false).err);
  // The row with delay 3 is delivered before the error. The reading must fail as a whole, so the
  // store still shows the 0 from tick 100.
  db->Answer(kSlaveStatusStatement, Table(kColumns, {{"", "Yes", "Yes", "3"}}, tests::ServerError(2013, "HY000", "x")));
  EXPECT_TRUE(replica.Update(101, nullptr, false).err);
  EXPECT_EQ(replica.GetVariable("Seconds_Behind_Master"), std::optional<std::string>("0"));
  // An empty result without an error is a valid reading, unlike the one before, and clears the
  // store.
  db->Answer(kSlaveStatusStatement, Table(kColumns, {}));
  CheckerUpdate u = replica.Update(102, nullptr, false);
  ASSERT_FALSE(u.err);
  // The old value is dated 100 and its removal 102: the failed reading at 101 leaves no mark in
  // the change.
  EXPECT_EQ(u.changes.at("Slave_IO_Running"), (VariableChange{"Yes", "", 100, 102}));
  EXPECT_TRUE(replica.GetVariables({}).empty());
  EXPECT_EQ(replica.Wait().text(), "unsupported");
  action::ResetForTest();
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
