// Readers of the /proc file system: a process's TCP socket tables (those of
// its network namespace), the targets of its open descriptors, and from both
// the local addresses it listens on; and two probes of a process, its I/O
// counters and its number of open descriptors.
//
//   for (const SocketRow& row : ps::getListenSockets(pid)) {
//     std::optional<ps::TcpAddr> a = ps::parseAddrFromProc(row[1]);
//   }
//
// Every reader takes the /proc root as its last parameter, so that recorded
// trees serve the tests. Failures make results shorter or empty (messages as
// each says); nothing is retried. All readers keep their state in the call
// and are safe from any thread; `getDentCount` shares one buffer, behind a
// lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "xnet/inet/ip.h"

namespace zq::agents::sys::ps {

inline constexpr const char* kProcRoot = "/proc";

// The whitespace-separated fields of one data line of a kernel TCP table,
// in the kernel's order; at least 10. Field 1 is the local address, 3 the
// state ("0A" listening), 9 the socket's inode number.
using SocketRow = std::vector<std::string>;
inline constexpr size_t kLocalAddressField = 1;
inline constexpr size_t kStateField = 3;
inline constexpr size_t kInodeField = 9;
inline constexpr const char* kStateListen = "0A";

// Field index -> the exact text that field must hold.
using SocketCriteria = std::map<size_t, std::string>;

struct TcpAddr {
  xnet::inet::IP ip;  // 4 or 16 bytes, network order
  uint16_t port = 0;
  // "a.b.c.d:port" or "[v6]:port" (an IPv4-mapped address as plain IPv4).
  std::string String() const;
};

// The rows of the process's IPv4 table followed by those of its IPv6 table.
std::vector<SocketRow> GetProcessSocketData(uint64_t pid, const std::string& root = kProcRoot);
// The rows, in order, whose fields equal every criterion. A criterion
// outside a row is an internal failure.
std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows, const SocketCriteria& criteria);
// One row per listening socket that the process holds open and whose local
// address decodes, in the order of its descriptors.
std::vector<SocketRow> getListenSockets(uint64_t pid, const std::string& root = kProcRoot);
// The link targets of the process's open descriptors, in text order of the
// descriptor numbers; unreadable links are skipped.
std::vector<std::string> getOpenFiles(uint64_t pid, const std::string& root = kProcRoot);
// The rows of one table file.
std::vector<SocketRow> getSocketsData(const std::string& path);

// "0100007F:0CEA" -> 127.0.0.1:3306; none when malformed.
std::optional<TcpAddr> parseAddrFromProc(std::string_view text);
// 8 or 32 hexadecimal digits in the tables' word order -> network order.
std::optional<xnet::inet::IP> parseIPFromProc(std::string_view hex);
void reverseBytes(uint8_t* bytes, size_t n);

struct ioStats {
  uint64_t Rchar = 0;
  uint64_t Wchar = 0;
  uint64_t Syscr = 0;
  uint64_t Syscw = 0;
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
  uint64_t CancelledWriteBytes = 0;
};

// "/proc/<pid>/io" read through a buffer of `buffer_size` bytes.
base::Result<ioStats> ReadIOStats(uint64_t pid, size_t buffer_size, const std::string& root = kProcRoot);
// The counters of an I/O file's text. Fails on the first value that is not
// an unsigned decimal number, and with "failed to parse any IO counters"
// when no line has the "key: value" shape.
base::Result<ioStats> parseIOstats(std::string_view text);

// The number of entries of "/proc/<pid>/fdinfo/"; 0 on any failure.
uint32_t getFileDescriptorCount(uint64_t pid, const std::string& root = kProcRoot);
// The number of entries of an open directory besides "." and "..", by raw
// getdents64 reads into one process-wide 256 KiB buffer (calls are
// serialised); 0 on any failure, a descriptor that is not a directory
// included.
uint32_t getDentCount(int dirfd);

// How getFileDescriptorCount counts: raw entry reads (on) or names (off).
void SetBulkCount(bool on);
bool BulkCount();

}  // namespace zq::agents::sys::ps
