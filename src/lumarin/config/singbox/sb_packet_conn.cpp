/*
 * Gives a UDP session that returns at once and opens the engine socket in the background. The conn
 * and its background tasks share one State. The first writeTo starts State::open through
 * deps.spawn with the first destination, and queues datagrams until the socket exists. A
 * successful open applies stored deadlines, wakes waiting readers through the Signal and runs
 * sendLoop, which sends the queue in swapped batches. A failed open or send goes through failOpen,
 * which keeps the first error for every later read and write. Slow opens are noted through a
 * process-wide record that sbNoteRouteLogReset starts.
 */
#include "lumarin/config/singbox/sb_packet_conn.h"

#include <boost/asio/ip/address.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "base/direct.h"
#include "base/format.h"
#include "base/route_log.h"
#include "base/runtime.h"
#include "engines/awg/netstack/signal.h"

namespace lumarin::config {

using Signal = awg::netstack::Signal;

namespace {

// One per runtime, shared by every session; mu guards both times.
struct SlowOpenNote {
  std::mutex mu;
  std::optional<TimePoint> resetAt;
  std::optional<TimePoint> lastNote;
};
SlowOpenNote& slowOpenNote() { return Runtime::get().service<SlowOpenNote>(); }

// An IPv4 address written in its IPv6-mapped form is sent as IPv4.
HostPort unmapped(const HostPort& a) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(a.host, ec);
  if (!ec && ip.is_v6() && ip.to_v6().is_v4_mapped())
    return HostPort{boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_string(), a.port};
  return a;
}

}  // namespace

void sbNoteRouteLogReset(TimePoint at) {
  SlowOpenNote& n = slowOpenNote();
  std::lock_guard lk(n.mu);
  n.resetAt = at;
}

struct SbPacketConn::State : std::enable_shared_from_this<State> {
  struct Datagram {
    std::vector<uint8_t> data;
    HostPort to;
  };

  SbPacketDeps deps;
  Context ctx;
  CancelFunc cancel;

  mutable std::mutex mu;
  std::shared_ptr<PacketConn> sock;
  Error openErr;
  std::deque<Datagram> queue;
  // Datagrams taken into the send loop's current batch but not yet written; counted with the queue
  // against kSbUDPQueue.
  size_t sending = 0;
  bool openStarted = false, openDone = false, loopRunning = false, closed = false;
  TimePoint openAt{};
  std::optional<TimePoint> readDeadline, writeDeadline;
  Signal changed;  // opened, open failed, closed, deadline changed

  Clock& clock() const { return deps.clock ? *deps.clock : Runtime::get().clock(); }

  void log(const std::string& line) const {
    if (deps.log)
      deps.log(line);
    else
      appendRouteLog(line);
  }

  // False when no spawn hook is given or the hook refuses because the transport is gone.
  bool spawn(Task<void> op, const char* what) { return deps.spawn && deps.spawn(std::move(op), what); }

  // Noted only if the open took at least kSbSlowOpen, ended within kSbSlowOpenWindow of the last
  // route log reset, and at least kSbSlowOpenEvery after the previous note. Example: reset at 0 s,
  // open from 10 s to 13 s gives 3 s, 13 s after the reset, so it is noted. A slow open ending at
  // 20 s is suppressed (7 s since the last note). Without any reset nothing is ever noted.
  void noteSlowOpen(const std::string& outcome) {
    TimePoint now = clock().now();
    Duration took = now - openAt;
    if (took < kSbSlowOpen) return;
    SlowOpenNote& n = slowOpenNote();
    {
      std::lock_guard lk(n.mu);
      if (!n.resetAt || now - *n.resetAt > kSbSlowOpenWindow) return;
      if (n.lastNote && now - *n.lastNote < kSbSlowOpenEvery) return;
      n.lastNote = now;
    }
    double secs = std::chrono::duration<double>(took).count();
    log(
        format("[udp] slow UDP outbound open: %s after %.1fs (the connect-time probe allows 4 x 2 s = 8 s INCLUDING "
               "this open; see connectivity udpTimeout)",
               outcome, secs));
  }

