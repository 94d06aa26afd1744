// Follows the slow query log of an Amazon RDS instance through the RDS API
// and hands its lines to the slow-log parser.
//
//   base::Chan<base::LineBatch> lines(20);     // read by the parser
//   base::Chan<bool> reset(1);                 // written by the slow-log driver
//   platform::aws::RdsClient rds(*NewSession(host.Region));
//   FetchSlowLogFromRDS({lines, reset, ticker.StopCh()}, rds, host.Instance,
//                       10000, "slowquery/mysql-slowquery.log", "mysql-slowquery");
//
// The seam to the parser and the driver (`Feed`):
//   - `lines` carries every non-empty line of the log, in file order, without
//     its "\n", in batches (a portion's lines in full batches and a last
//     one, never held back across a wait); the empty line is a flush marker
//     ("nothing more for now", the parser ends a pending entry), sent alone
//     when the tailer starts on a new file and after it skipped binary data
//     or gave a file up. Sends wait while the channel is full, so a slow
//     parser slows the polling.
//   - `reset` is read without waiting after each portion that made progress,
//     once all of its lines are on `lines`;
//     a true value makes the tailer restart at the end of the newest file.
//   - `stop` ends every wait and send; FetchSlowLogFromRDS then returns. It
//     returns for no other reason: every failure is logged and retried.
// The caller owns both channels and closes `lines` once this has returned.
//
// The client is set to one attempt per call: a throttled call is one
// request, and the tailer's waits (5, 30, 60 s) its only pacing. Every wait
// goes through the clock. Portion texts (statements, which may
// carry passwords) are never logged, only their lengths.
//
// One tailer per process, on its own thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/linebatch.h"
#include "base/sync.h"
#include "platform/aws/rds.h"

namespace zq::agents::aws::slowlog {

struct Feed {
  base::Chan<base::LineBatch>& lines;
  base::Chan<bool>& reset;
  base::Signal& stop;
};

void FetchSlowLogFromRDS(Feed feed, platform::aws::RdsClient& rds, const std::string& instance,
                         int lines_per_request, const std::string& expected_file, const std::string& filter,
                         base::Clock& clock = base::DefaultClock());

// Calls `fn` with every non-empty line of a portion, in order.
template <class F>
void ForEachLine(std::string_view text, F&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end > start) fn(text.substr(start, end - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// Adds `n` to the offset of a "<file id>:<offset>" marker; false (and the
// marker unchanged) when it has no such offset or the sum overflows.
bool incrementMarker(std::string& marker, int64_t n);

// The service's note at the end of a portion it cut short.
inline constexpr std::string_view kTruncationNotice = "\n [Your log message was truncated]\n";

}  // namespace zq::agents::aws::slowlog
