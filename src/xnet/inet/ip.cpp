#include "xnet/inet/ip.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.h"

namespace zq::xnet::inet {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(std::span<const uint8_t> b) { return b.size() == 16 && std::memcmp(b.data(), kMappedPrefix, 12) == 0; }

}  // namespace

IP IP::FromBytes(std::span<const uint8_t> bytes) {
  IP ip;
  if (bytes.size() != 4 && bytes.size() != 16) return ip;
  std::memcpy(ip.bytes_.data(), bytes.data(), bytes.size());
  ip.size_ = static_cast<uint8_t>(bytes.size());
  return ip;
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t v[4] = {a, b, c, d};
  return FromBytes(v);
}

IP IP::To4() const {
  if (size_ == 4) return *this;
  if (IsMapped(bytes())) return FromBytes(bytes().subspan(12));
  return IP();
}

IP IP::To16() const {
  if (size_ != 4) return *this;
  uint8_t v[16];
  std::memcpy(v, kMappedPrefix, 12);
  std::memcpy(v + 12, bytes_.data(), 4);
  return FromBytes(v);
}

bool IP::Equal(const IP& other) const {
  if (empty() || other.empty()) return empty() && other.empty();
  return To16() == other.To16();
}

std::string IP::String() const {
  if (empty()) return "";
  IP v4 = To4();
  if (!v4.empty()) {
    return base::Sprintf("%d.%d.%d.%d", v4.bytes_[0], v4.bytes_[1], v4.bytes_[2], v4.bytes_[3]);
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; i++) groups[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // The longest run of at least two zero groups; the first one wins a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += base::Sprintf("%x", groups[i]);
  }
  return out;
}

IP ParseIP(std::string_view text) {
  // The C parser wants a terminated text, and no interior NUL may sneak by.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return IP();
  std::string s(text);
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    // inet_pton refuses leading zeros and anything but four decimal parts.
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return IP::FromBytes(std::span<const uint8_t>(buf, 4));
    return IP();
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return IP::FromBytes(std::span<const uint8_t>(buf, 16));
  return IP();
}

bool IPNet::Contains(const IP& addr) const {
  if (ip.empty() || addr.empty()) return false;
  IP a = addr.To4();
  if (a.empty()) a = addr;
  if (a.size() != ip.size()) return false;
  auto x = a.bytes();
  auto n = ip.bytes();
  int bits = prefix;
  for (size_t i = 0; i < n.size() && bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((x[i] & mask) != (n[i] & mask)) return false;
  }
  return true;
}

std::string IPNet::String() const { return ip.String() + "/" + std::to_string(prefix); }

std::optional<IPNet> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  IP ip = ParseIP(text.substr(0, slash));
  if (ip.empty()) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3) return std::nullopt;
  int prefix = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  int max_bits = static_cast<int>(ip.size()) * 8;
  if (prefix > max_bits) return std::nullopt;
  // Keep the block's own address family: an IPv4 block holds 4 bytes.
  uint8_t masked[16];
  auto b = ip.bytes();
  int bits = prefix;
  for (size_t i = 0; i < b.size(); i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
    masked[i] = b[i] & mask;
  }
  return IPNet{IP::FromBytes(std::span<const uint8_t>(masked, b.size())), prefix};
}

}  // namespace zq::xnet::inet
