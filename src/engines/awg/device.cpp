#include "engines/awg/device.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/format.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "engines/awg/bind.h"
#include "engines/awg/device_core.h"

namespace lumarin::awg {

namespace {

using udp = asio::ip::udp;

// Packets handed over from other threads and not yet taken in by the loop.
constexpr size_t kMaxHandoff = 1024;
// Batches read in one go before the loop yields to other work.
constexpr int kReceiveRounds = 8;

}  // namespace

struct Device::Impl final : CoreOutput, std::enable_shared_from_this<Impl> {
  DeviceOptions opts;
  Clock* clock;
  std::unique_ptr<DeviceCore> core;
  std::shared_ptr<UdpBind> bind;
  bool up = false;
  bool closed = false;
  TaskGroup tasks{"awg device"};
  std::shared_ptr<TimerHandle> timer;
  std::optional<TimePoint> armedAt;
  DeviceStats stats;
  bool flushPosted = false;
  bool writerWaiting = false;
  uint16_t configuredPort = 0;
  uint32_t configuredMark = 0;
  std::atomic<size_t> handoff{0};
  std::vector<UdpBind::Datagram> batch;

  explicit Impl(DeviceOptions o) : opts(std::move(o)) {
    clock = opts.clock ? opts.clock : &Runtime::get().clock();
    core = std::make_unique<DeviceCore>(*clock, *this, opts.logger, opts.mtu);
  }

  Error sendDatagram(const Endpoint& to, std::span<const uint8_t> d, Kind kind) override {
    if (closed || !bind) return Error::make("the device is down");
    if (kind == Kind::Handshake) {
      Error e = bind->hasQueued() ? systemError(EAGAIN) : bind->sendNow(to, d);
      if (!e) {
        ++stats.datagramsOut;
        return {};
      }
      if (!isErrno(e, EAGAIN) && !isErrno(e, EWOULDBLOCK)) {
        ++stats.sendErrors;
        return e;
      }
      // The socket is full: the message waits behind the queued ones.
    }
    if (!bind->queue(to, d)) {
      ++stats.sendQueueDrops;
      return {};  // a full queue drops like a full link: not an error of the path
    }
    scheduleFlush();
    return {};
  }

  // Everything queued within one turn of the loop leaves in one batch.
  void scheduleFlush() {
    if (flushPosted || writerWaiting) return;
    flushPosted = true;
    std::weak_ptr<Impl> w = weak_from_this();
    asio::post(Runtime::get().executor(), [w] {
      if (auto s = w.lock()) {
        s->flushPosted = false;
        s->flush();
      }
    });
  }

  void flush() {
    if (closed || !bind || !bind->hasQueued() || writerWaiting) return;
    UdpBind::Flushed f = bind->flush();
    stats.datagramsOut += f.sent;
    if (f.err) {
      ++stats.sendErrors;
      opts.logger.errorf("Failed to send data packets: %v", f.err);
    }
    if (f.wouldBlock) {
      writerWaiting = true;
      tasks.spawn(awaitWritable(shared_from_this(), bind), "awg device send queue");
    }
  }

  static Task<void> awaitWritable(std::shared_ptr<Impl> self, std::shared_ptr<UdpBind> b) {
    auto [ec] = co_await b->socket().async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    self->writerWaiting = false;
    if (ec || self->closed || b != self->bind) co_return;
    self->flush();
  }

  void deliverPacket(std::span<const uint8_t> p) override {
    if (!closed && opts.inbound) opts.inbound(p);
  }

  static Task<void> receiveLoop(std::shared_ptr<Impl> self, std::shared_ptr<UdpBind> b) {
    for (;;) {
      auto [ec] = co_await b->socket().async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (self->closed || b != self->bind || ec == asio::error::operation_aborted) co_return;
      for (int round = 0; round < kReceiveRounds; ++round) {
        Error e = b->receiveBatch(self->batch);
        if (e) {
          // ICMP errors of earlier sends surface here; the socket stays usable.
          self->opts.logger.verbosef("Failed to receive packet: %v", e);
          break;
        }
        if (self->batch.empty()) break;
        for (auto& d : self->batch) {
          ++self->stats.datagramsIn;
          self->core->receiveDatagram(d.from, d.data);
          if (self->closed || b != self->bind) co_return;
        }
        // What this batch released (the stack's answers to acknowledgements)
        // leaves now: held over several batches it would reach the peer as
        // one burst, more than its socket may hold.
        self->flush();
      }
      self->rearm();
    }
  }

