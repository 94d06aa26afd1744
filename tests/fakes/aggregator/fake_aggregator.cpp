/*
 * Receives metrics over UDP and a unix stream socket, decodes them and stores them for tests to
 * inspect. A single thread runs Loop: it polls the descriptors, hands the bytes to the decoders,
 * and Record stores the results and tells the printer. Public calls change or copy the shared
 * state under mu_. Those that change the sockets then write to the eventfd, so that the poll
 * restarts with the new set. The generation counter tells Loop that descriptors were closed while
 * it was polling, and the rounds counter tells waiters that new input has been handled.
 */
#include "tests/fakes/aggregator/fake_aggregator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/text.h"

namespace zq::tests::fakes::aggregator {

namespace {

// Reads a big-endian number of up to 8 bytes: 01 02 gives 258. The cast keeps bytes above 127 from
// being sign-extended. There is no bounds check, so callers must first make sure that off + width
// lies inside b.
uint64_t Be(std::string_view b, size_t off, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = v << 8 | static_cast<uint8_t>(b[off + i]);
  return v;
}

// Takes the error number as an argument so that callers can save errno before a close that might
// change it.
std::string ErrnoText(int e) { return std::system_category().message(e); }

}  // namespace

std::string FormatMetric(const Metric& m) {
  return base::Sprintf("%d %d %s %s %s", m.Host, m.Timestamp, m.Name, base::FormatFloat(m.Value, 'f', -1),
                       std::string(1, static_cast<char>(m.Type)));
}

// A frame has a 16-byte header (length, count, host, timestamp), then per entry an 8-byte value, a
// type byte, a name length byte and the name. One entry with a 5-byte name makes 16 + 10 + 5 = 31
// bytes, which is also the length field's value, since it counts the header.
base::Result<size_t> DecodeFrame(std::string_view b, std::vector<Metric>& out) {
  if (b.size() < 2) return size_t{0};
  size_t len = Be(b, 0, 2);
  if (len < 16) return base::Errorf("frame length %d below the header size", len);
  // From here on all len bytes are present, so the checks below compare with len. Comparing with
  // b.size() would let an entry run into the next frame of a stream.
  if (b.size() < len) return size_t{0};
  size_t count = Be(b, 2, 2);
  uint64_t host = Be(b, 4, 8);
  uint32_t ts = static_cast<uint32_t>(Be(b, 12, 4));
  size_t off = 16;
  // Entries are collected apart and appended at the end, so a malformed frame adds nothing to out.
  std::vector<Metric> got;
  for (size_t i = 0; i < count; ++i) {
    if (off + 10 > len) return base::Errorf("frame of %d bytes ends inside entry %d of %d", len, i, count);
    Metric m;
    m.Host = host;
    m.Timestamp = ts;
    m.Value = std::bit_cast<double>(Be(b, off, 8));
    m.Type = static_cast<uint8_t>(b[off + 8]);
    size_t name_len = static_cast<uint8_t>(b[off + 9]);
    if (off + 10 + name_len > len) return base::Errorf("frame of %d bytes ends inside name %d", len, i);
    m.Name = std::string(b.substr(off + 10, name_len));
    m.Binary = true;
    got.push_back(std::move(m));
    off += 10 + name_len;
  }
  if (off != len) return base::Errorf("frame of %d bytes has %d bytes after its %d entries", len, len - off, count);
  out.insert(out.end(), got.begin(), got.end());
  return len;
}

// With four fields the first is the host and i shifts the rest by one. "7 a.b 250us t" gives host
// 7, name "a.b", type 't' and value 250 * 1000 = 250000. Fields are split at single blanks, so a
// doubled blank counts as an extra field. The metric is appended once every field has parsed.
base::Error DecodeTextLine(std::string_view line, std::vector<Metric>& out) {
  std::vector<std::string> f = base::Split(line, " ");
  if (f.size() != 3 && f.size() != 4) return base::Errorf("text line %q: want 3 or 4 fields", line);
  Metric m;
  size_t i = 0;
  if (f.size() == 4) {
    base::Result<uint64_t> host = base::ParseUint(f[0], 10);
    if (!host.ok()) return host.error().Wrap(base::Sprintf("text line %q", line));
    m.Host = *host;
    i = 1;
  }
  m.Name = f[i];
  if (f[i + 2].size() != 1) return base::Errorf("text line %q: type is not one letter", line);
  m.Type = static_cast<uint8_t>(f[i + 2][0]);
  std::string value = f[i + 1];
  bool micros = m.Type == 't';
  if (micros) {
    if (value.size() < 2 || value.substr(value.size() - 2) != "us") {
      return base::Errorf("text line %q: duration without \"us\"", line);
    }
    value.resize(value.size() - 2);
  }
  base::Result<double> v = base::ParseFloat(value);
  if (!v.ok()) return v.error().Wrap(base::Sprintf("text line %q", line));
  m.Value = micros ? *v * 1000 : *v;
  out.push_back(std::move(m));
  return {};
}

base::Error DecodeDatagram(std::string_view d, std::vector<Metric>& out) {
  // The datagram counts as binary when its first two bytes equal its own size. Text beginning with
  // "ab" would have to be 24930 bytes long to be mistaken for a frame. A truncated frame fails
  // this test and is reported as a bad text line.
  if (d.size() >= 16 && Be(d, 0, 2) == d.size()) {
    base::Result<size_t> n = DecodeFrame(d, out);
    return n.error();
  }
  // Without this the final newline would produce an empty last line, which DecodeTextLine rejects.
  if (!d.empty() && d.back() == '\n') d.remove_suffix(1);
  if (d.empty()) return {};
  for (const std::string& line : base::Split(d, "\n")) {
    // Stops at the first bad line. Metrics from the lines before it stay in out, and Loop records
    // them along with the error.
    if (base::Error err = DecodeTextLine(line, out)) return err;
  }
  return {};
}

FakeAggregator::FakeAggregator() {
  // Must exist before the thread starts, because Loop polls it from its first pass.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) base::Fail("fake aggregator: eventfd: " + ErrnoText(errno));
  thread_ = std::thread([this] { Loop(); });
}

FakeAggregator::~FakeAggregator() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  Wake();
  // Once the thread has ended, nothing polls the descriptors closed below. The eventfd goes last
  // because CloseUnix still writes to it through Wake.
  thread_.join();
  CloseUnix();
  if (udp_fd_ >= 0) ::close(udp_fd_);
  ::close(wake_fd_);
}

