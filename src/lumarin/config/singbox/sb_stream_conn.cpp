/*
 * Wraps an engine stream connection whose protocol header may be deferred. armEarlyWrite sends the
 * header at once or arms a kick timer. The first application write or the kick, whichever wins the
 * Kick state machine, carries the header, and reads wait until it has settled. When both halves
 * close, releaseCheck closes at once after a read error. Otherwise it drains unacknowledged bytes
 * if the core and epoch are still current, and a reaper closes a write-closed connection that
 * stays idle. Timers and spawned tasks reach State only by weak or owning pointer, so the State
 * outlives the handle while they run.
 */
#include "lumarin/config/singbox/sb_stream_conn.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/async.h"
#include "base/runtime.h"
#include "engines/awg/netstack/signal.h"
#include "lumarin/config/singbox/sb_transport.h"
#include "lumarin/config/supervise/live_transport.h"

namespace lumarin::config {

using Signal = awg::netstack::Signal;

// Well-known SMTP, POP3 and IMAP ports, where the server sends the greeting first, so the header
// cannot wait for client data.
bool sbServerSpeaksFirst(uint16_t port) {
  switch (port) {
    case 25:
    case 465:
    case 587:
    case 110:
    case 995:
    case 143:
    case 993:
      return true;
    default:
      return false;
  }
}

namespace {

// What sbEarlyHeaderWrite tolerates: the flow ended or the write timed out.
bool ignorableHeaderError(const Error& e) {
  return is(e, closedConnError()) || is(e, deadlineExceededError()) || is(e, eofError()) || is(e, timeoutError());
}

}  // namespace

struct SbStreamConn::State : std::enable_shared_from_this<State> {
  // NoKick: no deferred header. Armed: timer pending. Writing: the kick is sending the header.
  // Settled: the header is done or abandoned.
  enum Kick : int { NoKick, Armed, Writing, Settled };

  singbox::EngineConnPtr inner;
  std::weak_ptr<SbTransport> transport;
  SbCorePtr core;
  uint64_t epoch = 0;

  std::atomic<bool> closed{false}, rclosed{false}, wclosed{false}, readErr{false}, draining{false};
  std::atomic<int> inRead{0};
  // lastRecv counts ticks of the transport's clock (or the runtime's clock once the transport is
  // gone).
  std::atomic<int64_t> lastRecv{0};  // clock ticks
  Error closeErr;

  std::mutex timerMu;
  std::shared_ptr<TimerHandle> reaper, kickTimer;
  std::atomic<int> kick{NoKick};
  Signal settled;

  Clock& clock() const {
    auto t = transport.lock();
    return t ? t->clock() : Runtime::get().clock();
  }
  int64_t nowTicks() const { return clock().now().time_since_epoch().count(); }

  // The old timer is cancelled outside timerMu, so its callback may take the lock without
  // deadlock.
  void setTimer(std::shared_ptr<TimerHandle>& slot, std::shared_ptr<TimerHandle> next) {
    std::shared_ptr<TimerHandle> old;
    {
      std::lock_guard lk(timerMu);
      old = std::exchange(slot, std::move(next));
    }
    if (old) old->cancel();
  }

  // Moves Armed or Writing to Settled and leaves NoKick alone; waiters are woken in every case.
  void settle() {
    int k = kick.load();
    while (k != NoKick && k != Settled && !kick.compare_exchange_weak(k, Settled)) {
    }
    settled.notifyAll();
  }

  // Runs once through the exchange. Settling the kick wakes readers and writers in awaitSettled.
  Error closeNow() {
    if (closed.exchange(true)) return {};
    setTimer(reaper, nullptr);
    setTimer(kickTimer, nullptr);
    if (kick.load() != NoKick) settle();
    closeErr = inner->close();
    return closeErr;
  }

  // A zero-length write sends the deferred header alone.
  static Task<Error> headerWrite(std::shared_ptr<State> s) {
    s->inner->setWriteDeadline(s->clock().now() + kSbEarlyWrite);
    std::span<const uint8_t> none;
    auto w = co_await s->inner->write(none);
    s->inner->setWriteDeadline(std::nullopt);
    if (!w && !ignorableHeaderError(w.error())) co_return w.error();
    co_return Error{};
  }

  // The kick: the application has not written within 300 ms.
  static Task<void> runKick(std::shared_ptr<State> s) {
    int armed = Armed;
    // Loses to an application write that already moved Armed to Settled, in which case the kick
    // does nothing.
    if (!s->kick.compare_exchange_strong(armed, Writing)) co_return;
    Error e = co_await headerWrite(s);
    s->settle();
    if (e) (void)s->closeNow();
  }

  void startKick() {
    auto t = transport.lock();
    // With the transport gone the kick cannot run. Settling unblocks readers; the header is then
    // left to the first write.
    if (!t || !t->tasks().spawn(runKick(shared_from_this()), "the singbox early-write kick")) settle();
  }

