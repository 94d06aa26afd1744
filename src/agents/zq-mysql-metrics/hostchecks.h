// Checks of the MySQL server process on the database host: whether it runs
// as root, its soft limit of open files, the file modes of its plugin
// directory, pid file, data directory and slow log, and the version of the
// last upgrade. Each check puts what it found on the variables queue as
// server variables for the service; problems are only logged.
//
//   getDbUserGroupRoot(db, vars);   // {"backend_is_root": "user"} or nothing
//   getDbFdLimit(db, vars);         // {"soft_fd_limit": "1024"} or nothing
//   getDbFsPrivileges(vars, VariablesChecker().get());
//
// The checks run one after another in one task; getDbPid is safe from any
// thread (the first caller looks the id up, the others wait for it).
#pragma once

#include <sys/types.h>

#include <string>

#include "agents/common/sendstuff/sendvars.h"
#include "agents/sys/ps/linereader.h"
#include "agents/zq-mysql-metrics/checker.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "base/clock.h"
#include "base/errors.h"

namespace zq::agents::zq_mysql_metrics {

using VarsQueue = base::Chan<common::sendstuff::Vars>;

inline constexpr char kProcRoot[] = "/proc";

// How far the age of the process that thread_os_id names may be from the
// server's Uptime for the id to count as the server's here. The id counts in
// the server's pid namespace: a server in a container names some other
// process of this host.
inline constexpr int kPidAgeTolerance = 5;

// The server's process id, 0 when unknown. Looked up once per process
// (also when that failed): thread_os_id of the main thread, accepted only
// when the process of that id under `procRoot` is as old as the server.
pid_t getDbPid(util::Db& db, const std::string& procRoot = kProcRoot);

// Sends {"backend_is_root": "user" | "group" | "false"} or nothing.
void getDbUserGroupRoot(util::Db& db, VarsQueue& vars, const std::string& procRoot = kProcRoot);

struct RootFlags {
  bool user = false;
  bool group = false;
};

// The root flags of a process's status file.
base::Result<RootFlags> checkUserAndGroupFromStatus(sys::ps::LineReader& lines);

// Sends {"soft_fd_limit": "1024" | "unlimited"} or nothing.
void getDbFdLimit(util::Db& db, VarsQueue& vars, const std::string& procRoot = kProcRoot);

// The ten-character mode text of the path, links followed ("drwxr-x---").
base::Result<std::string> getFileAccess(const std::string& path);

// Always sends one map: "mysql_upgrade_version" and "path|<name>|privileges"
// for plugin_dir, pid_file, datadir and slow_query_log_file, empty where
// unknown. Asks `checker` (null: nothing known) once more after 10 s when it
// knows none of the four yet.
void getDbFsPrivileges(VarsQueue& vars, VariableChecker* checker, base::Clock& clock = base::DefaultClock());

// The host-checks task's work: the three checks in order, each once.
void runHostChecks(util::Db& db, VarsQueue& vars, VariableChecker* checker);

// The age in seconds of process `pid` under `procRoot`, from its start time
// and the system's uptime.
base::Result<double> processAge(const std::string& procRoot, pid_t pid);

// For tests: forgets the stored process id, or stores one as if looked up.
void ResetDbPidForTest();
void SetDbPidForTest(pid_t pid);

}  // namespace zq::agents::zq_mysql_metrics
