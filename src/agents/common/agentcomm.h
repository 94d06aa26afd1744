// The query-capture link: one unix-domain stream connection between this
// agent and the sibling query-capture agent, kept up by a link loop that runs
// a set of workers over each connection and restarts or stops as they ask.
//
//   base::Chan<MetricAgentData> records(512);
//   AgentLink link = ConnectAgents(path, "connectToSniffer", /*active=*/false, starter,
//                                  {GetMetricAgentDataSenderFunc(records), sampleReader});
//   ...
//   link.exit_request().close();            // at shutdown
//   link.exit_completed().Ch.Wait();
//
// In passive mode the link listens on the socket path (the capture agent
// dials; a newer connection replaces the current one); in active mode it
// dials the path. Each worker runs on a task of its own for the life of one
// connection and returns a CommFuncExitcode: restart the connection, done for
// good, or stop the link.
//
// Threads: the link body (on the starter's task, or on a task the link owns),
// an exit watcher, and one task per worker per connection; all are joined by
// the link body before it returns. Every operation here is safe from any
// thread. The record stream on the connection is the gob format
// (platform/gob); records are in agentcomm_records.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/agentcomm_records.h"
#include "base/errors.h"
#include "base/sync.h"
#include "base/task.h"
#include "platform/gob/stream.h"

namespace zq::agents::common {

// What a worker asks for when it returns.
using CommFuncExitcode = uint8_t;
inline constexpr CommFuncExitcode kCommRestart = 0;  // close this connection; restart its workers on a new one
inline constexpr CommFuncExitcode kCommDone = 1;     // this worker is finished; the others carry on
inline constexpr CommFuncExitcode kCommStop = 2;     // (and above) close the connection and stop the link

// A one-shot signal that any task may fire any number of times; the first
// firing counts. `Name` labels it in diagnostics: "intPassive"/"intActive"
// (a link's internal stop), "restartPassive"/"restartActive" (the restart
// signal before the first connection), "restartPassive2"/"restartActive2"
// (the restart signal of each connection).
struct MulticloseChan {
  explicit MulticloseChan(std::string name) : Name(std::move(name)) {}
  MulticloseChan(const MulticloseChan&) = delete;
  MulticloseChan& operator=(const MulticloseChan&) = delete;

  void close() {
    if (exiting.fetch_add(1, std::memory_order_acq_rel) == 0) Ch.Fire();
  }
  bool isClosed() const { return exiting.load(std::memory_order_acquire) != 0; }

  base::Signal Ch;
  std::atomic<uint32_t> exiting{0};
  const std::string Name;
};

// One connection of the link. Close shuts the socket down, which wakes every
// read and write on it at once; the descriptor itself is released only when
// the last holder lets go, so no worker can touch a reused descriptor.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at least one byte and at most n; 0 at the end of the stream.
  base::Result<size_t> Read(char* buf, size_t n);
  base::Error Write(std::string_view data);
  void Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

// The record stream's view of a connection.
class ConnSource final : public platform::gob::ByteSource {
 public:
  explicit ConnSource(Conn& c) : c_(c) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return c_.Read(buf, n); }

 private:
  Conn& c_;
};
class ConnSink final : public platform::gob::ByteSink {
 public:
  explicit ConnSink(Conn& c) : c_(c) {}
  base::Error Write(std::string_view data) override { return c_.Write(data); }

 private:
  Conn& c_;
};

// A worker: called with the connection and the connection's restart signal;
// must return when the signal fires or the connection fails.
using CommFunc = std::function<CommFuncExitcode(Conn& conn, MulticloseChan& restart)>;

// Runs a task function on a task of its own (the framework's crash-restart
// starter). The starter owns that task.
using Starter = std::function<void(std::function<void()> task)>;

// The link reports its check-in states ("Started", "OK", "Error", "Exited")
// under its check-in name to the check-in table; a hook set here (by tests)
// receives them instead.
using CheckinHook = std::function<void(const std::string& name, const std::string& status)>;
void SetCheckinHook(CheckinHook hook);

// The two signals of a running link. Firing exit_request asks the link to
// stop; exit_completed fires once the link has let go of the socket and every
// worker has returned, also when the link stopped by itself. When the link
// runs on a task of its own (no starter), destroying this handle asks it to
// stop and joins that task.
class AgentLink {
 public:
  AgentLink() = default;
  AgentLink(AgentLink&&) = default;
  // Stops and joins the link held before, as the destructor does.
  AgentLink& operator=(AgentLink&& other);
  ~AgentLink() { Finish(); }

  MulticloseChan& exit_request() { return *exit_request_; }
  MulticloseChan& exit_completed() { return *exit_completed_; }

 private:
  void Finish();
  friend AgentLink ConnectAgents(std::string, std::string, bool, Starter, std::vector<CommFunc>);
  std::shared_ptr<MulticloseChan> exit_request_;
  std::shared_ptr<MulticloseChan> exit_completed_;
  std::unique_ptr<base::Task> own_task_;
};

// Keeps the link up on `socket_path`. With no workers, exit completed has
// fired already and nothing else happens. Otherwise the link body is handed
// to the starter, or, with none, runs on a task of the link's own. Returns at
// once. In passive mode a bad path, a run directory that cannot be made or a
// failed listen end the process with a fatal log line.
AgentLink ConnectAgents(std::string socket_path, std::string checkin_name, bool active, Starter starter,
                        std::vector<CommFunc> workers);

// The worker that writes the queue's records onto the connection, with a new
// record stream per connection. It returns kCommRestart when the restart
// signal fires or a write fails (the record is lost), kCommStop once the
// queue is closed. The queue must outlive the link.
CommFunc GetMetricAgentDataSenderFunc(base::Chan<MetricAgentData>& queue);

// The directory part of a path, cleaned: "." when there is none, "/" for the
// root.
std::string PathDir(std::string_view path);

}  // namespace zq::agents::common
