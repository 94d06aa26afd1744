/*
 * Reads a process's TCP tables, descriptor links, I/O counters and descriptor count from /proc.
 * getListenSockets joins two of these sources: it picks the listening rows from the tables, then
 * keeps those whose inode appears in a "socket:[n]" link of the process. LineReader supplies whole
 * lines to the table and I/O readers. The descriptor count runs either through raw getdents64
 * records or through readdir, as the process-wide bulk_count flag says.
 */
#include "agents/sys/ps/probes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "agents/sys/ps/linereader.h"
#include "base/text.h"
#include "core/os/readlink.h"
#include "log/log.h"

namespace zq::agents::sys::ps {

namespace {

constexpr size_t kTableBuffer = 0x40000;  // 256 KiB per table file
constexpr size_t kDentBuffer = 262144;
// The smallest record getdents64 can return: 8-byte inode, 8-byte offset,
// 2-byte length, 1-byte type, a one-byte name and its zero byte.
constexpr size_t kMinDirent = 21;

std::atomic<bool> bulk_count{false};

// Captures the digits of "socket:[123]" as text, the form in which the table's inode field is
// compared. The pattern is compiled on first use and never freed.
const re2::RE2& SocketLink() {
  static const re2::RE2* re = new re2::RE2(R"(^socket:\[(\d+)\])");
  return *re;
}

std::string ProcPath(const std::string& root, uint64_t pid, const char* rest) {
  return root + "/" + std::to_string(pid) + rest;
}

// Runs of whitespace count as one separator, so the padding in the tables makes no empty fields,
// and a blank line gives none at all.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Names of a directory without "." and ".."; false when it cannot be read.
bool ListNames(const std::string& dir, std::vector<std::string>& names, base::Error* err) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (err) *err = base::Error(std::string("open ") + dir + ": " + std::strerror(errno));
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return true;
}

}  // namespace

std::string TcpAddr::String() const {
  std::string host = ip.String();
  // An IPv4-mapped address has 16 bytes but also a 4-byte form, so it goes without brackets; a
  // true IPv6 address needs them to set its colons apart from the port's.
  if (ip.size() == 16 && ip.To4().empty()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::vector<SocketRow> getSocketsData(const std::string& path) {
  std::vector<SocketRow> rows;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Debugln("Warning: unable to open", path, ":", base::Error(std::string("open ") + path + ": " +
                                                                  std::strerror(errno)));
    return rows;
  }
  LineReader r(fd, kTableBuffer);
  std::string header, line;
  // The header is read apart and kept for the warning below, which makes the first data line
  // number 1.
  r.Next(header);
  for (int n = 1; r.Next(line); ++n) {
    std::vector<std::string> fields = Fields(base::TrimSpace(line));
    if (fields.size() >= 10) {
      rows.push_back(std::move(fields));
      continue;
    }
    // Blank lines and lines of one or two "0" fields are dropped silently, as all_of also holds
    // for no fields. Any other short line is worth a warning.
    if (fields.size() <= 2 && std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return f == "0"; })) {
      continue;
    }
    log::Warnf("Error parsing %s line %d [%q]->%v with header [%q]: %v", path, n, line, fields, header,
               base::Error());
  }
  ::close(fd);
  return rows;
}

std::vector<SocketRow> GetProcessSocketData(uint64_t pid, const std::string& root) {
  std::vector<SocketRow> rows = getSocketsData(ProcPath(root, pid, "/net/tcp"));
  // A table that cannot be opened simply adds no rows, so a process without an IPv6 table still
  // yields its IPv4 rows.
  std::vector<SocketRow> v6 = getSocketsData(ProcPath(root, pid, "/net/tcp6"));
  rows.insert(rows.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return rows;
}

std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows, const SocketCriteria& criteria) {
  std::vector<SocketRow> out;
  for (const SocketRow& row : rows) {
    bool all = true;
    for (const auto& [index, want] : criteria) {
      // Reached only when the criteria with lower indexes matched, since the map is walked in
      // index order and the loop stops at the first mismatch.
      if (index >= row.size()) base::Fail("SelectSockets: field " + std::to_string(index) + " outside the row");
      if (row[index] != want) {
        all = false;
        break;
      }
    }
    if (all) out.push_back(row);
  }
  return out;
}

