// The interface every connection maker of the agent implements: the timed
// TCP dialer, the SOCKS5 dialer and the per-host chooser.
//
//   base::Result<inet::ConnPtr> c = dialer->Dial("tcp", "db1:3306");
//
// Dialers are shared by every exchange once set up: `Dial` is safe from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/errors.h"
#include "xnet/inet/conn.h"

namespace zq::xnet::inet {

// What a dial may be bound by besides its own limit: a check, polled while
// the dial waits, that says the exchange was abandoned. Empty: never.
using Interrupt = std::function<bool()>;

class Dialer {
 public:
  virtual ~Dialer() = default;

  // A connection to `address` ("host:port", IPv6 hosts in brackets) over
  // `network` ("tcp", "tcp4", "tcp6").
  virtual base::Result<ConnPtr> Dial(std::string_view network, std::string_view address) {
    return DialInterruptible(network, address, Interrupt());
  }
  // The same, given up with an error of code kErrCanceled once `interrupt`
  // says so, handshakes with proxies included.
  virtual base::Result<ConnPtr> DialInterruptible(std::string_view network, std::string_view address,
                                                  const Interrupt& interrupt) = 0;
};

using DialerPtr = std::shared_ptr<Dialer>;

}  // namespace zq::xnet::inet
