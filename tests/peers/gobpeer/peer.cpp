/*
 * Starts the peer program with its three standard streams on pipes, feeds it, collects what it
 * prints and reports its exit status. A Process is driven step by step: write, read lines, then
 * Wait, which closes the input and gathers standard error. Run does a whole exchange at once by
 * taking the descriptors over and serving them from one poll loop. A descriptor of -1 means
 * closed, which keeps the destructor from closing the same number again.
 */
#include "tests/peers/gobpeer/peer.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zq::tests::peers::gobpeer {

const char* Path() { return ZQ_GOB_PEER; }

namespace {

// Close-on-exec keeps the parent's pipe ends out of the peer, while the copies made by dup2 lack
// the flag and survive. If the peer inherited the write end of its own input, it would never see
// end of file.
void Pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Process::Process(const std::vector<std::string>& args) {
  // A peer that exits early must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  Pipe(in);
  Pipe(out);
  Pipe(err);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(Path()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed in the parent by now; an open out[1] here would keep reads of out_
  // from ever reaching the end.
  in_ = in[1];
  out_ = out[0];
  errfd_ = err[0];
}

Process::~Process() {
  // -1 means not yet reaped. Once Wait has reaped the child, its number may belong to another
  // process and must not be signalled.
  if (pid_ > 0 && status_ == -1) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, errfd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Process::WriteStdin(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(in_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void Process::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::string Process::ReadLine(std::chrono::milliseconds timeout) {
  int64_t deadline = NowMs() + timeout.count();
  for (;;) {
    size_t nl = outbuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outbuf_.substr(0, nl);
      outbuf_.erase(0, nl + 1);
      return line;
    }
    // The time left is worked out again each round, so several short reads share one deadline. On
    // a timeout a partial line stays in outbuf_ for the next call.
    int64_t left = deadline - NowMs();
    if (left <= 0 || out_ < 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return "";
    }
    outbuf_.append(buf, static_cast<size_t>(n));
  }
}

void Process::DrainStderr(int timeout_ms) {
  while (errfd_ >= 0) {
    pollfd p{errfd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(errfd_, buf, sizeof buf);
    if (n <= 0) {
      ::close(errfd_);
      errfd_ = -1;
      return;
    }
    err_.append(buf, static_cast<size_t>(n));
  }
}

int Process::Wait(std::chrono::milliseconds timeout) {
  if (status_ != -1 || pid_ <= 0) return status_;
  CloseStdin();
  int64_t deadline = NowMs() + timeout.count();
  int st = 0;
  for (;;) {
    // Reading standard error here frees a peer blocked on a full pipe, and the 10 ms wait paces
    // the loop while that pipe is open.
    DrainStderr(10);
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (NowMs() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
  }
  DrainStderr(0);
  // -2 marks a child ended by a signal. This call returns -1 for it, but status_ itself must
  // differ from -1 or the destructor would take the child for still running.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
  return status_ < 0 ? -1 : status_;
}

Outcome Run(const std::vector<std::string>& args, const std::string& input) {
  Process p(args);
  Outcome o;
  // Feed the input and collect the output together, so neither side blocks.
  size_t off = 0;
  int in = -1;
  std::swap(in, p.in_);
  int fds[3] = {in, p.out_, p.errfd_};
  std::string* sinks[3] = {nullptr, &o.out, &o.err};
  if (input.empty() && fds[0] >= 0) {
    ::close(fds[0]);
    fds[0] = -1;
  }
  while (fds[0] >= 0 || fds[1] >= 0 || fds[2] >= 0) {
    pollfd ps[3];
    int n = 0;
    int which[3];
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0) continue;
      ps[n] = {fds[i], static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
      which[n++] = i;
    }
    if (::poll(ps, n, 60000) <= 0) break;
    for (int k = 0; k < n; ++k) {
      int i = which[k];
      if (!ps[k].revents) continue;
      if (i == 0) {
        ssize_t w = ::write(fds[0], input.data() + off, input.size() - off);
        if (w > 0) off += static_cast<size_t>(w);
        // A failed write means the peer stopped reading; the rest of the input is dropped and its
        // output is still collected.
        if (w < 0 || off == input.size()) {
          ::close(fds[0]);
          fds[0] = -1;
        }
      } else {
        char buf[4096];
        ssize_t r = ::read(fds[i], buf, sizeof buf);
        if (r <= 0) {
          ::close(fds[i]);
          fds[i] = -1;
        } else {
          sinks[i]->append(buf, static_cast<size_t>(r));
        }
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  // These numbers were closed above through fds, so p has to forget them before Wait and the
  // destructor use them.
  p.out_ = -1;
  p.errfd_ = -1;
  o.status = p.Wait(std::chrono::seconds(60));
  o.err += p.err_;
  return o;
}

}  // namespace zq::tests::peers::gobpeer