  // Also used for send failures. Keeps the first error, drops any queued datagrams, and closes the
  // socket outside the lock before waking readers.
  void failOpen(Error e) {
    std::shared_ptr<PacketConn> s;
    {
      std::lock_guard lk(mu);
      if (!openErr) openErr = e;
      queue.clear();
      openDone = true;
      s = std::move(sock);
    }
    if (s) (void)s->close();
    changed.notifyAll();
  }

  // Exceptions from the open are turned into an error and logged, so the session fails instead of
  // the task.
  static Task<void> open(std::shared_ptr<State> s, HostPort first) {
    Result<PacketConnPtr> r = lumarin::fail(Error::make("udp open did not run"));
    try {
      r = co_await s->deps.open(s->ctx, first);
    } catch (const std::exception& e) {
      r = lumarin::fail(errorf("the UDP open faulted: %s", e.what()));
      s->log(std::string("[udp] recovered a panic while opening a UDP socket (flow dropped): ") + e.what());
    }
    bool wasClosed;
    {
      std::lock_guard lk(s->mu);
      wasClosed = s->closed;
    }
    // close() ran while the open was in flight; the new socket is closed here, since nothing else
    // holds it.
    if (wasClosed) {
      if (r) (void)(*r)->close();
      co_return;
    }
    if (!r) {
      Error e = r.error();
      s->failOpen(e);
      s->noteSlowOpen("failed: " + e.text());
      co_return;
    }
    {
      std::lock_guard lk(s->mu);
      s->sock = std::move(*r);
      if (s->readDeadline) s->sock->setReadDeadline(s->readDeadline);
      if (s->writeDeadline) s->sock->setWriteDeadline(s->writeDeadline);
      s->openDone = true;
      // Set under the same lock as sock, so a concurrent writeTo sees the loop as running and does
      // not spawn a second one.
      s->loopRunning = true;
    }
    s->changed.notifyAll();
    s->noteSlowOpen("completed");
    co_await sendLoop(s);
  }

  // Each pass takes the whole queue under the lock and exits, clearing loopRunning, when nothing
  // is left, the conn is closed or the socket is gone. A write error fails the session like a
  // failed open.
  static Task<void> sendLoop(std::shared_ptr<State> s) {
    for (;;) {
      std::deque<Datagram> batch;
      std::shared_ptr<PacketConn> sock;
      {
        std::lock_guard lk(s->mu);
        if (s->queue.empty() || s->closed || !s->sock) {
          s->loopRunning = false;
          co_return;
        }
        batch.swap(s->queue);
        s->sending = batch.size();
        sock = s->sock;
      }
      for (auto& d : batch) {
        auto w = co_await sock->writeTo(d.data, d.to);
        {
          std::lock_guard lk(s->mu);
          if (s->sending) --s->sending;
        }
        if (!w) {
          {
            std::lock_guard lk(s->mu);
            s->loopRunning = false;
            s->sending = 0;
          }
          s->failOpen(w.error());
          co_return;
        }
      }
    }
  }
};

// close() cancels this derived context, which reaches an open still in flight.
SbPacketConn::SbPacketConn(SbPacketDeps deps) : st_(std::make_shared<State>()) {
  st_->deps = std::move(deps);
  auto [ctx, cancel] = withCancel(st_->deps.parent);
  st_->ctx = ctx;
  st_->cancel = cancel;
}

SbPacketConn::~SbPacketConn() { (void)close(); }

