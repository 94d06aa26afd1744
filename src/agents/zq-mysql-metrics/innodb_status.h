// The InnoDB status collector: "SHOW ENGINE INNODB STATUS" once per
// `show-innodb-status` window (at a second of the window fixed per host), or
// every 5 s during the high-alert period, cut into its titled sections. The
// buffer pool, file I/O, log, row-operation and transaction figures go out
// every second as "mysql.innodb.<key>" gauges (the last reading re-sent
// between runs); a new deadlock raises "MySQL deadlock" and a new
// foreign-key error "MySQL new Foreign Key error", naming the statements by
// their query IDs.
//
//   goWithState(global, "getInnodbStatus", [&](TickChannel& ticks, checkin::State& state) {
//     getInnodbStatus(samplesQueue(), eventsQueue(), ticks, *db, state, sleepOf);
//   });
//
// The parse is a pure function of its input and the process-wide parse
// memory (`innodbMemory`), so it is tested, fuzzed and measured without a
// server:
//
//   innodbParse p = parseShowEngineInnodbStatus({.flavour = kMariaDB}, text);
//
// Everything here runs on the collector's task; the sleep reader is called
// from it and must take the processlist's lock itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "api-client/records.h"
#include "base/errors.h"
#include "core/polytick/ticker.h"

namespace zq::agents::queries {
class DigestQueue;
}

namespace zq::agents::zq_mysql_metrics {

// Whose text it is: MariaDB writes a few lines its own way.
enum class innodbFlavour { kMySQL, kMariaDB };

// The flavour named by a server version text ("10.11.6-MariaDB-0+deb12u1").
innodbFlavour innodbFlavourOf(std::string_view version);

// Seconds the connection with this processlist id has been in command
// "Sleep", 0 when it is not (or is unknown). The processlist collector owns
// the table; the reader takes its lock for the one lookup.
using threadSleepReader = std::function<int64_t(uint64_t id)>;

// What the parse keeps from one run to the next, for the whole process:
// the last deadlock seen, whether the unknown-state warning is still due,
// and the sections whose full text is still logged when they fail.
struct innodbMemory {
  uint64_t lastDeadlock = 0;
  bool warnUnknownState = true;
  std::set<std::string, std::less<>> fullTextSections{"BUFFER POOL AND MEMORY", "FILE I/O", "LOG",
                                                      "ROW OPERATIONS"};
};
innodbMemory& processInnodbMemory();
void ResetInnodbMemoryForTest();

// The parse's inputs besides the text.
struct innodbParseInput {
  innodbFlavour flavour = innodbFlavour::kMySQL;
  bool firstRun = false;
  Ts now = 0;                                 // the deadlock event's start
  const threadSleepReader* sleep = nullptr;   // none: every connection awake
  queries::DigestQueue* digests = nullptr;    // none: no digest registered
  innodbMemory* memory = nullptr;             // none: the process's
};

// What one parse gives. `figures` holds what the sections handled before a
// failure gathered; `events` the deadlock events raised, to be sent also
// when the parse failed later on.
struct innodbParse {
  std::map<std::string, double> figures;
  std::vector<api_client::Event> events;
  std::string fkText;       // the first LATEST FOREIGN KEY ERROR body, "\n"-joined
  std::string fkMessage;    // its message line, from the message's beginning
  std::string fkStatement;  // the lines between the thread line and the message
  bool fkFlag = false;      // report it even without a statement
  base::Error err;          // "EOF" or "could not parse SHOW ENGINE INNODB STATUS"
};

inline constexpr std::string_view kInnodbParseErrorText = "could not parse SHOW ENGINE INNODB STATUS";
inline constexpr std::string_view kInnodbEofText = "EOF";

innodbParse parseShowEngineInnodbStatus(const innodbParseInput& in, std::string_view text);

// The scanf-like line reader: literal bytes match exactly, a blank matches
// one or more blanks or the end of the line, %d a signed decimal, %u an
// unsigned decimal (no sign; beyond 2^63 - 1 it reads 0), %x a hexadecimal, %f a decimal number, %s a
// run of non-blanks; conversions skip blanks first. Text after the pattern
// is ignored. `values` gets the numbers read (a %s gives 0).
struct scanned {
  int n = 0;              // conversions that succeeded, from the first
  bool complete = false;  // the whole pattern matched
};
scanned scanLine(std::string_view line, std::string_view pattern, double* values);

// What the fetch gives: the Status text or why there is none.
enum class innodbFetch { kText, kNoPrivilege, kUnsupported, kNoRows, kOther };
struct innodbFetchResult {
  innodbFetch kind = innodbFetch::kOther;
  std::string text;
  base::Error err;
};
innodbFetchResult getShowEngineInnodbStatusText(util::Db& db);

// The collector's body: returns when the ticks end or it gives up (no
// PROCESS privilege, the statement unsupported, no rows before a first
// parse). `flavour` is asked before each parse.
void getInnodbStatus(SamplesQueue& samples, EventsQueue& events, TickChannel& ticks, util::Db& db,
                     checkin::State& state, threadSleepReader sleep,
                     std::function<innodbFlavour()> flavour);

// The start-up step: with `show-innodb-status` above 0, the collector's
// restartable task on `global` (check-in and subscription
// "getInnodbStatus"); the flavour comes from the variables checker's
// "version".
void launchInnodbStatus(core::polytick::Ticker& global, std::shared_ptr<util::Db> db, threadSleepReader sleep);

}  // namespace zq::agents::zq_mysql_metrics