std::vector<std::string> getOpenFiles(uint64_t pid, const std::string& root) {
  std::vector<std::string> targets;
  const std::string dir = ProcPath(root, pid, "/fd/");
  std::vector<std::string> names;
  base::Error err;
  if (!ListNames(dir, names, &err)) {
    log::Warnln("Error opening ", dir, ":", err);
    return targets;
  }
  // Text order, not numeric: "10" comes before "3". This fixes the order of the results whatever
  // order the directory lists.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    base::Result<std::string> t = core::os::Readlink(dir + name);
    // A descriptor may be closed between the listing and this call; its link then fails and is
    // left out.
    if (t.ok()) targets.push_back(std::move(*t));
  }
  return targets;
}

std::vector<SocketRow> getListenSockets(uint64_t pid, const std::string& root) {
  std::vector<SocketRow> result;
  const std::vector<SocketRow> listening = SelectSockets(GetProcessSocketData(pid, root), {{kStateField, kStateListen}});
  // Without listeners the descriptors are not read at all, which also spares the warning for a
  // process that does not exist.
  if (listening.empty()) return result;
  for (const std::string& target : getOpenFiles(pid, root)) {
    std::string inode;
    if (!re2::RE2::PartialMatch(target, SocketLink(), &inode)) continue;
    // Matches on the inode number as text, among the listening rows only; a connected socket of
    // the process finds nothing here.
    std::vector<SocketRow> rows = SelectSockets(listening, {{kInodeField, inode}});
    if (rows.empty()) continue;
    // The kernel lists the table a page at a time, so a table changing
    // between two reads can show one socket twice: the same address under
    // the same inode is one socket.
    const std::string first = rows[0][kLocalAddressField];
    rows.erase(std::remove_if(rows.begin() + 1, rows.end(),
                              [&](const SocketRow& r) { return r[kLocalAddressField] == first; }),
               rows.end());
    log::Debugf("GLS pid %d has %d sockets matching inode %s", pid, rows.size(), inode);
    // Rows left after the duplicates are gone carry different addresses under one inode. Which one
    // is meant cannot be told, so none is reported.
    if (rows.size() != 1) continue;
    std::optional<TcpAddr> a = parseAddrFromProc(rows[0][kLocalAddressField]);
    if (!a) {
      log::Debugf("GLS error parsing TCP address: %v", rows[0][kLocalAddressField]);
      continue;
    }
    log::Debugf("GLS pid %d socket binding for inode %s: '%s'", pid, inode, a->String());
    result.push_back(std::move(rows[0]));
  }
  return result;
}

void reverseBytes(uint8_t* bytes, size_t n) { std::reverse(bytes, bytes + n); }

