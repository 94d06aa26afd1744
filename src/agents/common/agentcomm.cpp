/*
 * Keeps a unix-socket link between two agents alive and runs a set of worker functions over each
 * connection. ConnectAgents builds a LinkRun whose body accepts connections (passive) or dials
 * them (active), starts one thread per unfinished worker, and waits for them before the next
 * round. A worker's exit code decides whether the link reconnects, goes on without that worker, or
 * stops. Three signals steer this: an exit request from the owner, a stop for the whole run, and a
 * restart for a single connection. A watcher thread turns the first two into closed sockets, which
 * unblocks whatever is still waiting.
 */
#include "agents/common/agentcomm.h"

#include "agents/checkin/checkin.h"
#include "agents/common/paths.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/text.h"
#include "log/log.h"
#include "platform/gob/encoder.h"

namespace zq::agents::common {

using namespace std::chrono_literals;

namespace {

// Slept on the stop signal, so a stop cuts it short. 240 failures at 250 ms each take 60 s, which
// gives the warning rate below.
constexpr auto kRetryDelay = 250ms;
constexpr uint32_t kWarnEvery = 240;  // failed accepts or dials: one warning a minute

// Reads errno, so it must be called before any other system call, such as a clean-up close, can
// overwrite it.
base::Error SysError(std::string_view what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno), errno);
}

std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}
// Read or replace the hook only with HookMutex held.
CheckinHook& Hook() {
  static CheckinHook hook;
  return hook;
}

// An empty name turns reporting off. The hook is copied and called without the lock, so it may
// take its time or even set another hook.
void Checkin(const std::string& name, const char* status) {
  if (name.empty()) return;
  CheckinHook hook;
  {
    std::lock_guard<std::mutex> l(HookMutex());
    hook = Hook();
  }
  if (hook) {
    hook(name, status);
  } else {
    checkin::Update(name, status, "");
  }
}

// Creates missing parents first, by recursion. For /run/a/b with only /run present, the call for
// /run returns at once, then /run/a and /run/a/b are made. It ends at a directory that exists or
// is its own parent.
base::Error MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded and set no error, so errno is filled by hand for SysError.
    errno = ENOTDIR;
    return SysError("mkdir " + dir);
  }
  std::string parent = PathDir(dir);
  if (parent != dir) {
    if (auto err = MkdirAll(parent)) return err;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir " + dir);
  // The mode is the directory's, whatever the process umask.
  ::chmod(dir.c_str(), 0755);
  return {};
}

