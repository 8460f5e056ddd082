#include "lumarin/config/xray/xray_stream_conn.h"

#include <algorithm>
#include <cstring>

#include "base/async.h"
#include "base/format.h"
#include "base/runtime.h"
#include "lumarin/tun2socks/tcp_relay.h"

namespace lumarin::config {

struct XrayStreamConn::State : std::enable_shared_from_this<State> {
  xray::Link link;
  Context ctx;
  CancelFunc cancelFn;
  XrayErrTrackerPtr tracker;
  HostPort dest;
  XrayCorePtr core;
  XrayFlowHostPtr host;
  XrayStreamFlags flags;

  xray::MultiBuffer pending;
  size_t pendingBytes = 0;
  std::optional<TimePoint> readDeadline;

  std::atomic<bool> closed{false}, readClosed{false}, writeClosed{false}, wrote{false}, readErr{false}, eos{false},
      stalled{false}, released{false}, flushing{false}, cancelled{false}, reading{false};

  // The stall watchdog: one timer, armed for the oldest write in progress.
  std::mutex wdMu;
  bool inWrite = false;
  TimePoint writeStart{};
  std::shared_ptr<TimerHandle> wdTimer;

  // The background discard's stop flag, while one runs.
  std::mutex discardMu;
  std::shared_ptr<std::atomic<bool>> discardStop;

  Clock& clock() const { return Runtime::get().clock(); }

  void cancelOnce() {
    if (cancelled.exchange(true)) return;
    if (cancelFn) cancelFn();
  }

  Error wrapped(const Error& e) const {
    Error cause = tracker ? tracker->first() : Error{};
    if (!cause) cause = e;
    return tun2socks::relayResetsFlow(errorf("xray outbound: %v: %w", dest.str(), cause));
  }

  void armWatchdog() {
    std::lock_guard lk(wdMu);
    if (wdTimer) return;
    std::weak_ptr<State> weak = weak_from_this();
    wdTimer = clock().callAt(writeStart + kWriteStall, [weak] {
      if (auto s = weak.lock()) s->onWatchdog();
    });
  }

  void onWatchdog() {
    {
      std::lock_guard lk(wdMu);
      wdTimer.reset();
      if (!inWrite) return;
      if (clock().now() < writeStart + kWriteStall) {
        std::weak_ptr<State> weak = weak_from_this();
        wdTimer = clock().callAt(writeStart + kWriteStall, [weak] {
          if (auto s = weak.lock()) s->onWatchdog();
        });
        return;
      }
    }
    if (stalled.exchange(true)) return;
    Error why = errorf("upstream stopped accepting data for %s (connection dropped to keep the tunnel responsive)",
                       formatDuration(kWriteStall));
    if (tracker) tracker->submitError(why);
    closeNow();
  }

  // Ends the flow at once: both directions interrupted, context cancelled.
  void closeNow() {
    closed.store(true);
    readClosed.store(true);
    writeClosed.store(true);
    endDiscard();
    link.interrupt(closedConnError());
    if (tracker) tracker->markClosed();
    cancelOnce();
  }

  // The transport is gone (its task group refuses work): the flow ends now.
  void endNow() {
    link.interrupt(closedConnError());
    cancelOnce();
  }

  void endDiscard() {
    std::lock_guard lk(discardMu);
    if (discardStop) discardStop->store(true);
    discardStop.reset();
  }

  void dropPending() {
    pending.clear();
    pendingBytes = 0;
  }

  void startDiscard() {
    if (core && core->sessionOver()) return;
    link.reader->discard();
    (void)link.reader->tryRead();  // what is queued goes too
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lk(discardMu);
      discardStop = stop;
    }
    if (!host->tasks().spawn(discardWatch(shared_from_this(), stop), "xray downlink discard")) endNow();
  }

  // The discard runs while the upload goes on; when the upload stops moving
  // it gives up and ends the flow.
  static Task<void> discardWatch(std::shared_ptr<State> s, std::shared_ptr<std::atomic<bool>> stop) {
    uint64_t lastTaken = s->link.writer->taken();
    TimePoint lastMove = s->clock().now();
    for (;;) {
      bool nothingTaken = s->wrote.load() && s->link.writer->taken() == 0;
      Duration bound = nothingTaken ? kDiscardNothingTaken : kDiscardLimit;
      Duration tick = std::max<Duration>(bound / 10, std::chrono::milliseconds(10));
      if (!co_await sleepFor(tick)) co_return;
      if (stop->load() || s->closed.load() || s->writeClosed.load()) co_return;
      uint64_t taken = s->link.writer->taken();
      TimePoint now = s->clock().now();
      if (taken != lastTaken) {
        lastTaken = taken;
        lastMove = now;
        continue;
      }
      nothingTaken = s->wrote.load() && taken == 0;
      bound = nothingTaken ? kDiscardNothingTaken : kDiscardLimit;
      if (now - lastMove >= bound) {
        s->link.interrupt(closedConnError());
        s->cancelOnce();
        co_return;
      }
    }
  }

