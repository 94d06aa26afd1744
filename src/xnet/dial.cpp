/*
 * Opens TCP connections and, when a read/write limit is given, puts them behind toConn. Dial and
 * timeoutCapableDialer both go through DialWith, which dials and then hands the connection to
 * Wrap. Wrap numbers and counts it, and toConn refreshes the deadlines from the uptime counter as
 * data flows. The atomic `closed_` flag ties the wrapper to the process-wide open count: whoever
 * sets it first takes the connection off the count, be it a timeout, Close or the destructor.
 */
#include "xnet/dial.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>

#include "base/text.h"
#include "core/uptime/uptime.h"
#include "log/log.h"
#include "xnet/inet/tcp.h"

namespace zq::xnet {
namespace {

std::atomic<uint32_t> g_connection_number{0};
std::atomic<uint32_t> g_open{0};
std::atomic<uint32_t (*)()> g_uptime{&core::uptime::Seconds};

uint32_t Uptime() { return g_uptime.load(std::memory_order_relaxed)(); }

// The dial's local time: digits without separators, then the hundredths of
// the second (truncated) without trailing zeros: 20240101120000.5.
std::string DialTime(base::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -0.5 s
  // gives 0 and -500000000, corrected here to second -1 plus 500000000 ns.
  if (frac < 0) {
    secs -= 1;
    frac += 1'000'000'000;
  }
  tm local{};
  localtime_r(&secs, &local);
  std::string out = base::Sprintf("%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                  local.tm_hour, local.tm_min, local.tm_sec);
  int hundredths = static_cast<int>(frac / 10'000'000);
  if (hundredths == 0) return out;
  // 500 ms is 50 hundredths and prints ".5"; 50 ms is 5 hundredths and needs the padded form ".05"
  // below, or the two would read alike.
  if (hundredths % 10 == 0) return out + "." + std::to_string(hundredths / 10);
  return out + base::Sprintf(".%02d", hundredths);
}

// Real time: the kernel waits on socket deadlines in real time.
inet::Time DeadlineIn(base::Duration d) { return base::AddSaturated(base::RealClock().Monotonic(), d); }

// `has_ctx` only feeds the failure log line; what can end the dial early is `interrupt`, which is
// empty when Dial got no context.
base::Result<inet::ConnPtr> DialWith(bool has_ctx, const inet::Interrupt& interrupt, std::string_view network,
                                     std::string_view address, base::Duration dial_timeout, base::Duration rw_timeout) {
  inet::DialOptions opts;
  opts.timeout = dial_timeout;
  opts.keep_alive = dial_timeout * 3 / 4;
  opts.interrupt = interrupt;
  auto c = inet::DialTCP(network, address, opts);
  if (!c.ok()) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", has_ctx, network, address, base::FormatDuration(dial_timeout),
                base::FormatDuration(rw_timeout), c.error().text());
    return c.error();
  }
  inet::ConnPtr conn = std::move(*c);
  // Below this the caller gets the bare connection, which is neither numbered nor counted and has
  // no rolling deadline.
  if (rw_timeout < base::Duration(2)) return conn;
  return Wrap(std::move(conn), address, rw_timeout);
}

}  // namespace

base::Result<inet::ConnPtr> Dial(const base::Context* ctx, std::string_view network, std::string_view address,
                                 base::Duration dial_timeout, base::Duration rw_timeout) {
  inet::Interrupt interrupt;
  // The lambda holds its own copy of the context, so it does not depend on the caller's pointer.
  if (ctx != nullptr) interrupt = [c = *ctx] { return c.IsDone(); };
  return DialWith(ctx != nullptr, interrupt, network, address, dial_timeout, rw_timeout);
}

// The limit behind `rwTimeout_` is read at each dial, so a change reaches later connections while
// existing wrappers keep the value they were built with. The pointed-to duration must outlive the
// dialer.
base::Result<inet::ConnPtr> timeoutCapableDialer::DialInterruptible(std::string_view network, std::string_view address,
                                                                    const inet::Interrupt& interrupt) {
  // A background context: the dial is bound by its limit and, for an
  // exchange of the HTTP transport, by the exchange's end.
  return DialWith(true, interrupt, network, address, dialTimeout_, *rwTimeout_);
}