// Several wakes before the next poll add up in the eventfd's counter and are consumed by one read.
// The write result can be ignored: it fails on a full counter, which already makes the descriptor
// readable.
void FakeAggregator::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;
}

base::Error FakeAggregator::ListenUdp(const std::string& host_port) {
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return base::Errorf("fake aggregator: bad address %q", host_port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  base::Result<uint64_t> port = base::ParseUint(host_port.substr(colon + 1), 10, 16);
  if (!port.ok()) return port.error();
  sa.sin_port = htons(static_cast<uint16_t>(*port));
  if (::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    return base::Errorf("fake aggregator: not an IPv4 address: %q", host_port);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Error("fake aggregator: socket: " + ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("fake aggregator: bind %s: %s", host_port, ErrnoText(e));
  }
  // Reads back the bound address, so that a request for port 0 reports the port the kernel picked.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second call replaces the earlier socket. The new one is already bound at this point, so a
    // failed call leaves the old one working.
    if (udp_fd_ >= 0) {
      ::close(udp_fd_);
      ++generation_;
    }
    udp_fd_ = fd;
    udp_addr_ = base::Sprintf("%s:%d", ip, ntohs(sa.sin_port));
  }
  Wake();
  return {};
}

std::string FakeAggregator::UdpAddr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return udp_addr_;
}

base::Error FakeAggregator::ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which comes from the zeroed struct.
  if (path.size() >= sizeof sa.sun_path) return base::Errorf("fake aggregator: socket path too long: %s", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  // Drops the earlier listener and its connections before the new bind. If a later step fails, the
  // fake is left without a unix socket.
  CloseUnix();
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Error("fake aggregator: socket: " + ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("fake aggregator: listen %s: %s", path, ErrnoText(e));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    unix_fd_ = fd;
    unix_path_ = path;
  }
  Wake();
  return {};
}

void FakeAggregator::CloseUnix() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shut down before closing: the receiving thread's poll holds the
    // sockets open until it returns, and writers must see the end now.
    if (unix_fd_ >= 0) {
      ::shutdown(unix_fd_, SHUT_RDWR);
      ::close(unix_fd_);
      ::unlink(unix_path_.c_str());
      unix_fd_ = -1;
    }
    for (Conn& c : conns_) {
      ::shutdown(c.fd, SHUT_RDWR);
      ::close(c.fd);
    }
    conns_.clear();
    // Bumped even when nothing was open; Loop then merely polls once more.
    ++generation_;
  }
  Wake();
}

// The function runs with mu_ held, so it must not call the fake's accessors, which would block on
// the same lock.
void FakeAggregator::SetPrinter(std::function<void(const Metric&)> print) {
  std::lock_guard<std::mutex> lock(mu_);
  print_ = std::move(print);
}