  // Waits until the kick is no longer being written.
  static Task<void> awaitSettled(std::shared_ptr<State> s) {
    for (;;) {
      uint64_t seen = s->settled.generation();
      int k = s->kick.load();
      if (k == NoKick || k == Settled || s->closed.load()) co_return;
      // Rechecks at least once a second, so a missed notify cannot hold a read forever.
      auto why = co_await s->settled.wait(seen, s->clock().now() + std::chrono::seconds(1));
      if (why == Signal::Wake::Cancelled) co_return;
    }
  }

  void armReaper() {
    // Starts the idle clock from now, so the full kSbIdleReap must pass without received data.
    lastRecv.store(nowTicks());
    armReaperAfter(kSbIdleReap);
  }
  void armReaperAfter(Duration d) {
    std::weak_ptr<State> weak = weak_from_this();
    setTimer(reaper, clock().callAfter(d, [weak] {
      if (auto s = weak.lock()) s->reaperFired();
    }));
  }
  // Skipped when closed, read-closed or draining. Data received since arming pushes the deadline:
  // a fire with a third of kSbIdleReap idle rearms for the remaining two thirds.
  void reaperFired() {
    if (closed.load() || rclosed.load() || draining.load()) return;
    Duration idle(nowTicks() - lastRecv.load());
    if (idle < kSbIdleReap) {
      armReaperAfter(kSbIdleReap - idle);
      return;
    }
    (void)closeNow();
  }

  // Both halves must be closed. A read error closes at once, since the peer's stream already ended
  // badly.
  void releaseCheck() {
    if (!rclosed.load() || !wclosed.load() || draining.load()) return;
    if (readErr.load()) {
      (void)closeNow();
      return;
    }
    closeFlush();
  }

  void closeFlush() {
    if (closed.load() || draining.load()) return;
    auto t = transport.lock();
    bool current = false;
    if (t) {
      SbState now = t->state();
      // A drain is only worth it while this connection's core is still the transport's and its
      // epoch the current one; otherwise it closes at once.
      current = now.core == core && epoch == currentConnEpoch();
    }
    // The exchange lets only one caller start the drain.
    if (!inner->tcpSocket() || !current || draining.exchange(true)) {
      (void)closeNow();
      return;
    }
    setTimer(reaper, nullptr);
    if (!t->tasks().spawn(drain(shared_from_this()), "the singbox carrier drain")) (void)closeNow();
  }

  // Keeps reading and discarding inbound data during the drain, so the carrier is not blocked on
  // unread bytes.
  static Task<void> discard(std::shared_ptr<State> s) {
    std::vector<uint8_t> buf(16 * 1024);
    while (!s->closed.load()) {
      auto n = co_await s->inner->read(buf);
      if (!n) co_return;
    }
  }

