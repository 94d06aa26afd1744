// Whether a schema, a table or a column exists on the monitored server,
// asked before the agent relies on an optional object:
//
//   if (util::DbColumnExists(db, "INFORMATION_SCHEMA", "INNODB_METRICS", "STATUS").IsTrue()) ...
//
// The answer is a Trilean: true (3) the column exists; false (2) it does not,
// or a name is not an object name (1 to 64 letters, digits, '$' or '_'),
// or a statement failed; unknown (1) the server does not let the user list
// databases (skip-show-database). What was found to exist is remembered for
// the life of the process, by lower-cased name; what was not is asked
// again on the next call.
//
// The names go into LIKE patterns, where '_' matches any one character, so
// every row that comes back is compared with the name itself: 'db_1' never
// finds db01.
//
// One probe runs at a time in the whole process; safe from any thread.
// Every statement carries the agent's marker comment.
#pragma once

#include <string_view>

#include "agents/common/trilean.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "platform/mysql/pool.h"

namespace zq::agents::zq_mysql_metrics::util {

common::Trilean DbColumnExists(Db& db, std::string_view schema, std::string_view table, std::string_view column);
common::Trilean DbColumnExists(platform::mysql::Pool pool, std::string_view schema, std::string_view table,
                               std::string_view column);

// For tests: forgets every known object and the skip-show-database state.
void ResetDbObjectsForTest();

}  // namespace zq::agents::zq_mysql_metrics::util
