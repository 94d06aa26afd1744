#include <array>
#include <vector>

#include "base/text.h"
#include "xnet/inet/hostport.h"
#include "xnet/proxy/proxy.h"

namespace zq::xnet::proxy {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0;
constexpr uint8_t kUserPass = 2;
constexpr uint8_t kNoAcceptable = 0xff;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kIPv4 = 1;
constexpr uint8_t kDomain = 3;
constexpr uint8_t kIPv6 = 4;

// The message and the cause's text; the cause's code (a timeout, a
// cancellation) stays readable.
base::Error Wrap(const std::string& message, const base::Error& cause) {
  return base::Error(message + cause.text(), cause.code());
}

}  // namespace

std::string_view ReplyText(uint8_t code) {
  static constexpr std::string_view kTexts[] = {
      "",
      "general failure",
      "connection forbidden",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  if (code < std::size(kTexts)) return kTexts[code];
  return "unknown error";
}

base::Result<inet::ConnPtr> socks5::DialInterruptible(std::string_view network, std::string_view address,
                                                      const inet::Interrupt& interrupt) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Error("proxy: no support for SOCKS5 proxy connections of type " + std::string(network));
  }
  auto c = forward_->DialInterruptible(network_, addr_, interrupt);
  if (!c.ok()) return c.error();
  inet::ConnPtr conn = std::move(*c);
  // The proxy may stall anywhere in the handshake; the exchange's own end
  // (its deadline or its cancellation) ends the wait.
  if (interrupt) conn->SetInterrupt(interrupt);
  if (base::Error err = Handshake(*conn, address)) {
    conn->Close();
    return err;
  }
  if (interrupt) conn->SetInterrupt(nullptr);
  return conn;
}

base::Error socks5::Handshake(inet::Conn& c, std::string_view address) {
  const std::string& A = addr_;
  auto hp = inet::SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  const std::string& host = hp->host;
  const std::string& port_text = hp->port;
  // A decimal number first, then its range: the two have their own texts.
  base::Result<int64_t> port = base::ParseInt(port_text, 10, 64);
  if (!port.ok() && port.error().code() != base::kErrRange) {
    return base::Error("proxy: failed to parse port number: " + port_text);
  }
  if (!port.ok() || *port < 1 || *port > 0xffff) return base::Error("proxy: port number out of range: " + port_text);

  std::vector<uint8_t> buf;
  buf.reserve(6 + host.size() + 16);
  buf.push_back(kVersion);
  if (!user_.empty() && user_.size() <= 255 && password_.size() <= 255) {
    buf.insert(buf.end(), {2, kNoAuth, kUserPass});
  } else {
    buf.insert(buf.end(), {1, kNoAuth});
  }
  if (auto err = inet::WriteAll(c, buf)) {
    return Wrap("proxy: failed to write greeting to SOCKS5 proxy at " + A + ": ", err);
  }
  std::array<uint8_t, 2> two{};
  if (auto err = inet::ReadFull(c, two)) {
    return Wrap("proxy: failed to read greeting from SOCKS5 proxy at " + A + ": ", err);
  }
  if (two[0] != kVersion) {
    return base::Error("proxy: SOCKS5 proxy at " + A + " has unexpected version " + std::to_string(two[0]));
  }
  if (two[1] == kNoAcceptable) return base::Error("proxy: SOCKS5 proxy at " + A + " requires authentication");

  if (two[1] == kUserPass) {
    buf.clear();
    buf.push_back(1);  // version of the username/password sub-negotiation
    buf.push_back(static_cast<uint8_t>(user_.size()));
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    if (auto err = inet::WriteAll(c, buf)) {
      return Wrap("proxy: failed to write authentication request to SOCKS5 proxy at " + A + ": ", err);
    }
    if (auto err = inet::ReadFull(c, two)) {
      return Wrap("proxy: failed to read authentication reply from SOCKS5 proxy at " + A + ": ", err);
    }
    if (two[1] != 0) return base::Error("proxy: SOCKS5 proxy at " + A + " rejected username/password");
  }

  buf.clear();
  buf.insert(buf.end(), {kVersion, kConnect, 0});
  if (inet::IP ip = inet::ParseIP(host); !ip.empty()) {
    if (inet::IP v4 = ip.To4(); !v4.empty()) {
      buf.push_back(kIPv4);
      buf.insert(buf.end(), v4.bytes().begin(), v4.bytes().end());
    } else {
      buf.push_back(kIPv6);
      buf.insert(buf.end(), ip.bytes().begin(), ip.bytes().end());
    }
  } else {
    if (host.size() > 255) return base::Error("proxy: destination hostname too long: " + host);
    buf.push_back(kDomain);
    buf.push_back(static_cast<uint8_t>(host.size()));
    buf.insert(buf.end(), host.begin(), host.end());
  }
  buf.push_back(static_cast<uint8_t>(*port >> 8));
  buf.push_back(static_cast<uint8_t>(*port & 0xff));
  if (auto err = inet::WriteAll(c, buf)) {
    return Wrap("proxy: failed to write connect request to SOCKS5 proxy at " + A + ": ", err);
  }

  std::array<uint8_t, 4> head{};
  if (auto err = inet::ReadFull(c, head)) {
    return Wrap("proxy: failed to read connect reply from SOCKS5 proxy at " + A + ": ", err);
  }
  if (std::string_view t = ReplyText(head[1]); !t.empty()) {
    return base::Error("proxy: SOCKS5 proxy at " + A + " failed to connect: " + std::string(t));
  }
  size_t bytes = 0;
  switch (head[3]) {
    case kIPv4:
      bytes = 4;
      break;
    case kIPv6:
      bytes = 16;
      break;
    case kDomain: {
      std::array<uint8_t, 1> len{};
      if (auto err = inet::ReadFull(c, len)) {
        return Wrap("proxy: failed to read domain length from SOCKS5 proxy at " + A + ": ", err);
      }
      bytes = len[0];
      break;
    }
    default:
      return base::Error("proxy: got unknown address type " + std::to_string(head[3]) + " from SOCKS5 proxy at " + A);
  }
  std::vector<uint8_t> bound(bytes);
  if (auto err = inet::ReadFull(c, bound)) {
    return Wrap("proxy: failed to read address from SOCKS5 proxy at " + A + ": ", err);
  }
  if (auto err = inet::ReadFull(c, two)) {
    return Wrap("proxy: failed to read port from SOCKS5 proxy at " + A + ": ", err);
  }
  return base::Error();
}

}  // namespace zq::xnet::proxy