inet::ConnPtr Wrap(inet::ConnPtr conn, std::string_view address, base::Duration rw_timeout) {
  // fetch_add returns the value before the addition, so adding 1 gives this connection its own
  // number even when dials run in parallel.
  uint32_t n = g_connection_number.fetch_add(1) + 1;
  uint32_t o = g_open.fetch_add(1) + 1;
  std::string head = base::Sprintf("{conn:%d (%s) addr:%s tout:%s}", n, DialTime(base::DefaultClock().Now()), address,
                                   base::FormatDuration(rw_timeout));
  log::Debugln(head, "dial;", o, "open");
  if (auto* tcp = dynamic_cast<inet::TcpConn*>(conn.get())) {
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(rw_timeout).count();
    // A limit of 80 s lingers for 80, one of 300 ms truncates to 0 and is raised to 1. Linger
    // switched on with 0 seconds would make close reset the connection and discard unsent data.
    linger l{1, static_cast<int>(std::clamp<int64_t>(secs, 1, INT32_MAX))};
    setsockopt(tcp->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  return std::make_unique<toConn>(std::move(conn), std::move(head), rw_timeout);
}

toConn::toConn(inet::ConnPtr conn, std::string head, base::Duration rwTimeout)
    : conn_(std::move(conn)), head_(std::move(head)), rwTimeout_(rwTimeout) {}

toConn::~toConn() {
  // After a timeout or an explicit Close the inner connection has already been told to close and
  // the count is settled.
  if (closed_.load() == 0) Close();
}

base::Result<size_t> toConn::Read(std::span<uint8_t> buf) {
  uint32_t s = Uptime();
  // Reads at counter values 7, 7 and 8 set the deadline twice. The second read inherits the first
  // one's deadline, so it may have up to about a second less than the full limit. Write keeps a
  // separate stamp, so traffic one way does not extend the other.
  if (s != uptimeOnRdDeadline_.load(std::memory_order_relaxed)) {
    uptimeOnRdDeadline_.store(s, std::memory_order_relaxed);
    conn_->SetReadDeadline(DeadlineIn(rwTimeout_));
  }
  auto r = conn_->Read(buf);
  if (!r.ok()) handleError(r.error(), "read");
  return r;
}

base::Result<size_t> toConn::Write(std::span<const uint8_t> data) {
  uint32_t s = Uptime();
  if (s != uptimeOnWrDeadline_.load(std::memory_order_relaxed)) {
    uptimeOnWrDeadline_.store(s, std::memory_order_relaxed);
    conn_->SetWriteDeadline(DeadlineIn(rwTimeout_));
  }
  auto r = conn_->Write(data);
  if (!r.ok()) handleError(r.error(), "write");
  return r;
}

void toConn::handleError(const base::Error& err, const char* op) {
  // Other errors, such as a reset, go back to the caller with the connection still open.
  if (!inet::IsTimeout(err)) return;
  // A reader, a writer and Close may arrive here together; the exchange lets one of them lower the
  // open count, and a later timeout is just logged.
  if (closed_.exchange(1) == 0) {
    uint32_t o = g_open.fetch_sub(1) - 1;
    log::Println(head_, op, "timeout, closing;", o, "open");
    conn_->Close();
  } else {
    log::Println(head_, op, "timeout");
  }
}

base::Error toConn::Close() {
  if (closed_.exchange(1) == 0) {
    uint32_t o = g_open.fetch_sub(1) - 1;
    log::Debugln(head_, "close;", o, "open");
  }
  // The inner Close runs on repeated calls too, so a second caller gets the inner connection's own
  // answer.
  return conn_->Close();
}

uint32_t ConnectionNumber() { return g_connection_number.load(); }
uint32_t OpenConnections() { return g_open.load(); }

void SetUptimeSource(uint32_t (*seconds)()) { g_uptime.store(seconds ? seconds : &core::uptime::Seconds); }

}  // namespace zq::xnet
