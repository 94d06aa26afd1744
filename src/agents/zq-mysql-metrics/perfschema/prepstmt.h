// Prepared statements executed through the binary protocol, read from
// performance_schema.prepared_statements_instances once per poll of the
// digest summaries and added to its sums by query ID and by verb (never to
// the sums by schema). Each instance counts from its second poll on.
//
//   if (auto err = fetchPreparedStatements(*db, now, digestQueue, byId, byVerb)) log::Warnln(err);
//
// The instances seen are kept process-wide (instance -> query ID, instance
// -> deriver) until a successful poll no longer lists them. Called by the
// digest-summary poller's task; the state is locked all the same.
#pragma once

#include <string>

#include "agents/zq-mysql-metrics/perfschema/summary.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "base/errors.h"
#include "core/ts/ts.h"

namespace zq::agents::queries {
class DigestQueue;
}

namespace zq::agents::zq_mysql_metrics::perfschema {

inline const std::string kPreparedStatementsStatement =
    std::string("SELECT OBJECT_INSTANCE_BEGIN, SQL_TEXT, COUNT_EXECUTE, SUM_TIMER_EXECUTE/1000000, ") +
    kCounterColumnsAfterTime +
    " FROM performance_schema.prepared_statements_instances WHERE STATEMENT_NAME IS NULL AND COUNT_EXECUTE > 0 AND "
    "SUM_TIMER_EXECUTE > 0 AND SQL_TEXT IS NOT NULL AND LENGTH(SQL_TEXT) > 0";

// Errors: "GetQueryMetrics PS prepstmt query failed: ...", "... scan
// failed: ...", "... fetch failed: ..."; a failed poll forgets no instance.
base::Error fetchPreparedStatements(util::Db& db, core::ts::Ts t, queries::DigestQueue* digestQueue, SumsByID& byId,
                                    SumsByName& byVerb);

// For tests: forgets every instance.
void ResetPreparedStatementsForTest();

}  // namespace zq::agents::zq_mysql_metrics::perfschema
