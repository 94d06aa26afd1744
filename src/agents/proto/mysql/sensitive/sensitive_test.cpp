/*
 * Runs a table of verb and digest pairs through the password check, covering both outcomes. Rows
 * that come out false for letter case, or for a verb the check does not list, matter as much as
 * the true ones, because they fix how narrow the match is.
 */
#include "agents/proto/mysql/sensitive/sensitive.h"

#include <gtest/gtest.h>

namespace zq::agents::proto::mysql::sensitive {
namespace {

TEST(QueryTextMayContainSensitiveData, FlagsStatementsThatCanCarryAPassword) {
  struct Case {
    const char* verb;
    const char* digest;
    bool want;
  };
  // "alter user ? account lock" holds neither "password" nor "identified" and is true through the
  // "alter user" test alone. "create system_user `u1` @?" does not contain "create user", so it
  // needs "identified" to be true. "master_password" counts because the match is on substrings,
  // while the select and insert rows fail on the verb before the digest is looked at.
  const Case cases[] = {
      {"set", "set password = ?", true},
      {"set", "set password for ? = password ( ? )", true},
      {"set", "set names ?", false},
      {"set", "SET PASSWORD = ?", false},  // case-sensitive, as the digester writes lower case
      {"alter", "alter user ? identified by ?", true},
      {"alter", "alter user ? account lock", true},
      {"alter", "alter table t add column password varchar ( ? )", true},  // a false positive withholds a text only
      {"alter", "alter table t add c int", false},
      {"create", "create user ?", true},
      {"create", "create server s foreign data wrapper mysql options ( user ? , password ? )", true},
      {"create", "create table t ( a int )", false},
      {"grant", "grant all on * . * to ? identified by ?", true},
      {"grant", "grant select on db . * to ?", false},
      {"change", "change master to master_host = ? , master_password = ?", true},
      {"change", "change master to master_host = ?", false},
      {"start", "start slave user = ? password = ?", true},
      {"start", "start transaction", false},
      {"select", "select password from users", false},
      {"insert", "insert into t ( password ) values ( ? )", false},
      {"", "set password = ?", false},
      // As the agent digests MariaDB's own digest texts.
      {"create", "create system_user `u1` @? identified by ?", true},
      {"alter", "alter system_user `u1` @? identified by ?", true},
      {"create", "create system_user `u1` @?", false},
      {"create", "create server `s` foreign data wrapper `mysql` options ( password ? )", true},
      {"SET", "SET PASSWORD = ?", false},
  };
  // The digest is printed with a mismatch to identify the row, and the loop goes on to the
  // remaining rows.
  for (const auto& c : cases) EXPECT_EQ(QueryTextMayContainSensitiveData(c.verb, c.digest), c.want) << c.digest;
}

}  // namespace
}  // namespace zq::agents::proto::mysql::sensitive