// A listening unix socket whose Accept can be ended from another task.
class Listener {
 public:
  // Takes ownership of both descriptors; the destructor closes them.
  Listener(int fd, int wake, std::string path) : fd_(fd), wake_(wake), path_(std::move(path)) {}
  ~Listener() {
    Close();
    ::close(fd_);
    ::close(wake_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits on the socket and the wake descriptor together, since setting a flag alone would not end
  // a blocked poll. It returns an error once the listener is closed.
  base::Result<std::shared_ptr<Conn>> Accept() {
    for (;;) {
      if (closed_.load()) return base::Error("accept: use of closed listener");
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return SysError("accept");
      }
      if (closed_.load() || p[1].revents) return base::Error("accept: use of closed listener");
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return std::make_shared<Conn>(c);
      // A client that gave up before being accepted says nothing about the listener, so the wait
      // goes on.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return SysError("accept");
    }
  }

  // Ends a pending Accept and removes the socket file, as the listener that
  // made it is gone.
  void Close() {
    // The exit watcher and the destructor both call this; the exchange lets just the first caller
    // act. The flag is set before the wake, so an Accept that wakes up sees it.
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    // The counter is never read back, so the descriptor stays readable and later polls return at
    // once too.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    ::unlink(path_.c_str());
  }

 private:
  const int fd_;
  const int wake_;
  const std::string path_;
  std::atomic<bool> closed_{false};
};

bool FillAddress(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // Leaves one byte for the terminating zero that memset supplied: with Linux's 108-byte field,
  // 107 characters fit and 108 are refused.
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return base::Error("listen unix " + path + ": path too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("listen unix " + path);
  // The socket file takes its mode from the socket, less the umask: it is
  // never reachable by others, not even between bind and chmod, and the
  // process umask stays untouched.
  ::fchmod(fd, 0700);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // The error is built before the close, which could change errno.
    base::Error err = SysError("listen unix " + path);
    ::close(fd);
    return err;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    base::Error err = SysError("eventfd");
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  return std::make_unique<Listener>(fd, wake, path);
}

base::Result<std::shared_ptr<Conn>> Dial(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return base::Error("dial unix " + path + ": path too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("dial unix " + path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    base::Error err = SysError("dial unix " + path);
    ::close(fd);
    return err;
  }
  return std::make_shared<Conn>(fd);
}

// Held by shared pointer: the run may drop a finished worker from its list while a thread still
// refers to it.
struct Worker {
  CommFunc fn;
  bool done = false;  // under the run's lock
};

// The state of one run of the link body.
class LinkRun {
 public:
  LinkRun(std::string path, std::string checkin, bool active, std::vector<std::shared_ptr<Worker>> workers,
          std::shared_ptr<MulticloseChan> exit_request, std::shared_ptr<MulticloseChan> exit_completed)
      : path_(std::move(path)),
        checkin_(std::move(checkin)),
        active_(active),
        workers_(std::move(workers)),
        exit_request_(std::move(exit_request)),
        exit_completed_(std::move(exit_completed)),
        stop_(std::make_shared<MulticloseChan>(active_ ? "intActive" : "intPassive")) {}

  // The order of the ending matters. Closing stop_ releases the watcher on every path; the watcher
  // returns when nothing is running, so the threads can be joined; the listener goes last because
  // the watcher uses it.
  void Body() {
    Checkin(checkin_, "Started");
    if (active_) {
      ActiveLoop();
    } else {
      PassiveLoop();
    }
    stop_->close();
    watcher_.Join();
    JoinWorkers();
    listener_.reset();
    Checkin(checkin_, "Exited");
  }

 private:
  // The newest connection wins: while the current workers run, the loop already waits for a
  // successor, and its arrival ends them. That lets a restarted peer take over even if the old
  // socket has not failed yet.
  void PassiveLoop() {
    std::string dir = PathDir(path_);
    // A bare file name yields "." and a file directly under the root yields "/"; both are refused.
    if (dir == "." || dir.back() == '/') log::Fatalln("invalid socket path", path_);
    // A socket file left from an earlier run would make bind fail. If the unlink succeeds the
    // directory evidently exists, so it is created only on failure.
    if (::unlink(path_.c_str()) != 0) {
      if (auto err = MkdirAll(dir)) log::Fatalln("error creating run dir:", err);
    }
    auto listener = Listen(path_);
    if (!listener.ok()) log::Fatalln(listener.error());
    ::chmod(path_.c_str(), 0700);
    listener_ = std::move(*listener);
    // A placeholder without workers, set before the watcher starts, so that restart_ is never null
    // when the watcher closes it.
    restart_ = std::make_shared<MulticloseChan>("restartPassive");
    watcher_ = base::Spawn("agentcommExit", [this] { ExitWatcher(); });

    uint64_t failures = 0;
    while (!stop_->isClosed()) {
      {
        std::lock_guard<std::mutex> l(mu_);
        // The workers go on using this connection while the accept is pending; previous_ keeps it
        // reachable for whoever has to close it.
        previous_ = std::move(current_);
        current_.reset();
        running_.Add(1);  // the accept: the exit watcher waits for it too
      }
      // Called without the lock, because it can block for as long as no peer comes and the workers
      // and the watcher need the lock meanwhile.
      auto accepted = listener_->Accept();
      {
        std::lock_guard<std::mutex> l(mu_);
        running_.Done();
        if (accepted.ok()) {
          // The watcher may have closed the known connections already, so one that arrives after
          // the stop has to be closed here.
          if (stop_->isClosed()) {
            (*accepted)->Close();
          } else {
            current_ = *accepted;
          }
        }
        // A replaced connection's workers are told by its restart signal,
        // not only by the failing socket: a worker that only writes would
        // otherwise notice it with the loss of its next record.
        if (previous_) {
          previous_->Close();
          restart_->close();
        }
      }
      // The old workers must be gone before new ones start, so that the same function never runs
      // on two connections at once.
      running_.Wait();
      JoinWorkers();
      DropFinished();
      if (stop_->isClosed()) break;
      if (!accepted.ok()) {
        Checkin(checkin_, "Error");
        if (++failures % kWarnEvery == 0) log::Warnln("error accepting connection:", accepted.error());
        stop_->Ch.WaitFor(kRetryDelay);
        continue;
      }
      Checkin(checkin_, "OK");
      std::lock_guard<std::mutex> l(mu_);
      // Checked again under the lock: a stop may have come since the check above.
      if (current_ && !stop_->isClosed()) StartWorkersLocked("restartPassive2");
    }
  }

  // Each round waits for all workers of the last connection, drops it and dials again. The first
  // round has nothing to wait for and dials at once.
  void ActiveLoop() {
    restart_ = std::make_shared<MulticloseChan>("restartActive");
    watcher_ = base::Spawn("agentcommExit", [this] { ExitWatcher(); });
    uint32_t failures = 0;
    for (;;) {
      running_.Wait();
      JoinWorkers();
      DropFinished();
      std::optional<base::Error> dial_error;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (current_) current_->Close();
        current_.reset();
        restart_->close();
        // The stop check, the dial and the assignment share one lock hold: either the stop is seen
        // here, or the watcher finds the new connection and closes it.
        if (!stop_->isClosed()) {
          auto c = Dial(path_);
          if (c.ok()) {
            current_ = *c;
          } else {
            dial_error = c.error();
          }
        }
      }
      if (stop_->isClosed()) break;
      if (dial_error) {
        Checkin(checkin_, "Error");
        if (++failures % kWarnEvery == 0) log::Warnln("error dialing connection:", *dial_error);
        stop_->Ch.WaitFor(kRetryDelay);
        continue;
      }
      Checkin(checkin_, "OK");
      std::lock_guard<std::mutex> l(mu_);
      if (current_ && !stop_->isClosed()) StartWorkersLocked("restartActive2");
    }
  }

  // The caller holds mu_. Each connection gets a fresh restart signal, because a closed one would
  // end the new workers immediately.
  void StartWorkersLocked(const char* restart_name) {
    restart_ = std::make_shared<MulticloseChan>(restart_name);
    for (const auto& w : workers_) {
      if (w->done) continue;
      // Counted before the thread exists, so that a Wait cannot see zero while a worker is still
      // starting.
      running_.Add(1);
      // The connection and its signal are captured by value, so a late worker closes its own pair
      // and not those of a successor.
      tasks_.push_back(base::Spawn("agentcommWorker", [this, w, conn = current_, restart = restart_] {
        RunWorker(*w, conn, restart);
      }));
    }
  }

  // The worker wrapper: applies the worker's exit code under the lock.
  void RunWorker(Worker& w, const std::shared_ptr<Conn>& conn, const std::shared_ptr<MulticloseChan>& restart) {
    // Runs without the lock, as a worker may last as long as its connection. Its result is applied
    // under the lock afterwards.
    CommFuncExitcode code = w.fn(*conn, *restart);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (code == kCommRestart) {
        // Shutting the socket and closing the signal ends the sibling workers too: one may be
        // blocked in a read, another waiting on a queue.
        conn->Close();
        restart->close();
      } else if (code == kCommDone) {
        // The connection stays open for the other workers, and this one is not started again on
        // later connections.
        w.done = true;
        // The accept loop may be waiting for a connection nobody needs.
        if (!active_ && UnfinishedLocked() == 0) stop_->close();
      } else {
        conn->Close();
        restart->close();
        stop_->close();
      }
    }
    // Comes last: once the count is zero, the loop may start the next round and the watcher may
    // report completion.
    running_.Done();
  }

