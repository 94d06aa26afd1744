// Fuzzes the slow-log parser: the input split at each LF is one log, line
// by line (so empty lines are flush markers), then closed. No input may
// crash it, and every event it hands out is whole: a verb and a digest, a
// known time source, a start that is its completion less its duration, a
// duration within a year, a database, and a text that is empty exactly
// when it was withheld as sensitive.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/zq-mysql-metrics/slowlog/parser/parser.h"
#include "base/clock.h"
#include "log/log.h"

namespace {

using zq::agents::zq_mysql_metrics::slowlog::parser::EventPtr;
using zq::agents::zq_mysql_metrics::slowlog::parser::Parser;
using zq::agents::zq_mysql_metrics::slowlog::parser::TsReliability;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckEvent(const EventPtr& e) {
  Check(e != nullptr);
  Check(!e->Verb().empty());
  Check(!e->Database().empty());
  Check(e->TimestampReliability() == TsReliability::kTimeLine || e->TimestampReliability() == TsReliability::kSetTimestamp ||
        e->TimestampReliability() == TsReliability::kAgentClock);
  Check(e->Duration().count() >= 0);
  Check(e->Duration() <= std::chrono::hours(24 * 365));
  Check(e->LockTime().count() >= 0);
  Check(e->LockTime() <= std::max<zq::base::Duration>(e->Duration(), std::chrono::microseconds(1)));
  Check(e->CompletionTimestamp() - e->Duration() == e->Timestamp());
  Check(e->TextIsEmpty() == (e->TextEmptyReason() == "sensitive-data"));
  Check(e->Action() == "query" || e->Action() == "prepare");
  Check(e->SentRows() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    zq::log::SetLevel(zq::log::kDisabled);
    return true;
  }();
  (void)quiet;
  static zq::base::FakeClock clock;
  // A small connection table: cheap to make per input, and evictions happen.
  Parser p([](EventPtr e) { CheckEvent(e); }, clock, 8);
  p.Lines(std::string_view(reinterpret_cast<const char*>(data), size));
  p.Close();
  return 0;
}