// Reports the full length unless the session is closed or failed. When queue plus sending already
// hold kSbUDPQueue (32), the datagram is dropped yet its size still returned. Small datagrams
// reserve kSbUDPPooledSize so their buffers are uniform.
Task<Result<size_t>> SbPacketConn::writeTo(std::span<const uint8_t> buf, const HostPort& dst) {
  std::shared_ptr<State> s = st_;
  HostPort to = unmapped(dst);
  bool startOpen = false, startLoop = false;
  {
    std::lock_guard lk(s->mu);
    if (s->closed) co_return fail(closedConnError());
    if (s->openErr) co_return fail(s->openErr);
    if (s->queue.size() + s->sending < kSbUDPQueue) {
      State::Datagram d;
      d.data.reserve(buf.size() <= kSbUDPPooledSize ? kSbUDPPooledSize : buf.size());
      d.data.assign(buf.begin(), buf.end());
      d.to = to;
      s->queue.push_back(std::move(d));
    }
    // The socket is open but the last loop exited on an empty queue, so this write restarts it.
    if (s->sock && !s->loopRunning) startLoop = s->loopRunning = true;
    // Only the first write starts the open, and its destination becomes the open's first hop.
    if (!s->openStarted) {
      s->openStarted = true;
      s->openAt = s->clock().now();
      startOpen = true;
    }
  }
  if (startOpen && !s->spawn(State::open(s, to), "the singbox UDP open"))
    s->failOpen(Error::make("singbox: transport closed"));
  // Clearing the flag lets a later write try to spawn the loop again.
  if (startLoop && !s->spawn(State::sendLoop(s), "the singbox UDP send loop")) {
    std::lock_guard lk(s->mu);
    s->loopRunning = false;
  }
  co_return buf.size();
}

Task<Result<std::pair<size_t, HostPort>>> SbPacketConn::readFrom(std::span<uint8_t> buf) {
  std::shared_ptr<State> s = st_;
  for (;;) {
    // The generation is read before the state check, so a notify between the check and the wait
    // still wakes this reader.
    uint64_t seen = s->changed.generation();
    std::shared_ptr<PacketConn> sock;
    std::optional<TimePoint> deadline;
    {
      std::lock_guard lk(s->mu);
      // A socket wins over a stored error. Before the open a reader loops until the socket
      // appears, the open fails, the deadline passes or the conn closes.
      if (s->closed) co_return fail(closedConnError());
      if (s->sock)
        sock = s->sock;
      else if (s->openErr)
        co_return fail(s->openErr);
      deadline = s->readDeadline;
    }
    if (sock) co_return co_await sock->readFrom(buf);
    if (deadline && s->clock().now() >= *deadline)
      co_return fail(errorf("read udp: %w", netContextError(deadlineExceededError())));
    auto why = co_await s->changed.wait(seen, deadline);
    if (why == Signal::Wake::Cancelled) co_return fail(closedConnError());
  }
}

// Idempotent: later calls return no error. The socket is closed outside the lock after waking
// every waiter.
Error SbPacketConn::close() {
  std::shared_ptr<State> s = st_;
  std::shared_ptr<PacketConn> sock;
  {
    std::lock_guard lk(s->mu);
    if (s->closed) return {};
    s->closed = true;
    s->queue.clear();
    sock = std::move(s->sock);
  }
  if (s->cancel) s->cancel();
  s->changed.notifyAll();
  return sock ? sock->close() : Error{};
}

void SbPacketConn::setReadDeadline(std::optional<TimePoint> t) {
  {
    std::lock_guard lk(st_->mu);
    // Stored as well as applied, so a socket opened later gets it. The notify makes a waiting
    // readFrom recheck the new deadline.
    st_->readDeadline = t;
    if (st_->sock) st_->sock->setReadDeadline(t);
  }
  st_->changed.notifyAll();
}

void SbPacketConn::setWriteDeadline(std::optional<TimePoint> t) {
  {
    std::lock_guard lk(st_->mu);
    st_->writeDeadline = t;
    if (st_->sock) st_->sock->setWriteDeadline(t);
  }
  st_->changed.notifyAll();
}

HostPort SbPacketConn::localAddr() const {
  std::lock_guard lk(st_->mu);
  return st_->sock ? st_->sock->localAddr() : HostPort{"0.0.0.0", 0};
}

size_t SbPacketConn::pending() const {
  std::lock_guard lk(st_->mu);
  return st_->queue.size() + st_->sending;
}

bool SbPacketConn::opened() const {
  std::lock_guard lk(st_->mu);
  // True after either a successful or a failed open.
  return st_->openDone;
}

}  // namespace lumarin::config
