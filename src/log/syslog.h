// A client of the local syslog daemon, as a log destination.
//
// Every line goes out as one message in the daemon's local form, with the
// fixed priority kern.info:
//
//   <6>Aug  5 14:03:09 zq-mysql-metrics_12345[4711]: [WARN] pid[4711] text\n
//
// The socket is tried as a datagram socket first, then as a stream, at each
// of the usual paths. A failed send is retried once over a new connection,
// then the line is dropped. Like every destination, it is called under the
// line writer's lock only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "log/log.h"

namespace zq::log {

// One message: priority, local time stamp ("Jan _2 15:04:05"), tag, pid,
// the line and a newline unless the line has one.
std::string SyslogFrame(std::string_view tag, int pid, base::WallTime t, std::string_view line);

class SyslogDestination final : public Destination {
 public:
  // Connects to the first socket of `paths` that accepts a datagram
  // connection, else the first that accepts a stream one. `clock` stamps the
  // messages (null: the default clock).
  static base::Result<std::unique_ptr<SyslogDestination>> Dial(std::string tag,
                                                               const std::vector<std::string>& paths,
                                                               base::Clock* clock = nullptr);
  ~SyslogDestination() override;
  SyslogDestination(const SyslogDestination&) = delete;
  SyslogDestination& operator=(const SyslogDestination&) = delete;

  void WriteLine(std::string_view line) override;

 private:
  SyslogDestination(std::string tag, std::vector<std::string> paths, base::Clock* clock)
      : tag_(std::move(tag)), paths_(std::move(paths)), clock_(clock) {}
  base::Error connect();
  bool send(std::string_view frame);

  const std::string tag_;
  const std::vector<std::string> paths_;
  base::Clock* const clock_;
  int fd_ = -1;
  int type_ = 0;  // SOCK_DGRAM or SOCK_STREAM of the open socket
};

}  // namespace zq::log
