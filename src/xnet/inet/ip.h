// IP addresses and networks as values.
//
// An `IP` is empty (no address), 4 bytes (IPv4) or 16 bytes (IPv6). Parsing
// never throws: a text that is not an address gives the empty IP.
//
//   inet::IP a = inet::ParseIP("::ffff:10.1.2.3");   // 16 bytes
//   a.To4().String();                                // "10.1.2.3"
//
// Everything here is pure and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zq::xnet::inet {

class IP {
 public:
  IP() = default;
  // 4 or 16 bytes; any other size gives the empty IP.
  static IP FromBytes(std::span<const uint8_t> bytes);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }

  // The 4-byte form of an IPv4 address, also when it is held in its
  // IPv4-mapped IPv6 form (::ffff:a.b.c.d); empty for other addresses.
  IP To4() const;
  // The 16-byte form (IPv4 addresses become IPv4-mapped).
  IP To16() const;

  // The same address, an IPv4 address being equal to its IPv4-mapped form.
  bool Equal(const IP& other) const;
  // Byte-wise identity (4-byte 10.0.0.1 differs from ::ffff:10.0.0.1 here).
  bool operator==(const IP& other) const { return size_ == other.size_ && bytes_ == other.bytes_; }

  // Dotted decimal for IPv4 (also for the IPv4-mapped form), otherwise the
  // shortest IPv6 text (RFC 5952: lower case, the longest run of two or more
  // zero groups written "::", the first such run on a tie); "" for empty.
  std::string String() const;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t size_ = 0;
};

// IPv4 dotted decimal (4 bytes) or IPv6 text without zone (16 bytes, the
// IPv4-mapped form included); empty on anything else.
IP ParseIP(std::string_view text);

// An address block: the masked network address and the prefix length.
struct IPNet {
  IP ip;
  int prefix = 0;

  // Whether `addr` lies in the block; an IPv4 address matches only IPv4
  // blocks (its IPv4-mapped form counts as IPv4).
  bool Contains(const IP& addr) const;
  std::string String() const;
};

// "10.0.0.0/8", "2001:db8::/32"; nullopt when the address or the prefix
// length (0 up to the address's bit count) is invalid.
std::optional<IPNet> ParseCIDR(std::string_view text);

}  // namespace zq::xnet::inet