  // Registers with the core so it can end the drain on demand; an id of 0 means the core refused.
  // In-flight reads are pushed out with a past deadline, with up to 1 s of 5 ms polls for them to
  // return. Then the loop waits until the carrier has no unacknowledged bytes or the peer closed.
  // It stops when no ack arrives for kSbDrainStall or after kSbDrainLimit in all.
  static Task<void> drain(std::shared_ptr<State> s) {
    std::weak_ptr<State> weak = s;
    uint64_t id = s->core->addDrain([weak] {
      if (auto st = weak.lock()) (void)st->closeNow();
    });
    if (id == 0) {
      (void)s->closeNow();
      co_return;
    }
    Clock& clock = s->clock();
    auto t = s->transport.lock();
    if (!t || t->state().core != s->core) {
      s->core->removeDrain(id);
      (void)s->closeNow();
      co_return;
    }
    if (s->inRead.load() > 0) {
      s->inner->setReadDeadline(clock.now() - std::chrono::seconds(1));
      TimePoint until = clock.now() + std::chrono::seconds(1);
      while (s->inRead.load() > 0 && clock.now() < until)
        if (!co_await sleepFor(std::chrono::milliseconds(5))) break;
    }
    s->inner->setReadDeadline(std::nullopt);
    if (!t->tasks().spawn(discard(s), "the singbox drain reader")) {
      s->core->removeDrain(id);
      (void)s->closeNow();
      co_return;
    }
    // Releases the transport so a long drain does not keep it alive.
    t.reset();
    const TimePoint began = clock.now();
    TimePoint progressAt = began;
    uint64_t acked = 0;
    while (!s->closed.load()) {
      singbox::TcpSocket* sock = s->inner->tcpSocket();
      auto st = sock ? sock->sendState() : Result<singbox::TcpSendState>(fail(Error::make("gone")));
      if (!st || st->unacked == 0 || st->peerClosed) break;
      TimePoint now = clock.now();
      if (st->bytesAcked != acked) {
        acked = st->bytesAcked;
        progressAt = now;
      }
      if (now - progressAt >= kSbDrainStall || now - began >= kSbDrainLimit) break;
      if (!co_await sleepFor(kSbDrainTick)) break;
    }
    s->core->removeDrain(id);
    (void)s->closeNow();
  }
};

SbStreamConn::SbStreamConn(singbox::EngineConnPtr inner, std::weak_ptr<SbTransport> transport, SbCorePtr core,
                           uint64_t epoch)
    : st_(std::make_shared<State>()) {
  st_->inner = std::move(inner);
  st_->transport = std::move(transport);
  st_->core = std::move(core);
  st_->epoch = epoch;
}

SbStreamConn::~SbStreamConn() {
  // A drain under way owns the connection now and closes it itself.
  if (!st_->draining.load()) (void)st_->closeNow();
}

// Does nothing when the engine connection needs no handshake. An early request or a
// server-speaks-first port sends the header now and closes on failure. Otherwise the kick is armed
// for kSbEarlyWrite.
Task<Error> SbStreamConn::armEarlyWrite(HostPort dest, bool early) {
  std::shared_ptr<State> s = st_;
  if (!s->inner->needsHandshake()) co_return Error{};
  if (early || sbServerSpeaksFirst(dest.port)) {
    Error e = co_await State::headerWrite(s);
    if (e) (void)s->closeNow();
    co_return e;
  }
  s->kick.store(State::Armed);
  std::weak_ptr<State> weak = s;
  s->setTimer(s->kickTimer, s->clock().callAfter(kSbEarlyWrite, [weak] {
    if (auto st = weak.lock()) st->startKick();
  }));
  co_return Error{};
}

Task<Result<size_t>> SbStreamConn::read(std::span<uint8_t> buf) {
  std::shared_ptr<State> s = st_;
  // A read never starts while the kick is armed or writing, so it cannot overtake the header.
  co_await State::awaitSettled(s);
  s->inRead.fetch_add(1);
  auto n = co_await s->inner->read(buf);
  s->inRead.fetch_sub(1);
  if (!n) {
    // Recorded for releaseCheck, which then closes instead of draining.
    s->readErr.store(true);
    co_return n;
  }
  // Only after the write side is closed do received bytes keep the reaper from closing the
  // connection.
  if (s->wclosed.load()) s->lastRecv.store(s->nowTicks());
  co_return n;
}

Task<Result<size_t>> SbStreamConn::write(std::span<const uint8_t> buf) {
  std::shared_ptr<State> s = st_;
  if (s->kick.load() != State::NoKick) {
    // Cancels the kick timer first so it cannot start during this write.
    s->setTimer(s->kickTimer, nullptr);
    int armed = State::Armed;
    // The application's first write carries the header; a kick already
    // writing finishes first.
    if (!s->kick.compare_exchange_strong(armed, State::Settled)) co_await State::awaitSettled(s);
    auto n = co_await s->inner->write(buf);
    s->settle();
    co_return n;
  }
  co_return co_await s->inner->write(buf);
}

Error SbStreamConn::close() { return st_->closeNow(); }

Task<Error> SbStreamConn::closeWrite() {
  std::shared_ptr<State> s = st_;
  // An armed kick is run inline so the header goes out before the write half is shut.
  if (s->kick.load() == State::Armed) {
    s->setTimer(s->kickTimer, nullptr);
    co_await State::runKick(s);
  }
  Error e;
  if (singbox::TcpSocket* sock = s->inner->tcpSocket()) e = sock->closeWrite();
  s->wclosed.store(true);
  s->releaseCheck();
  // The reaper runs only while the read side is still open and no drain is running.
  if (!s->rclosed.load() && !s->closed.load() && !s->draining.load()) s->armReaper();
  co_return e;
}

Error SbStreamConn::closeRead() {
  st_->rclosed.store(true);
  st_->releaseCheck();
  return {};
}

void SbStreamConn::closeFlush() { st_->closeFlush(); }
bool SbStreamConn::closed() const { return st_->closed.load(); }
// A drain that ended in close no longer counts.
bool SbStreamConn::draining() const { return st_->draining.load() && !st_->closed.load(); }
const std::string& SbStreamConn::outboundTag() const { return st_->inner->outboundTag(); }

Result<singbox::TcpSendState> SbStreamConn::carrierState() const {
  singbox::TcpSocket* sock = st_->inner->tcpSocket();
  // Fails when the engine connection has no TCP carrier socket.
  if (!sock) return fail(Error::make("no carrier socket"));
  return sock->sendState();
}

void SbStreamConn::setReadDeadline(std::optional<TimePoint> t) { st_->inner->setReadDeadline(t); }
void SbStreamConn::setWriteDeadline(std::optional<TimePoint> t) { st_->inner->setWriteDeadline(t); }
HostPort SbStreamConn::localAddr() const { return st_->inner->localAddr(); }
HostPort SbStreamConn::remoteAddr() const { return st_->inner->remoteAddr(); }

}  // namespace lumarin::config
