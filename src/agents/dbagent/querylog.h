// The query log: with `query-log` set on the command line, in the
// environment or in a local configuration file, one CSV record per newly
// queued digest: the event's time, its query ID in decimal, its digest and
// its text (empty for a statement that may carry a password).
//
//   if (!dbagent::queryLog.empty()) dbagent::logQuery(event);
//
// The agent often runs as root and the records hold raw statement texts, so
// the file is the local administrator's choice only: a `query-log` that came
// from the service's configuration is refused with one warning. The file is
// opened once, on the first record, append-only, created with mode 0600,
// never through a symbolic link, and must be a regular file; when it cannot
// be opened the log stays off after one warning and the callers go on.
// Each record is written whole, in one write.
//
// Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/queryagent/query/query.h"
#include "base/errors.h"

namespace zq::agents::dbagent {

// Writes one record of the event to the query log (see above). A failed
// write loses the record, with a debug line.
void logQuery(const queryagent::query::QueryEvent& event);

// One open query log file.
class QueryLog {
 public:
  // Opens the path as described above.
  static base::Result<std::unique_ptr<QueryLog>> Open(const std::string& path);
  ~QueryLog();
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  base::Error Write(const queryagent::query::QueryEvent& event);

 private:
  explicit QueryLog(int fd) : fd_(fd) {}
  int fd_;
};

// The fields as one CSV record with its line end: a field with a comma, a
// quote, a CR or an LF is quoted, its quotes doubled.
std::string CsvRecord(const std::vector<std::string_view>& fields);

// For tests: closes the process's query log, so that the next record opens
// it again from the options.
void ResetQueryLogForTest();

}  // namespace zq::agents::dbagent
