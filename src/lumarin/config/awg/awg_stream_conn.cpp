#include "lumarin/config/awg/awg_stream_conn.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/async.h"
#include "base/runtime.h"
#include "engines/awg/netstack/signal.h"

namespace lumarin::config {

namespace ns = awg::netstack;

namespace {

class StackSendView final : public AWGSendView {
 public:
  StackSendView(std::shared_ptr<ns::Netstack> s, HostPort local, HostPort remote)
      : stack_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  ns::SendState state() const override { return stack_->sendState(local_, remote_); }
  std::shared_ptr<void> watch(std::function<void()> fn) override {
    return std::make_shared<ns::SendProgressWatch>(stack_->notifySendProgress(local_, remote_, std::move(fn)));
  }

 private:
  std::shared_ptr<ns::Netstack> stack_;
  HostPort local_, remote_;
};

}  // namespace

AWGSendViewPtr awgStackSendView(std::shared_ptr<ns::Netstack> stack, HostPort local, HostPort remote) {
  return std::make_shared<StackSendView>(std::move(stack), std::move(local), std::move(remote));
}

struct AWGStreamConn::State : std::enable_shared_from_this<State> {
  std::shared_ptr<StreamConn> inner;
  AWGFlowHostPtr host;
  AWGSendViewPtr view;

  std::atomic<bool> closed{false}, rclosed{false}, wclosed{false}, flushing{false};
  std::atomic<int64_t> lastAct{0};  // clock ticks (ns) of the last data after our write side closed
  std::atomic<int> inRead{0};
  std::atomic<bool> flowRetired{false};
  std::atomic<bool> discStarted{false}, discEOF{false};
  std::atomic<bool> drainStarted{false}, drained{false};
  std::atomic<bool> stop{false};
  ns::Signal wake;  // the drain task's stop and progress signal

  std::mutex timerMu;
  std::shared_ptr<TimerHandle> idleTimer;

  Clock& clock() const { return host ? host->clock() : Runtime::get().clock(); }
  int64_t nowTicks() const { return clock().now().time_since_epoch().count(); }

  void stopReaper() {
    std::shared_ptr<TimerHandle> t;
    {
      std::lock_guard lk(timerMu);
      t = std::move(idleTimer);
    }
    if (t) t->cancel();
  }
  void setReaper(std::shared_ptr<TimerHandle> t) {
    std::shared_ptr<TimerHandle> old;
    {
      std::lock_guard lk(timerMu);
      old = std::exchange(idleTimer, std::move(t));
    }
    if (old) old->cancel();
  }

  Error closeNow() {
    if (host && !flowRetired.exchange(true)) host->retireFlow();
    closed.store(true);
    stopReaper();
    stop.store(true);
    wake.notifyAll();
    return inner->close();
  }

  void armReaper() {
    lastAct.store(nowTicks());
    armReaperAfter(kIdleReap);
  }
  void armReaperAfter(Duration d) {
    std::weak_ptr<State> weak = weak_from_this();
    setReaper(clock().callAfter(d, [weak] {
      if (auto s = weak.lock()) s->reaperFired();
    }));
  }
  void reaperFired() {
    if (closed.load() || rclosed.load()) return;
    Duration idle(nowTicks() - lastAct.load());
    if (idle < kIdleReap) {
      armReaperAfter(kIdleReap - idle);
      return;
    }
    flushClose();
  }

  // Both half-closes happened.
  void releaseIfBoth() {
    if (!rclosed.load() || !wclosed.load()) return;
    if (view)
      drainClose();
    else
      (void)closeNow();
  }

  bool spawn(Task<void> op, const char* what) { return host && host->tasks().spawn(std::move(op), what); }

  void startDiscard() {
    if (discStarted.exchange(true)) return;
    if (!spawn(discardReader(shared_from_this()), "the awg discard reader")) (void)closeNow();
  }

  static Task<void> discardReader(std::shared_ptr<State> s) {
    TimePoint until = s->clock().now() + kDiscardWait;
    while (s->inRead.load() > 0 && s->clock().now() < until)
      if (!co_await sleepFor(std::chrono::milliseconds(1))) co_return;
    s->inner->setReadDeadline(std::nullopt);
    std::vector<uint8_t> buf(kDiscardChunk);
    for (;;) {
      auto n = co_await s->inner->read(buf);
      if (n) continue;
      if (is(n.error(), eofError())) {
        s->discEOF.store(true);
        s->wake.notifyAll();
        co_return;
      }
      if (is(n.error(), timeoutError()) && !s->closed.load()) {
        // A deadline set by a flush-close after this reader started: the
        // reader itself wants none.
        s->inner->setReadDeadline(std::nullopt);
        continue;
      }
      co_return;
    }
  }

  bool finished(const ns::SendState& st) const {
    return !st.found || st.ourSideFinished || (st.peerClosed && discEOF.load());
  }

  void drainClose() {
    if (drainStarted.exchange(true)) return;
    startDiscard();
    if (closed.load() || finished(view->state())) {
      finishDrain();
      return;
    }
    if (!spawn(drainTask(shared_from_this()), "the awg drain-close")) finishDrain();
  }