  void maybeRelease() {
    if (!(readClosed.load() && writeClosed.load()) || closed.load()) return;
    if (released.exchange(true)) return;
    if (tracker) tracker->markClosed();
    if (link.writer->pending() > 0 || (writeClosed.load() && !flags.muxed && !eos.load())) {
      startFlush();
      return;
    }
    finishNow();
  }

  void finishNow() {
    if (flags.muxed) {
      link.writer->close();
      auto keep = shared_from_this();
      if (!host->tasks().spawn(
              [](std::shared_ptr<State> s) -> Task<void> {
                (void)co_await sleepFor(kMuxCancelDelay);
                s->link.interrupt(closedConnError());
                s->cancelOnce();
              }(keep),
              "xray mux cancel"))
        endNow();
      return;
    }
    link.interrupt(closedConnError());
    cancelOnce();
  }

  void startFlush() {
    if (flushing.exchange(true)) return;
    if (!host->tasks().spawn(flushUplink(shared_from_this()), "xray uplink flush")) endNow();
  }

  // The outbound's dispatch has ended: it closed or interrupted our
  // downlink.
  bool outboundDone() const { return link.reader->closed() || link.reader->interrupted(); }

  static Task<void> flushUplink(std::shared_ptr<State> s) {
    auto wake = std::make_shared<std::atomic<bool>>(false);
    if (s->tracker) s->tracker->setWake([wake] { wake->store(true); });
    TimePoint start = s->clock().now();
    TimePoint lastMove = start;
    uint64_t lastTaken = s->link.writer->taken();
    Duration tick = std::chrono::milliseconds(5);
    std::optional<TimePoint> drainedAt;
    for (;;) {
      if (wake->load() || s->cancelled.load() || (s->core && s->core->sessionOver())) break;
      TimePoint now = s->clock().now();
      if (s->link.writer->pending() == 0) {
        if (!drainedAt) drainedAt = now;
        if (s->outboundDone() || now - *drainedAt >= kFlushLinger) break;
      }
      uint64_t taken = s->link.writer->taken();
      if (taken != lastTaken) {
        lastTaken = taken;
        lastMove = now;
      }
      if (now - lastMove >= kFlushStall || now - start >= kFlushLimit) break;
      if (!co_await sleepFor(tick)) break;
      tick = std::min<Duration>(tick * 2, std::chrono::milliseconds(250));
    }
    s->link.interrupt(closedConnError());
    s->cancelOnce();
  }
};

XrayStreamConn::XrayStreamConn(xray::Link link, Context ctx, CancelFunc cancel, XrayErrTrackerPtr tracker,
                               HostPort dest, XrayCorePtr core, XrayFlowHostPtr host, XrayStreamFlags flags)
    : st_(std::make_shared<State>()) {
  st_->link = std::move(link);
  st_->ctx = std::move(ctx);
  st_->cancelFn = std::move(cancel);
  st_->tracker = std::move(tracker);
  st_->dest = std::move(dest);
  st_->core = std::move(core);
  st_->host = std::move(host);
  st_->flags = flags;
}

XrayStreamConn::~XrayStreamConn() {
  // Dropped without a close: the flow still ends (through the flush).
  if (!st_->closed.load()) closeFlush();
  std::lock_guard lk(st_->wdMu);
  if (st_->wdTimer) st_->wdTimer->cancel();
  st_->wdTimer.reset();
}

size_t XrayStreamConn::pendingBytes() const { return st_->pendingBytes; }
bool XrayStreamConn::finished() const { return st_->cancelled.load(); }

HostPort XrayStreamConn::localAddr() const { return {"0.0.0.0", 0}; }
HostPort XrayStreamConn::remoteAddr() const { return st_->dest; }

void XrayStreamConn::setReadDeadline(std::optional<TimePoint> t) { st_->readDeadline = t; }