std::vector<Metric> FakeAggregator::Metrics() const {
  std::lock_guard<std::mutex> lock(mu_);
  return metrics_;
}

std::vector<std::string> FakeAggregator::Datagrams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return datagrams_;
}

int FakeAggregator::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

std::vector<std::string> FakeAggregator::Errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}

// Leaves the count of accepted connections alone, so Connections covers the whole life of the
// fake.
void FakeAggregator::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  metrics_.clear();
  datagrams_.clear();
  errors_.clear();
}

bool FakeAggregator::WaitForMetrics(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return metrics_.size() >= n; });
}

bool FakeAggregator::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Noted before the predicate runs unlocked. A round that ends meanwhile changes rounds_, so
    // the wait below returns at once and the predicate is tried again instead of missing that
    // arrival.
    uint64_t seen = rounds_;
    // The predicate may call the fake's own accessors, which take the lock.
    lock.unlock();
    bool ok = pred();
    lock.lock();
    if (ok) return true;
    if (!cv_.wait_until(lock, deadline, [&] { return rounds_ != seen; })) return false;
  }
}

// Called with mu_ held.
void FakeAggregator::Record(std::vector<Metric>& got, bool stream) {
  for (Metric& m : got) {
    m.Stream = stream;
    if (print_) print_(m);
    metrics_.push_back(std::move(m));
  }
  // Emptied because the caller reuses the vector for the next datagram, whose metrics would
  // otherwise be stored together with the old ones.
  got.clear();
}

void FakeAggregator::Loop() {
  std::vector<pollfd> fds;
  // 65536 bytes hold the largest UDP datagram, so none is cut short.
  std::string buf(1 << 16, '\0');
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      // Taken under the same lock as the descriptor list, so a later mismatch means that the list
      // is stale.
      gen = generation_;
      fds.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      if (udp_fd_ >= 0) fds.push_back({udp_fd_, POLLIN, 0});
      if (unix_fd_ >= 0) fds.push_back({unix_fd_, POLLIN, 0});
      for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
    }
    // Waits without the lock, so other threads can use the fake meanwhile. Changes to the sockets
    // and the stop flag get through by way of the eventfd.
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) continue;
    if (fds[0].revents) {
      uint64_t v;
      ssize_t r = ::read(wake_fd_, &v, sizeof v);
      (void)r;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A descriptor closed meanwhile may have been reused: poll again.
    if (stop_ || gen != generation_) continue;
    std::vector<Metric> got;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == udp_fd_) {
        // The socket is non-blocking, so this drains it until recv fails. An empty datagram
        // returns 0, which is not an end here: it is kept in datagrams_ and decodes to nothing.
        for (;;) {
          ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
          if (r < 0) break;
          std::string_view d(buf.data(), static_cast<size_t>(r));
          datagrams_.emplace_back(d);
          if (base::Error err = DecodeDatagram(d, got)) errors_.push_back(err.text());
          Record(got, false);
        }
      } else if (fd == unix_fd_) {
        for (;;) {
          int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;
          conns_.push_back({c, {}});
          ++accepted_;
        }
      } else {
        for (size_t k = 0; k < conns_.size(); ++k) {
          Conn& c = conns_[k];
          if (c.fd != fd) continue;
          bool closed = false;
          for (;;) {
            ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
            // Zero means the peer has finished, while EAGAIN means no more data for now. Closing
            // waits until the frames already received are decoded below.
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) closed = true;
            if (r <= 0) break;
            c.pending.append(buf.data(), static_cast<size_t>(r));
          }
          std::string_view rest(c.pending);
          while (!rest.empty()) {
            base::Result<size_t> len = DecodeFrame(rest, got);
            if (!len.ok()) {
              // A stream cannot be resynchronised after a bad frame.
              errors_.push_back(len.error().text());
              closed = true;
              break;
            }
            // Only part of a frame is left; it stays in pending until more bytes arrive.
            if (*len == 0) break;
            rest.remove_prefix(*len);
          }
          // Removes what was decoded: with 40 bytes pending and one 31-byte frame read, rest holds
          // 9, so 31 are erased. The view points into pending and must not be used after this.
          c.pending.erase(0, c.pending.size() - rest.size());
          Record(got, true);
          if (closed) {
            ::close(c.fd);
            // The reference c is invalid from here on, and the break below leaves the search
            // before the shifted list is used again.
            conns_.erase(conns_.begin() + static_cast<ptrdiff_t>(k));
            ++generation_;
          }
          break;
        }
      }
    }
    // Counted after the metrics are stored and under the same lock, so a woken waiter sees the
    // whole round.
    ++rounds_;
    cv_.notify_all();
  }
}

}  // namespace zq::tests::fakes::aggregator
