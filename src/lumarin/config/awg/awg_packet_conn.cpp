#include "lumarin/config/awg/awg_packet_conn.h"

#include <atomic>

#include "base/format.h"
#include "base/runtime.h"

namespace lumarin::config {

namespace ip = boost::asio::ip;

void AWGLazyDeadline::set(std::optional<TimePoint> t, const Apply& apply) {
  bool now = false;
  {
    std::lock_guard lk(mu_);
    want_ = t;
    if (t && (!armed_ || *t < *armed_)) {
      armed_ = t;
      now = true;
    }
  }
  if (now) apply(t);
}

bool AWGLazyDeadline::rearm(TimePoint now, const Apply& apply) {
  std::optional<TimePoint> w;
  {
    std::lock_guard lk(mu_);
    if (want_ && *want_ <= now) return false;
    w = want_;
    armed_ = w;
  }
  apply(w);
  return true;
}

std::optional<TimePoint> AWGLazyDeadline::wanted() const {
  std::lock_guard lk(mu_);
  return want_;
}

std::optional<TimePoint> AWGLazyDeadline::armed() const {
  std::lock_guard lk(mu_);
  return armed_;
}

struct AWGPacketConn::State {
  std::shared_ptr<PacketConn> v4, v6;  // at most one open
  std::atomic<bool> closed{false};
  std::once_flag closeOnce;
  AWGLazyDeadline readDl, writeDl;

  PacketConn* open() const { return v4 ? v4.get() : v6.get(); }
};

namespace {

bool isV4(const ip::address& a) { return a.is_v4() || a.to_v6().is_v4_mapped(); }

}  // namespace

Result<PacketConnPtr> AWGPacketConn::open(std::shared_ptr<awg::netstack::Netstack> stack,
                                          const std::vector<ip::address>& locals) {
  auto s = std::make_shared<State>();
  const ip::address* pick = nullptr;
  for (const auto& a : locals)
    if (isV4(a)) {
      pick = &a;
      break;
    }
  if (!pick)
    for (const auto& a : locals)
      if (!isV4(a)) {
        pick = &a;
        break;
      }
  if (!pick) return fail(Error::make("awg: the tunnel has no usable local address for UDP"));
  HostPort local{pick->to_string(), 0};
  auto sock = stack->listenUDP(local);
  if (!sock) return fail(errorf("awg: open UDP socket on %s: %w", pick->to_string(), sock.error()));
  (isV4(*pick) ? s->v4 : s->v6) = std::shared_ptr<PacketConn>(std::move(*sock));
  return PacketConnPtr(new AWGPacketConn(std::move(s)));
}

AWGPacketConn::~AWGPacketConn() { (void)close(); }

Task<Result<std::pair<size_t, HostPort>>> AWGPacketConn::readFrom(std::span<uint8_t> buf) {
  std::shared_ptr<State> s = st_;
  std::shared_ptr<PacketConn> sock = s->v4 ? s->v4 : s->v6;
  for (;;) {
    if (s->closed.load()) co_return fail(closedConnError());
    auto r = co_await sock->readFrom(buf);
    if (r || !is(r.error(), timeoutError())) co_return r;
    if (!s->readDl.rearm(Runtime::get().clock().now(), [&](std::optional<TimePoint> t) { sock->setReadDeadline(t); }))
      co_return r;
  }
}

Task<Result<size_t>> AWGPacketConn::writeTo(std::span<const uint8_t> buf, const HostPort& dst) {
  std::shared_ptr<State> s = st_;
  boost::system::error_code ec;
  ip::address a = ip::make_address(dst.host, ec);
  bool v4 = !ec && isV4(a);
  std::shared_ptr<PacketConn> sock = v4 ? s->v4 : s->v6;
  if (!sock) co_return fail(errorf("awg: no %s address on the tunnel for %s", v4 ? "IPv4" : "IPv6", dst.str()));
  for (;;) {
    if (s->closed.load()) co_return fail(closedConnError());
    auto r = co_await sock->writeTo(buf, dst);
    if (r || !is(r.error(), timeoutError())) co_return r;
    if (!s->writeDl.rearm(Runtime::get().clock().now(), [&](std::optional<TimePoint> t) { sock->setWriteDeadline(t); }))
      co_return r;
  }
}

Error AWGPacketConn::close() {
  State& s = *st_;
  Error first;
  std::call_once(s.closeOnce, [&] {
    s.closed.store(true);
    if (s.v4) first = s.v4->close();
    if (s.v6) {
      Error e = s.v6->close();
      if (!first) first = e;
    }
  });
  return first;
}

void AWGPacketConn::setReadDeadline(std::optional<TimePoint> t) {
  PacketConn* sock = st_->open();
  st_->readDl.set(t, [sock](std::optional<TimePoint> d) { sock->setReadDeadline(d); });
}

void AWGPacketConn::setWriteDeadline(std::optional<TimePoint> t) {
  PacketConn* sock = st_->open();
  st_->writeDl.set(t, [sock](std::optional<TimePoint> d) { sock->setWriteDeadline(d); });
}

HostPort AWGPacketConn::localAddr() const { return st_->open()->localAddr(); }

}  // namespace lumarin::config
