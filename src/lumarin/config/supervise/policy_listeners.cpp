// The packet listeners of the traffic policy: the blackhole (blockUDP) and
// the QUIC drop (blockQUIC).
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.h"
#include "lumarin/config/supervise/traffic_policy.h"

namespace lumarin::config {

namespace {

const Error& udpBlockedError() {
  static const Error e = Error::make("udp blocked by traffic policy");
  return e;
}

// Never sends, never receives: a read waits for the close or its deadline.
class BlackholeConn final : public PacketConn {
 public:
  BlackholeConn() {
    auto [c, cancel] = withCancel(Context::background());
    closedCtx_ = std::move(c);
    closeFn_ = std::move(cancel);
    renewDeadlineSignal();
  }
  ~BlackholeConn() override {
    closeFn_();
    deadlineChanged_();
  }

  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t>) override {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      if (closedCtx_.done()) co_return fail(closedConnError());
      auto& clock = Runtime::get().clock();
      if (readDeadline_ && *readDeadline_ <= clock.now()) co_return fail(timeoutError());
      Context changed = deadlineCtx_;
      if (readDeadline_) {
        co_await (waitDone(closedCtx_) || waitDone(changed) || sleepUntil(*readDeadline_));
      } else {
        co_await (waitDone(closedCtx_) || waitDone(changed));
      }
    }
  }
  Task<Result<size_t>> writeTo(std::span<const uint8_t>, const HostPort&) override {
    if (closedCtx_.done()) co_return fail(closedConnError());
    co_return fail(udpBlockedError());
  }
  Error close() override {
    closeFn_();
    return {};
  }
  void setReadDeadline(std::optional<TimePoint> t) override {
    readDeadline_ = t;
    renewDeadlineSignal();
  }
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {"0.0.0.0", 0}; }

 private:
  // Wakes readers parked on the old deadline so they look at the new one.
  void renewDeadlineSignal() {
    if (deadlineChanged_) deadlineChanged_();
    auto [c, cancel] = withCancel(Context::background());
    deadlineCtx_ = std::move(c);
    deadlineChanged_ = std::move(cancel);
  }

  Context closedCtx_;
  CancelFunc closeFn_;
  Context deadlineCtx_;
  CancelFunc deadlineChanged_;
  std::optional<TimePoint> readDeadline_;
};

bool toPort443(const HostPort& dst) { return dst.port == 443; }

// Datagrams to port 443 are reported sent and dropped; the rest pass.
class QUICDropConn final : public PacketConn {
 public:
  explicit QUICDropConn(PacketConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override {
    return inner_->readFrom(buf);
  }
  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override {
    if (toPort443(dst)) co_return buf.size();
    co_return co_await inner_->writeTo(buf, dst);
  }
  Error close() override { return inner_->close(); }
  void setReadDeadline(std::optional<TimePoint> t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { inner_->setWriteDeadline(t); }
  HostPort localAddr() const override { return inner_->localAddr(); }

 private:
  PacketConnPtr inner_;
};

Task<Result<PacketConnPtr>> listenBlackhole() { co_return PacketConnPtr(std::make_unique<BlackholeConn>()); }

Task<Result<PacketConnPtr>> listenQUICDrop(PacketListenerPtr inner, Context ctx) {
  auto r = co_await inner->listenPacket(std::move(ctx));
  if (!r) co_return fail(r.error());
  co_return PacketConnPtr(std::make_unique<QUICDropConn>(std::move(*r)));
}

}  // namespace

PacketListenerPtr newBlackholeListener(ConnectionProviderInfo info) {
  PacketListener l{std::move(info), [](Context) { return listenBlackhole(); }};
  l.knownUDPFailure = [] { return std::string(kBlockUDPReason); };
  return std::make_shared<const PacketListener>(std::move(l));
}

PacketListenerPtr newQUICDropListener(PacketListenerPtr inner) {
  PacketListener l{inner->info, [inner](Context ctx) { return listenQUICDrop(inner, std::move(ctx)); }};
  l.inner = inner;
  return std::make_shared<const PacketListener>(std::move(l));
}

}  // namespace lumarin::config