Task<Result<size_t>> XrayStreamConn::read(std::span<uint8_t> buf) {
  std::shared_ptr<State> s = st_;
  if (s->closed.load()) {
    Error first = s->tracker ? s->tracker->first() : Error{};
    if (first) co_return fail(s->wrapped(first));
    co_return fail(eofError());
  }
  if (buf.empty()) co_return size_t(0);
  if (s->pending.empty()) {
    if (s->readClosed.load()) co_return fail(eofError());
    std::optional<TimePoint> dl = s->readDeadline;
    if (dl && *dl <= s->clock().now()) co_return fail(timeoutError());
    Error e;
    bool timedOut = false;
    s->reading.store(true);
    if (dl) {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (s->link.reader->readInto(s->pending) || sleepUntil(*dl));
      if (r.index() == 0)
        e = std::get<0>(r);
      else
        timedOut = true;
    } else {
      e = co_await s->link.reader->readInto(s->pending);
    }
    s->reading.store(false);
    if (timedOut) co_return fail(timeoutError());
    if (e) {
      s->dropPending();
      if (is(e, eofError())) {
        s->eos.store(true);
        co_return fail(eofError());
      }
      if (s->closed.load()) co_return fail(closedConnError());
      if (is(e, xray::closedPipeError()) && !(s->tracker && s->tracker->first())) co_return fail(timeoutError());
      s->readErr.store(true);
      co_return fail(s->wrapped(e));
    }
    s->pendingBytes = xray::byteCount(s->pending);
    if (s->pendingBytes > 0 && s->tracker) s->tracker->noteData();
  }
  // Hand out what is buffered, front first.
  size_t n = 0;
  auto it = s->pending.begin();
  while (it != s->pending.end() && n < buf.size()) {
    auto bytes = (*it)->bytes();
    size_t take = std::min(bytes.size(), buf.size() - n);
    std::memcpy(buf.data() + n, bytes.data(), take);
    n += take;
    (*it)->advance(take);
    if ((*it)->empty()) ++it;
  }
  s->pending.erase(s->pending.begin(), it);
  s->pendingBytes -= std::min(s->pendingBytes, n);
  co_return n;
}

Task<Result<size_t>> XrayStreamConn::write(std::span<const uint8_t> buf) {
  std::shared_ptr<State> s = st_;
  if (s->closed.load() || s->writeClosed.load()) {
    Error first = s->tracker ? s->tracker->first() : Error{};
    co_return fail(first ? s->wrapped(first) : xray::closedPipeError());
  }
  xray::MultiBuffer mb = xray::copyToBuffers(buf);
  {
    std::lock_guard lk(s->wdMu);
    s->inWrite = true;
    s->writeStart = s->clock().now();
  }
  s->armWatchdog();
  Error e = co_await s->link.writer->write(std::move(mb));
  {
    std::lock_guard lk(s->wdMu);
    s->inWrite = false;
  }
  if (s->stalled.load()) co_return fail(timeoutError());
  if (e) co_return fail(s->wrapped(e));
  if (!s->wrote.exchange(true) && s->tracker)
    s->tracker->noteFirstWrite(
        std::chrono::duration_cast<std::chrono::nanoseconds>(s->clock().wallNow().time_since_epoch()).count());
  co_return buf.size();
}

Task<Error> XrayStreamConn::closeWrite() {
  std::shared_ptr<State> s = st_;
  if (s->writeClosed.exchange(true)) co_return Error{};
  if (!s->flags.muxed) s->link.writer->close();
  s->endDiscard();
  s->maybeRelease();
  co_return Error{};
}

Error XrayStreamConn::closeRead() {
  std::shared_ptr<State> s = st_;
  if (s->readClosed.exchange(true)) return {};
  if (!s->closed.load() && !s->writeClosed.load()) s->startDiscard();
  s->dropPending();
  s->maybeRelease();
  return {};
}

Error XrayStreamConn::close() {
  closeFlush();
  return {};
}

void XrayStreamConn::closeFlush() {
  std::shared_ptr<State> s = st_;
  if (s->closed.exchange(true)) return;
  s->endDiscard();
  s->readClosed.store(true);
  s->writeClosed.store(true);
  s->released.store(true);
  if (s->tracker) s->tracker->markClosed();
  s->dropPending();
  // No more reads: later downlink data is dropped by the engine's side.
  s->link.reader->discard();
  if (s->reading.load()) s->link.reader->interrupt(closedConnError());
  if (!s->flags.muxed) s->link.writer->close();
  s->startFlush();
}

}  // namespace lumarin::config
