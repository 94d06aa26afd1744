// The privileges the monitoring user lacks, reported once per process: the
// first caller for a key raises one "MySQL User Lacks Privileges" event;
// later callers get that event's identifier back, for their check-ins.
//
//   std::string id = needsPrivilege("*process*privilege*", message, &events);
//   checkin::Update("getInnodbMetrics", checkin::kWarn, id);
//   if (!hasPrivilege("*process*privilege*")) ...
//
// The event is offered without waiting; when the events queue is full the
// key stays unrecorded and a later call tries again. Safe from any thread.
#pragma once

#include <string>

#include "api-client/records.h"
#include "base/sync.h"

namespace zq::agents::zq_mysql_metrics {

// The service's page on the monitoring user's privileges, at the end of the
// lacking-privilege messages.
inline constexpr char kPrivilegesDocURL[] = "https://docs.kavrimot.com/mysql/privileges";

// The key and message of the missing PROCESS privilege, one text for every
// collector that finds it missing.
inline constexpr char kProcessPrivilegeKey[] = "*process*privilege*";
std::string processPrivilegeMessage();

// The identifier of the key's event, raised now when there is none yet and
// a queue is given; "" when none is recorded.
std::string needsPrivilege(const std::string& key, const std::string& message,
                           base::Chan<api_client::Event>* events);
// True while no lacking-privilege event is recorded for the key.
bool hasPrivilege(const std::string& key);

// For tests: forgets every key.
void ResetPrivilegesForTest();

}  // namespace zq::agents::zq_mysql_metrics
