#include "engines/awg/device.h"

#include <sys/socket.h>

#include <atomic>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_conn.h"
#include "base/async.h"
#include "base/format.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "engines/awg/device_core.h"

namespace lumarin::awg {

namespace {

using udp = asio::ip::udp;

constexpr size_t kMaxSendQueue = 1024;
// Packets handed over from other threads and not yet taken in by the loop.
constexpr size_t kMaxHandoff = 1024;
// Socket buffers large enough for a burst of a bulk transfer: the default
// (about 200 KiB) overflows while the loop is busy encrypting, and every
// dropped datagram costs the inner TCP a retransmission.
constexpr int kSocketBuffer = 4 << 20;
// Datagrams read in one go before the loop yields to other work.
constexpr int kReceiveBurst = 64;

Endpoint fromAsio(const udp::endpoint& ep) {
  Endpoint e;
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), e.ip.b.begin());
  } else {
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), e.ip.b.begin());
    e.ip.v6 = true;
  }
  e.port = ep.port();
  return e;
}

udp::endpoint toAsio(const Endpoint& e, bool socketIsV6) {
  if (e.ip.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(e.ip.b.begin(), e.ip.b.end(), b.begin());
    return udp::endpoint(asio::ip::address_v6(b), e.port);
  }
  asio::ip::address_v4::bytes_type b;
  std::copy(e.ip.b.begin(), e.ip.b.begin() + 4, b.begin());
  asio::ip::address_v4 v4(b);
  if (socketIsV6) return udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, v4), e.port);
  return udp::endpoint(v4, e.port);
}

Error ecError(const boost::system::error_code& ec) {
  return systemError(std::error_code(ec.value(), std::system_category()));
}

}  // namespace

struct Device::Impl final : CoreOutput, std::enable_shared_from_this<Impl> {
  DeviceOptions opts;
  Clock* clock;
  std::unique_ptr<DeviceCore> core;
  std::shared_ptr<udp::socket> sock;
  bool sockV6 = false;
  bool up = false;
  bool closed = false;
  TaskGroup tasks{"awg device"};
  std::shared_ptr<TimerHandle> timer;
  std::optional<TimePoint> armedAt;
  DeviceStats stats;
  std::deque<std::pair<udp::endpoint, std::vector<uint8_t>>> sendQueue;
  bool flushing = false;
  uint16_t boundPort = 0;
  uint16_t configuredPort = 0;
  uint32_t configuredMark = 0;
  std::atomic<size_t> handoff{0};

  explicit Impl(DeviceOptions o) : opts(std::move(o)) {
    clock = opts.clock ? opts.clock : &Runtime::get().clock();
    core = std::make_unique<DeviceCore>(*clock, *this, opts.logger, opts.mtu);
  }