  void finishDrain() {
    (void)closeNow();
    drained.store(true);
    wake.notifyAll();  // whoever waits for the drain
  }

  static Task<void> drainTask(std::shared_ptr<State> s) {
    ns::Signal& wake = s->wake;
    auto registration = s->view->watch([w = std::weak_ptr<State>(s)] {
      if (auto st = w.lock()) st->wake.notifyAll();
    });
    Clock& clock = s->clock();
    const TimePoint began = clock.now();
    TimePoint lastProgress = began;
    uint64_t lastAck = s->view->state().ackProgress;
    Duration tick = kDrainFirstTick;
    TimePoint nextTick = began + tick;
    for (;;) {
      uint64_t seen = wake.generation();
      if (s->stop.load()) break;
      ns::Signal::Wake why = co_await wake.wait(seen, nextTick);
      if (why == ns::Signal::Wake::Cancelled || why == ns::Signal::Wake::Done || s->stop.load()) break;
      TimePoint now = clock.now();
      if (now >= nextTick) {
        tick = std::min(tick * 2, kDrainMaxTick);
        nextTick = now + tick;
      }
      ns::SendState st = s->view->state();
      if (s->finished(st)) break;
      if (st.ackProgress != lastAck) {
        lastAck = st.ackProgress;
        lastProgress = now;
      }
      if (now - lastProgress >= kDrainStall || now - began >= kDrainLimit) break;
    }
    registration.reset();
    s->finishDrain();
  }

  void flushClose() {
    if (!view) {
      (void)closeNow();
      return;
    }
    if (closed.load() || flushing.exchange(true)) return;
    stopReaper();
    if (!spawn(flushTask(shared_from_this()), "the awg flush-close")) (void)closeNow();
  }

  static Task<void> flushTask(std::shared_ptr<State> s) {
    if (!s->wclosed.exchange(true)) (void)co_await s->inner->closeWrite();
    s->rclosed.store(true);
    s->inner->setReadDeadline(s->clock().now() - std::chrono::seconds(1));
    s->drainClose();
  }
};

AWGStreamConn::AWGStreamConn(StreamConnPtr inner, AWGFlowHostPtr host, AWGSendViewPtr view)
    : st_(std::make_shared<State>()) {
  st_->inner = std::move(inner);
  st_->host = std::move(host);
  st_->view = std::move(view);
}

AWGStreamConn::~AWGStreamConn() {
  // A drain in progress owns the connection now and closes it itself.
  if (!st_->drainStarted.load() && !st_->flushing.load()) (void)st_->closeNow();
}

Task<Result<size_t>> AWGStreamConn::read(std::span<uint8_t> buf) {
  std::shared_ptr<State> s = st_;
  if (s->flushing.load()) co_return fail(eofError());
  s->inRead.fetch_add(1);
  auto n = co_await s->inner->read(buf);
  s->inRead.fetch_sub(1);
  if (!n) {
    if (s->flushing.load()) co_return fail(eofError());
    co_return n;
  }
  if (s->wclosed.load()) s->lastAct.store(s->nowTicks());
  co_return n;
}

Task<Result<size_t>> AWGStreamConn::write(std::span<const uint8_t> buf) { return st_->inner->write(buf); }

Error AWGStreamConn::close() { return st_->closeNow(); }

Task<Error> AWGStreamConn::closeWrite() {
  std::shared_ptr<State> s = st_;
  Error e = co_await s->inner->closeWrite();
  s->wclosed.store(true);
  s->releaseIfBoth();
  if (!s->rclosed.load() && !s->closed.load()) s->armReaper();
  co_return e;
}

Error AWGStreamConn::closeRead() {
  if (st_->view) {
    st_->rclosed.store(true);
    st_->startDiscard();
    st_->releaseIfBoth();
    return {};
  }
  Error e = st_->inner->closeRead();
  st_->rclosed.store(true);
  st_->releaseIfBoth();
  return e;
}

void AWGStreamConn::setReadDeadline(std::optional<TimePoint> t) { st_->inner->setReadDeadline(t); }
void AWGStreamConn::setWriteDeadline(std::optional<TimePoint> t) { st_->inner->setWriteDeadline(t); }
HostPort AWGStreamConn::localAddr() const { return st_->inner->localAddr(); }
HostPort AWGStreamConn::remoteAddr() const { return st_->inner->remoteAddr(); }

void AWGStreamConn::closeFlush() { st_->flushClose(); }

bool AWGStreamConn::drained() const { return st_->drained.load() || (st_->closed.load() && !st_->drainStarted.load()); }

Task<bool> AWGStreamConn::waitDrained(TimePoint until) const {
  std::shared_ptr<State> s = st_;
  for (;;) {
    uint64_t seen = s->wake.generation();
    if (drained()) co_return true;
    ns::Signal::Wake why = co_await s->wake.wait(seen, until);
    if (why != ns::Signal::Wake::Notified) co_return drained();
  }
}

}  // namespace lumarin::config
