// The probes' statements as the server sees them, for the tests of the
// probes and of the launchers that run them.
#pragma once

namespace zq::agents::zq_mysql_metrics {

inline constexpr char kPerfSchema[] = "SELECT @@performance_schema";
// COUNT(*) gives exactly one row even for an empty table, so the answer is a number and not a
// present or absent row.
inline constexpr char kConsumersCount[] = "SELECT COUNT(*) FROM performance_schema.setup_consumers";
inline constexpr char kDigestConsumer[] =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'statements_digest'";
// The literal 'YES' comes back once if the table holds at least one row, and an empty table gives
// no row.
inline constexpr char kDigestRow[] = "SELECT 'YES' FROM performance_schema.events_statements_summary_by_digest LIMIT 1";
inline constexpr char kDigestSwitch[] =
    "UPDATE performance_schema.setup_consumers SET enabled='YES' WHERE name='statements_digest'";
inline constexpr char kQ1[] =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'events_statements_history_long'";
inline constexpr char kQ2[] = "SELECT 'YES' FROM performance_schema.events_statements_history_long LIMIT 1";
inline constexpr char kQ3[] =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'events_statements_current'";
inline constexpr char kQ4[] =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'events_statements_history'";
// The two literals join into one statement, so the space after IN is part of the text. It names
// the current and long history consumers and leaves out events_statements_history, which kQ4 asks
// about.
inline constexpr char kSampleSwitch[] =
    "UPDATE performance_schema.setup_consumers SET enabled='YES' WHERE name IN "
    "('events_statements_current','events_statements_history_long')";

}  // namespace zq::agents::zq_mysql_metrics