  size_t UnfinishedLocked() const {
    size_t n = 0;
    for (const auto& w : workers_) n += w->done ? 0 : 1;
    return n;
  }

  // Called while no worker runs. An empty list means that nothing is left to do and stops the run.
  void DropFinished() {
    std::lock_guard<std::mutex> l(mu_);
    std::erase_if(workers_, [](const std::shared_ptr<Worker>& w) { return w->done; });
    if (workers_.empty()) stop_->close();
  }

  // Every worker task has returned (running_ is 0): reap the threads.
  void JoinWorkers() {
    // Swapped out under the lock and joined without it, so that no lock is held while waiting for
    // a thread.
    std::vector<base::Task> tasks;
    {
      std::lock_guard<std::mutex> l(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.Join();
  }

  // Sleeps until an exit is requested or the run stops by itself, then closes everything a loop or
  // worker may be blocked on.
  void ExitWatcher() {
    base::Select sel;
    int request = sel.AddSignal(exit_request_->Ch);
    sel.AddSignal(stop_->Ch);
    if (sel.Wait() == request) stop_->close();
    {
      // stop_ is closed before this lock is taken, and both loops check it under the lock before
      // starting workers, so none start after this block.
      std::lock_guard<std::mutex> l(mu_);
      if (listener_) listener_->Close();
      if (current_) current_->Close();
      if (previous_) previous_->Close();
      restart_->close();
    }
    running_.Wait();
    // Signals that the pending accept and the workers have ended; the body may still be joining
    // threads and reporting its exit.
    exit_completed_->close();
  }

  const std::string path_;
  const std::string checkin_;
  const bool active_;
  // Guards the connection pointers, restart_, tasks_, and workers_ with their done flags.
  std::mutex mu_;
  std::vector<std::shared_ptr<Worker>> workers_;  // not yet finished
  std::shared_ptr<Conn> current_;
  std::shared_ptr<Conn> previous_;
  std::shared_ptr<MulticloseChan> restart_;
  std::vector<base::Task> tasks_;
  base::WaitGroup running_;  // running workers, and a pending accept
  std::unique_ptr<Listener> listener_;
  base::Task watcher_;
  const std::shared_ptr<MulticloseChan> exit_request_;
  const std::shared_ptr<MulticloseChan> exit_completed_;
  // Ends the whole run, unlike restart_, which ends one connection. Several paths close it, so
  // repeated closing must be allowed.
  const std::shared_ptr<MulticloseChan> stop_;
};

}  // namespace

// ---- Conn --------------------------------------------------------------------------------

Conn::~Conn() { ::close(fd_); }

// A result of 0 for a non-zero n means that the stream has ended, by the peer or by Close.
base::Result<size_t> Conn::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::recv(fd_, buf, n, 0);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno == EINTR) continue;
    return SysError("read");
  }
}