  Error sendDatagram(const Endpoint& to, std::span<const uint8_t> d) override {
    if (closed || !sock) return Error::make("the device is down");
    udp::endpoint ep = toAsio(to, sockV6);
    if (!sendQueue.empty()) return enqueue(ep, d);
    boost::system::error_code ec;
    sock->send_to(asio::buffer(d.data(), d.size()), ep, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return enqueue(ep, d);
    if (ec) {
      ++stats.sendErrors;
      return ecError(ec);
    }
    ++stats.datagramsOut;
    return {};
  }

  Error enqueue(const udp::endpoint& ep, std::span<const uint8_t> d) {
    if (sendQueue.size() >= kMaxSendQueue) {
      ++stats.sendQueueDrops;
      return {};  // a full socket drops like a full link: not an error of the path
    }
    sendQueue.emplace_back(ep, std::vector<uint8_t>(d.begin(), d.end()));
    if (!flushing) {
      flushing = true;
      tasks.spawn(flush(shared_from_this(), sock), "awg device send queue");
    }
    return {};
  }

  static Task<void> flush(std::shared_ptr<Impl> self, std::shared_ptr<udp::socket> s) {
    while (!self->closed && s == self->sock && !self->sendQueue.empty()) {
      auto [wec] = co_await s->async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (wec || self->closed || s != self->sock) break;
      while (!self->sendQueue.empty()) {
        auto& [ep, d] = self->sendQueue.front();
        boost::system::error_code ec;
        s->send_to(asio::buffer(d), ep, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
          ++self->stats.sendErrors;
          self->opts.logger.errorf("Failed to send queued datagram to %s: %v", fromAsio(ep).str(), ecError(ec));
        } else {
          ++self->stats.datagramsOut;
        }
        self->sendQueue.pop_front();
      }
    }
    self->flushing = false;
  }

  void deliverPacket(std::span<const uint8_t> p) override {
    if (!closed && opts.inbound) opts.inbound(p);
  }

  void handle(const udp::endpoint& from, std::span<uint8_t> d) {
    ++stats.datagramsIn;
    core->receiveDatagram(fromAsio(from), d);
  }

  static Task<void> receiveLoop(std::shared_ptr<Impl> self, std::shared_ptr<udp::socket> s) {
    std::vector<uint8_t> buf(kMaxDatagram + 1);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (self->closed || s != self->sock) co_return;
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // ICMP errors of earlier sends surface here; the socket stays usable.
        self->opts.logger.verbosef("Failed to receive %s packet: %v", std::string(self->sockV6 ? "v6" : "v4"),
                                   ecError(ec));
        continue;
      }
      if (n <= kMaxDatagram) self->handle(from, std::span(buf.data(), n));
      for (int i = 0; i < kReceiveBurst && !self->closed && s == self->sock; ++i) {
        boost::system::error_code rec;
        size_t m = s->receive_from(asio::buffer(buf), from, 0, rec);
        if (rec) break;
        if (m <= kMaxDatagram) self->handle(from, std::span(buf.data(), m));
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

  Error bind() {
    auto ex = Runtime::get().executor();
    auto s = std::make_shared<udp::socket>(ex);
    boost::system::error_code ec;
    bool v6 = false;
    uint16_t port = core->config().listenPort;
    if (!opts.bindAddress.empty()) {
      auto a = asio::ip::make_address(opts.bindAddress, ec);
      if (ec) return errorf("bind address %q: %w", opts.bindAddress, ecError(ec));
      s->open(a.is_v6() ? udp::v6() : udp::v4(), ec);
      if (!ec) {
        if (Error e = prepare(*s)) return e;
        s->bind(udp::endpoint(a, port), ec);
      }
      v6 = a.is_v6();
    } else {
      s->open(udp::v6(), ec);
      if (!ec) {
        s->set_option(asio::ip::v6_only(false), ec);
        if (!ec) {
          if (Error e = prepare(*s)) return e;
          s->bind(udp::endpoint(udp::v6(), port), ec);
        }
        v6 = !ec;
      }
      if (ec) {
        s = std::make_shared<udp::socket>(ex);
        s->open(udp::v4(), ec);
        if (!ec) {
          if (Error e = prepare(*s)) return e;
          s->bind(udp::endpoint(udp::v4(), port), ec);
        }
        v6 = false;
      }
    }
    if (ec) return errorf("listen udp port %d: %w", int(port), ecError(ec));
    s->non_blocking(true, ec);
    if (sock) {
      boost::system::error_code ignored;
      sock->close(ignored);
    }
    sock = s;
    sockV6 = v6;
    boundPort = s->local_endpoint(ec).port();
    configuredPort = port;
    configuredMark = core->config().fwmark;
    sendQueue.clear();
    tasks.spawn(receiveLoop(shared_from_this(), s), "awg device receive");
    opts.logger.verbosef("UDP bind has been updated");
    return {};
  }

  Error prepare(udp::socket& s) {
    if (Error e = applyDirectSocketSettings(s.native_handle())) return errorf("socket settings: %w", e);
    for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
      // The forced size needs CAP_NET_ADMIN; without it the system's cap applies.
      if (::setsockopt(s.native_handle(), SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0)
        (void)::setsockopt(s.native_handle(), SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
    uint32_t mark = core->config().fwmark;
    if (mark != 0 && ::setsockopt(s.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return errorf("setsockopt SO_MARK: %w", systemError(errno));
    return {};
  }

  void shutdown() {
    if (closed) return;
    closed = true;
    if (timer) timer->cancel();
    timer.reset();
    if (sock) {
      boost::system::error_code ec;
      sock->close(ec);
    }
    sendQueue.clear();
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
  if (impl_->up && (c.listenPort != impl_->configuredPort || c.fwmark != impl_->configuredMark))
    if (Error e = impl_->bind()) return e;
  impl_->rearm();
  return {};
}

std::string Device::ipcGet() const { return impl_->core->get(impl_->boundPort); }

Error Device::up() {
  if (impl_->closed) return Error::make("the device is closed");
  if (impl_->up) return {};
  if (Error e = impl_->bind()) return e;
  impl_->up = true;
  impl_->opts.logger.verbosef("Interface state was Down, requested Up, now Up");
  impl_->rearm();
  return {};
}

bool Device::isUp() const { return impl_->up; }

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

uint16_t Device::boundPort() const { return impl_->boundPort; }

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