// The bytes are reversed within each four-byte word, while the words keep their order. "0100007F"
// reads as 01 00 00 7F and becomes 7F 00 00 01, which is 127.0.0.1. For ::1 the last word
// "01000000" becomes 00 00 00 01.
std::optional<xnet::inet::IP> parseIPFromProc(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> b(hex.size() / 2);
  for (size_t i = 0; i < b.size(); ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (b.size() == 4) {
    reverseBytes(b.data(), 4);
  } else if (b.size() == 16) {
    for (size_t i = 0; i < 16; i += 4) reverseBytes(b.data() + i, 4);
  } else {
    // Lengths other than 4 and 16 bytes end here, an empty string among them.
    return std::nullopt;
  }
  return xnet::inet::IP::FromBytes(b);
}

std::optional<TcpAddr> parseAddrFromProc(std::string_view text) {
  std::vector<std::string> parts = base::Split(text, ":");
  if (parts.size() != 2) return std::nullopt;
  std::optional<xnet::inet::IP> ip = parseIPFromProc(parts[0]);
  if (!ip) return std::nullopt;
  // Unlike the address, the port is read as a plain number: "0CEA" is 12*256 + 14*16 + 10 = 3306.
  // The limit of 16 bits rejects "10000".
  base::Result<uint64_t> port = base::ParseUint(parts[1], 16, 16);
  if (!port.ok()) return std::nullopt;
  return TcpAddr{*ip, static_cast<uint16_t>(*port)};
}

base::Result<ioStats> parseIOstats(std::string_view text) {
  std::map<std::string, uint64_t, std::less<>> values;
  size_t start = 0;
  // Takes only text that ends in a newline; a last line without one is ignored.
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    std::string_view line = base::TrimSpace(text.substr(start, nl - start));
    size_t sep = line.find(": ");
    // Trimming turns "rchar: " into "rchar:", which has no separator left, so a key without a
    // value is skipped rather than failed.
    if (sep == std::string_view::npos || sep == 0 || sep + 2 >= line.size()) continue;
    base::Result<uint64_t> v = base::ParseUint(line.substr(sep + 2), 10, 64);
    // A bad number fails the whole text, even under a key that is not used below.
    if (!v.ok()) return v.error();
    values[std::string(line.substr(0, sep))] = *v;
  }
  if (values.empty()) return base::Error("failed to parse any IO counters");
  auto get = [&](std::string_view key) {
    auto it = values.find(key);
    // A counter absent from the text reads as 0, so a caller cannot tell it from a real zero.
    return it == values.end() ? uint64_t{0} : it->second;
  };
  ioStats s;
  s.Rchar = get("rchar");
  s.Wchar = get("wchar");
  s.Syscr = get("syscr");
  s.Syscw = get("syscw");
  s.ReadBytes = get("read_bytes");
  s.WriteBytes = get("write_bytes");
  s.CancelledWriteBytes = get("cancelled_write_bytes");
  return s;
}

base::Result<ioStats> ReadIOStats(uint64_t pid, size_t buffer_size, const std::string& root) {
  const std::string path = ProcPath(root, pid, "/io");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error("open " + path + ": " + std::strerror(errno));
  // At least 16 bytes: with an empty buffer read would return 0, which LineReader takes for the
  // end of the file.
  LineReader r(fd, std::max<size_t>(buffer_size, 16));
  std::string text, line;
  while (r.Next(line)) text += line;
  ::close(fd);
  return parseIOstats(text);
}

uint32_t getDentCount(int dirfd) {
  static std::mutex mu;
  static auto* buffer = new std::vector<char>(kDentBuffer);
  // Held for the whole count, since each round of reads overwrites the shared buffer.
  std::lock_guard<std::mutex> lock(mu);
  char* buf = buffer->data();
  uint64_t count = 0;
  for (;;) {
    long n = ::syscall(SYS_getdents64, dirfd, buf, kDentBuffer);
    // The end of the directory. The records include "." and "..", hence the 2 taken off once,
    // after all reads.
    if (n == 0) return count < 2 ? 0 : static_cast<uint32_t>(count - 2);
    if (n < 0 || static_cast<size_t>(n) < kMinDirent || static_cast<size_t>(n) > kDentBuffer) return 0;
    const size_t size = static_cast<size_t>(n);
    size_t off = 0;
    while (off < size) {
      if (size - off < kMinDirent) return 0;
      uint16_t reclen;
      // The record length lies behind the 8-byte inode and 8-byte offset. memcpy is used because
      // the position need not be aligned for a 16-bit read.
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      // A record that would end past the bytes returned is as malformed as
      // one too short to hold its header.
      if (reclen < kMinDirent || reclen > size - off) return 0;
      ++count;
      off += reclen;
    }
  }
}

uint32_t getFileDescriptorCount(uint64_t pid, const std::string& root) {
  const std::string dir = ProcPath(root, pid, "/fdinfo/");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint32_t count = 0;
  if (BulkCount()) {
    count = getDentCount(fd);
    ::close(fd);
    return count;
  }
  // On success the stream owns `fd` and closedir closes it; on failure it must be closed here.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return 0;
  }
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // has to be 0 before the loop.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
  }
  if (errno != 0) count = 0;
  ::closedir(d);
  return count;
}

void SetBulkCount(bool on) { bulk_count.store(on); }
bool BulkCount() { return bulk_count.load(); }

}  // namespace zq::agents::sys::ps
