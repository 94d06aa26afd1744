// The log file: one file that lines are appended to, rotated by size into
// backups named after the UTC minute of the rotation.
//
//   auto w = logfile::New("/var/log/x.log", {.MaxSize = 50'000'000, .MaxBackups = 5});
//   if (w.ok()) (*w)->Write("a line\n");
//
// Before every write the writer checks the path: a file moved away or deleted
// by somebody else (an outside log rotator) is closed and the path opened
// anew; a write that would take the file past `MaxSize` renames it to
// "<name>.YYYYMMDD.HHMM" (".1", ".2", ... for further rotations within that
// minute) and starts a new one, keeping at most `MaxBackups` backups.
// With the captures on, descriptors 2 and/or 1 follow the current file, so
// that crash output of the process lands in the log.
//
// The writer has no lock: its owner (the logger's line writer) serialises
// every call. The clock, when given, must outlive the writer.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"

namespace zq::log::logfile {

struct Options {
  // A write that would make the file larger than this rotates it first;
  // 0 or less never rotates.
  int64_t MaxSize = 0;
  // At most this many backups remain after a rotation; 0 or less keeps all.
  int MaxBackups = 0;
  // Each time a file is opened, descriptor 2 (and/or 1) is made a duplicate
  // of it.
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// One backup as found on disk: `ts` is "YYYYMMDD.HHMM", `index` 0 when the
// name has none; `path` the file's own name (an index written "01" names
// another file than the one rebuilt from 1), which pruning removes.
struct backupInfo {
  std::string ts;
  int64_t index = 0;
  std::string path;
  bool operator==(const backupInfo& o) const { return ts == o.ts && index == o.index; }
};

class logFileWriter {
 public:
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;
  ~logFileWriter();

  // Appends the bytes in one write, after the file check (which may reopen
  // or rotate the file). On a failed check nothing is written.
  base::Result<size_t> Write(std::string_view bytes);

  // Closes the current file; a later Write opens the path again. Without an
  // open file the result is the invalid-argument error.
  base::Error Close();

  const std::string& fileName() const { return fileName_; }

  // The backups beside the file, newest first.
  std::vector<backupInfo> listBackups() const;

 private:
  friend base::Result<std::unique_ptr<logFileWriter>> New(std::string, const Options&, base::Clock*);
  logFileWriter(std::string fileName, const Options& opts, base::Clock* clock);

  base::Error check(size_t n);
  base::Error open();
  void closeFile();
  void rotate();
  std::string backupName(const backupInfo& b) const;

  const std::string fileName_;
  const Options opts_;
  base::Clock* const clock_;  // null: the default clock
  int file_ = -1;
  struct stat stat_ {};
  std::optional<backupInfo> lastBackup_;
};

// Opens (creating if needed, mode 0640 before the umask) the file at
// `fileName`; the directory must exist. `clock` gives the wall time of
// rotations; null means the default clock.
base::Result<std::unique_ptr<logFileWriter>> New(std::string fileName, const Options& opts = {},
                                                 base::Clock* clock = nullptr);

// The 13-character UTC stamp of a backup name, "YYYYMMDD.HHMM".
std::string BackupStamp(base::WallTime t);

}  // namespace zq::log::logfile
