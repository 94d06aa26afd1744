#include "agents/dbagent/querylog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "agents/dbagent/dbagent.h"
#include "agents/proto/mysql/sensitive/sensitive.h"
#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "log/log.h"

namespace zq::agents::dbagent {
namespace {

base::Error Errno(std::string_view what) { return base::Error(std::string(what) + ": " + std::strerror(errno)); }

struct ProcessLog {
  std::mutex mu;
  bool opened = false;  // the open was tried
  std::unique_ptr<QueryLog> log;
};

ProcessLog& Process() {
  static auto* p = new ProcessLog();  // lives to the end of the process
  return *p;
}

// The process's log, opened on first use; null while it is off.
QueryLog* ProcessQueryLog(ProcessLog& p) {
  if (p.opened) return p.log.get();
  p.opened = true;
  if (queryLog.empty()) return nullptr;
  const auto& sources = config::Global().Sources();
  if (auto it = sources.find("query-log"); it != sources.end() && it->second == "api") {
    log::Warn("Ignoring query-log from the service's configuration: only a local setting may name the file");
    return nullptr;
  }
  auto opened = QueryLog::Open(queryLog);
  if (!opened.ok()) {
    log::Warnf("Couldn't open query-log %q, logging no queries: %v", queryLog, opened.error());
    return nullptr;
  }
  p.log = std::move(opened.value());
  return p.log.get();
}

}  // namespace

std::string CsvRecord(const std::vector<std::string_view>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    std::string_view f = fields[i];
    if (f.find_first_of(",\"\r\n") == std::string_view::npos) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

base::Result<std::unique_ptr<QueryLog>> QueryLog::Open(const std::string& path) {
  // Non-blocking, so that a FIFO without a reader fails at once instead of
  // holding the task.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Errno("open");
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    base::Error err = Errno("stat");
    ::close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error("not a regular file");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    base::Error err = Errno("fcntl");
    ::close(fd);
    return err;
  }
  return std::unique_ptr<QueryLog>(new QueryLog(fd));
}

QueryLog::~QueryLog() { ::close(fd_); }

base::Error QueryLog::Write(const queryagent::query::QueryEvent& e) {
  const bool sensitive = proto::mysql::sensitive::QueryTextMayContainSensitiveData(e.Verb(), e.Digest());
  const std::string when = base::FormatTime(e.Timestamp());
  const std::string id = std::to_string(e.QueryID());
  const std::string record = CsvRecord({when, id, e.Digest(), sensitive ? std::string_view() : e.Text()});
  size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::write(fd_, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Errno("write");
    done += static_cast<size_t>(n);
  }
  return {};
}

void logQuery(const queryagent::query::QueryEvent& event) {
  ProcessLog& p = Process();
  std::lock_guard<std::mutex> l(p.mu);
  QueryLog* ql = ProcessQueryLog(p);
  if (ql == nullptr) return;
  if (base::Error err = ql->Write(event); !err.ok()) log::Debugf("Couldn't log query %v", event.QueryID());
}

void ResetQueryLogForTest() {
  ProcessLog& p = Process();
  std::lock_guard<std::mutex> l(p.mu);
  p.opened = false;
  p.log.reset();
}

}  // namespace zq::agents::dbagent