base::Error Conn::Write(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an error; otherwise SIGPIPE could end the process.
    ssize_t k = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return SysError("write");
    }
    data.remove_prefix(static_cast<size_t>(k));
  }
  return {};
}

void Conn::Close() {
  // Only shuts the socket down, which wakes blocked reads and writes. The descriptor stays open
  // until the destructor, so its number cannot be reused under a thread still using it.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

// ---- The link ------------------------------------------------------------------------------

void SetCheckinHook(CheckinHook hook) {
  std::lock_guard<std::mutex> l(HookMutex());
  Hook() = std::move(hook);
}

std::string PathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" and not an empty string.
  return CleanPath(path.substr(0, slash + 1));
}

// Acts only on a thread the link started itself and blocks until the body has returned. With a
// starter, or after a move, it does nothing.
void AgentLink::Finish() {
  if (own_task_) {
    exit_request_->close();
    own_task_->Join();
    own_task_.reset();
  }
}

AgentLink& AgentLink::operator=(AgentLink&& other) {
  if (this != &other) {
    // The old run must end first: its exit request is about to be replaced, and without it the
    // thread could not be told to stop.
    Finish();
    exit_request_ = std::move(other.exit_request_);
    exit_completed_ = std::move(other.exit_completed_);
    own_task_ = std::move(other.own_task_);
  }
  return *this;
}

AgentLink ConnectAgents(std::string socket_path, std::string checkin_name, bool active, Starter starter,
                        std::vector<CommFunc> workers) {
  AgentLink link;
  link.exit_request_ = std::make_shared<MulticloseChan>("exitRequest");
  link.exit_completed_ = std::make_shared<MulticloseChan>("exitCompleted");
  if (workers.empty()) {
    // No run will ever signal completion, so it is done here; a caller waiting for it would
    // otherwise hang.
    link.exit_completed_->close();
    return link;
  }
  std::vector<std::shared_ptr<Worker>> list;
  for (auto& w : workers) list.push_back(std::make_shared<Worker>(Worker{std::move(w)}));
  // Holds copies and shared pointers, no references to the arguments, so a starter may run it
  // after this function has returned.
  auto body = [=, list = std::move(list), req = link.exit_request_, done = link.exit_completed_]() {
    LinkRun run(socket_path, checkin_name, active, list, req, done);
    run.Body();
  };
  if (starter) {
    starter(body);
  } else {
    link.own_task_ = std::make_unique<base::Task>(base::Spawn("agentcomm", body));
  }
  return link;
}

// The queue is held by reference and must outlive the link. The function can be called once per
// connection, because its working state is created anew inside.
CommFunc GetMetricAgentDataSenderFunc(base::Chan<MetricAgentData>& queue) {
  return [&queue](Conn& conn, MulticloseChan& restart) -> CommFuncExitcode {
    ConnSink sink(conn);
    // A gob stream describes its types before the first value, and a new peer has not seen them,
    // so each connection needs its own encoder.
    platform::gob::Encoder enc(sink);
    base::Select sel;
    std::optional<MetricAgentData> rec;
    const int kRecord = sel.AddReceive(queue, &rec);
    sel.AddSignal(restart.Ch);
    for (;;) {
      // The signal also fires when a sibling worker fails or a newer connection arrives, which
      // frees this worker while the queue is idle.
      if (sel.Wait() != kRecord) return kCommRestart;
      if (!rec) return kCommStop;  // the queue is closed
      if (auto err = enc.Encode(*rec)) {
        log::Warnln("error encoding attr:", err);
        return kCommRestart;
      }
    }
  };
}

}  // namespace zq::agents::common