  void rearm() {
    if (closed) return;
    auto d = core->nextDeadline();
    if (!d) return;
    if (armedAt && *armedAt <= *d) return;
    if (timer) timer->cancel();
    armedAt = d;
    std::weak_ptr<Impl> w = weak_from_this();
    timer = clock->callAt(*d, [w] {
      if (auto s = w.lock()) s->onTimer();
    });
  }

  void onTimer() {
    armedAt.reset();
    timer.reset();
    if (closed) return;
    core->tick();
    rearm();
  }

  Error rebind() {
    const DeviceConfig& c = core->config();
    auto b = UdpBind::open(Runtime::get().executor(), opts.bindAddress, c.listenPort, c.fwmark);
    if (!b) return b.error();
    bind = std::shared_ptr<UdpBind>(std::move(*b));
    configuredPort = c.listenPort;
    configuredMark = c.fwmark;
    writerWaiting = false;
    tasks.spawn(receiveLoop(shared_from_this(), bind), "awg device receive");
    opts.logger.verbosef("UDP bind has been updated");
    return {};
  }

  void shutdown() {
    if (closed) return;
    closed = true;
    if (timer) timer->cancel();
    timer.reset();
    if (bind) {
      boost::system::error_code ec;
      bind->socket().close(ec);
    }
    core->clear();
    if (up) opts.logger.verbosef("Interface state was Up, requested Down, now Down");
    up = false;
    tasks.cancel();
  }
};

Device::Device(DeviceOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Device::~Device() { closeNow(); }

Error Device::ipcSet(std::string_view uapi) {
  if (impl_->closed) return Error::make("the device is closed");
  if (Error e = impl_->core->set(uapi)) return e;
  const DeviceConfig& c = impl_->core->config();
  if (impl_->up && (c.listenPort != impl_->configuredPort || c.fwmark != impl_->configuredMark)) {
    auto old = impl_->bind;
    if (Error e = impl_->rebind()) return e;
    boost::system::error_code ec;
    old->socket().close(ec);
  }
  impl_->rearm();
  return {};
}

std::string Device::ipcGet() const { return impl_->core->get(impl_->bind ? impl_->bind->port() : 0); }

Error Device::up() {
  if (impl_->closed) return Error::make("the device is closed");
  if (impl_->up) return {};
  if (Error e = impl_->rebind()) return e;
  impl_->up = true;
  impl_->opts.logger.verbosef("Interface state was Down, requested Up, now Up");
  impl_->rearm();
  return {};
}

bool Device::isUp() const { return impl_->up; }

Error Device::rebind() {
  if (!impl_->up || impl_->closed) return Error::make("the device is not up");
  auto old = impl_->bind;
  if (Error e = impl_->rebind()) return e;
  boost::system::error_code ec;
  old->socket().close(ec);
  return {};
}

Task<void> Device::close() {
  auto self = impl_;
  self->shutdown();
  co_await self->tasks.wait();
}

void Device::closeNow() { impl_->shutdown(); }

SendStatus Device::sendPacket(std::span<const uint8_t> ipPacket) {
  if (!Runtime::get().onLoopThread()) {
    // A stack that emits from another thread: the packet moves to the loop,
    // where the core lives. The hand-off is bounded like a device queue.
    if (impl_->handoff.load(std::memory_order_relaxed) >= kMaxHandoff) return SendStatus::Dropped;
    impl_->handoff.fetch_add(1, std::memory_order_relaxed);
    std::weak_ptr<Impl> w = impl_;
    asio::post(Runtime::get().executor(), [w, p = std::vector<uint8_t>(ipPacket.begin(), ipPacket.end())] {
      auto self = w.lock();
      if (!self) return;
      self->handoff.fetch_sub(1, std::memory_order_relaxed);
      if (!self->up || self->closed) return;
      self->core->sendPacket(p);
      self->rearm();
    });
    return SendStatus::Sent;
  }
  if (!impl_->up || impl_->closed) return SendStatus::Dropped;
  SendStatus s = impl_->core->sendPacket(ipPacket);
  impl_->rearm();
  return s;
}

int Device::mtu() const { return impl_->opts.mtu; }

uint16_t Device::boundPort() const { return impl_->bind ? impl_->bind->port() : 0; }

std::optional<WallTime> Device::lastHandshake() const {
  std::optional<WallTime> last;
  for (size_t i = 0; i < impl_->core->peerCount(); ++i) {
    auto t = impl_->core->peer(i)->lastHandshake();
    if (t && (!last || *t > *last)) last = t;
  }
  return last;
}

DeviceStats Device::stats() const { return impl_->stats; }

DeviceCore& Device::core() { return *impl_->core; }

}  // namespace lumarin::awg
