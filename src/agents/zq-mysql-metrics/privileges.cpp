/*
 * Reports a missing privilege once per key and remembers the event's UUID. needsPrivilege records
 * a key after its event was accepted, and hasPrivilege reads the same map under the same lock, so
 * a key counts as granted until such a report went out.
 */
#include "agents/zq-mysql-metrics/privileges.h"

#include <map>
#include <mutex>

#include "agents/dbagent/dbagent.h"
#include "agents/eventreporter/eventreporter.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

struct registry {
  std::mutex mu;  // held while the event is offered
  std::map<std::string, std::string> ids;
};

registry& theRegistry() {
  // Left allocated on purpose of lifetime: without a destructor at exit, late callers still find a
  // valid mutex and map.
  static auto* r = new registry;
  return *r;
}

}  // namespace

std::string processPrivilegeMessage() {
  return std::string("User lacks PROCESS privilege, so we can't use table ") +
         "`information_schema`.(`INNODB_METRICS`,`PROCESSLIST`)" +
         " nor command SHOW PROCESSLIST. If you want to set it up see " + kPrivilegesDocURL;
}

std::string needsPrivilege(const std::string& key, const std::string& message,
                           base::Chan<api_client::Event>* events) {
  registry& r = theRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.ids.find(key);
  // A repeated report returns the first event's UUID and sends nothing.
  if (it != r.ids.end()) return it->second;
  if (!events) return "";
  api_client::Event e;
  e.Start = core::ts::Now();
  e.UUID = core::uuid::Rand();
  e.Host = dbagent::hostId;
  e.Type = "MySQL User Lacks Privileges";
  e.Level = "warn";
  e.Message = message;
  // An event that was not accepted leaves no entry, so a later call tries again.
  if (!eventreporter::SendEvent(events, e)) return "";
  r.ids[key] = e.UUID;
  return e.UUID;
}

bool hasPrivilege(const std::string& key) {
  registry& r = theRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  return r.ids.count(key) == 0;
}

void ResetPrivilegesForTest() {
  registry& r = theRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  r.ids.clear();
}

}  // namespace zq::agents::zq_mysql_metrics
