#include "engines/xray/mux_outbound.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>

#include <boost/asio/post.hpp>

#include "base/async.h"
#include "base/runtime.h"
#include "base/format.h"
#include "base/task_group.h"
#include "engines/proto/common/async_event.h"
#include "engines/xray/context_slots.h"

namespace lumarin::xray {

const Error& udp443RefusedError() {
  static const Error e = Error::make("xray: UDP to port 443 is refused on the mux (xudpProxyUDP443 reject)");
  return e;
}

MuxPool::MuxPool(StreamEndpointPtr carrier, proto::MuxOptions opts)
    : carrier_(std::move(carrier)), opts_(opts), current_(std::make_shared<proto::MuxClient>(carrier_, opts_)) {}

MuxPool::~MuxPool() { close(); }

namespace {

// A client's carriers are loop state: retired clients are looked at and
// destroyed (which fails their carriers, ending the sessions on them) there,
// whatever thread retires or releases.
void onLoop(std::function<void()> fn) {
  if (Runtime::get().onLoopThread()) fn();
  else asio::post(Runtime::get().executor(), std::move(fn));
}

}  // namespace

proto::MuxClientPtr MuxPool::current() const {
  std::lock_guard lk(mu_);
  return current_;
}

void MuxPool::retire() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    retired_.push_back(std::move(current_));
    current_ = std::make_shared<proto::MuxClient>(carrier_, opts_);
  }
  // Retired clients whose carriers all idled out are done with.
  onLoop([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<proto::MuxClientPtr> done;
    {
      std::lock_guard lk(self->mu_);
      auto idle = std::partition(self->retired_.begin(), self->retired_.end(),
                                 [](const proto::MuxClientPtr& c) { return c->connections() != 0; });
      done.assign(std::make_move_iterator(idle), std::make_move_iterator(self->retired_.end()));
      self->retired_.erase(idle, self->retired_.end());
    }
  });
}

void MuxPool::release() {
  std::vector<proto::MuxClientPtr> doomed;
  {
    std::lock_guard lk(mu_);
    doomed.swap(retired_);
  }
  onLoop([doomed = std::move(doomed)]() mutable { doomed.clear(); });
}

void MuxPool::close() {
  std::vector<proto::MuxClientPtr> doomed;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    doomed.swap(retired_);
    if (current_) doomed.push_back(std::move(current_));
  }
  if (!doomed.empty()) onLoop([doomed = std::move(doomed)]() mutable { doomed.clear(); });
}

namespace {

// A mux session's carrier is shared by other flows: it is not the flow's
// own carrier, whatever dials it first.
Context withoutCarrierSlot(const Context& ctx) {
  if (!ctx.value(kCarrierSlot)) return ctx;
  return ctx.withValue(kCarrierSlot, std::shared_ptr<CarrierSlot>());
}

Task<Result<StreamConnPtr>> poolDial(std::shared_ptr<MuxPool> pool, Context ctx, std::string address) {
  auto client = pool->current();
  if (!client) co_return fail(Error::make("xray: the outbound is closed"));
  co_return co_await client->dialStream(withoutCarrierSlot(ctx), std::move(address));
}

// XUDP with datagrams to port 443 refused.
class Refuse443Conn final : public PacketConn {
 public:
  explicit Refuse443Conn(PacketConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override { return inner_->readFrom(buf); }
  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override {
    if (dst.port == 443) return [](Error e) -> Task<Result<size_t>> { co_return fail(e); }(udp443RefusedError());
    return inner_->writeTo(buf, dst);
  }
  Error close() override { return inner_->close(); }
  void setReadDeadline(std::optional<TimePoint> t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { inner_->setWriteDeadline(t); }
  HostPort localAddr() const override { return inner_->localAddr(); }

 private:
  PacketConnPtr inner_;
};

// XUDP for everything but port 443, which goes over a packet connection of
// its own (opened with the first such datagram). Both are read by tasks of
// the connection into one queue.
class Split443Conn final : public PacketConn {
 public:
  Split443Conn(PacketConnPtr mux, PacketListenerPtr plain, Context ctx) : st_(std::make_shared<State>()) {
    st_->mux = std::move(mux);
    st_->plainListener = std::move(plain);
    st_->ctx = std::move(ctx);
    st_->tasks.spawn(readInto(st_, st_->mux.get(), true), "xray udp/443 split reader");
  }
  ~Split443Conn() override { close(); }

  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override {
    auto st = st_;
    for (;;) {
      if (st->closed) co_return fail(closedConnError());
      if (!st->queue.empty()) {
        auto [data, from] = std::move(st->queue.front());
        st->queue.pop_front();
        size_t n = std::min(buf.size(), data.size());
        std::memcpy(buf.data(), data.data(), n);
        co_return std::pair{n, from};
      }
      if (st->err) co_return fail(st->err);
      auto w = co_await st->ev.wait(readDeadline_);
      if (w == proto::AsyncEvent::Woken::Deadline) co_return fail(Error::wrap("read udp: i/o timeout", {timeoutError()}));
      if (w == proto::AsyncEvent::Woken::Cancelled) co_return fail(canceledError());
    }
  }

  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override {
    auto st = st_;
    if (st->closed) co_return fail(closedConnError());
    if (dst.port != 443) co_return co_await st->mux->writeTo(buf, dst);
    if (!st->plain) {
      auto pc = co_await st->plainListener->listenPacket(st->ctx);
      if (!pc) co_return fail(pc.error());
      if (st->closed) {
        (*pc)->close();
        co_return fail(closedConnError());
      }
      if (!st->plain) {
        st->plain = std::move(*pc);
        st->tasks.spawn(readInto(st, st->plain.get(), false), "xray udp/443 plain reader");
      }
    }
    co_return co_await st->plain->writeTo(buf, dst);
  }

  Error close() override {
    auto st = st_;
    if (st->closed) return {};
    st->closed = true;
    st->mux->close();
    if (st->plain) st->plain->close();
    st->tasks.cancel();
    st->ev.notifyAll();
    return {};
  }
  void setReadDeadline(std::optional<TimePoint> t) override { readDeadline_ = t; }
  void setWriteDeadline(std::optional<TimePoint> t) override {
    st_->mux->setWriteDeadline(t);
    if (st_->plain) st_->plain->setWriteDeadline(t);
  }
  HostPort localAddr() const override { return st_->mux->localAddr(); }

 private:
  static constexpr size_t kMaxQueued = 256;
  struct State {
    PacketConnPtr mux, plain;
    PacketListenerPtr plainListener;
    Context ctx;
    std::deque<std::pair<std::vector<uint8_t>, HostPort>> queue;
    proto::AsyncEvent ev;
    Error err;
    bool closed = false;
    TaskGroup tasks{"xray udp/443 split"};
  };

  // Reads one inner connection into the queue; the mux connection's end
  // ends the whole connection's reads.
  static Task<void> readInto(std::shared_ptr<State> st, PacketConn* pc, bool primary) {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto r = co_await pc->readFrom(buf);
      if (!r) {
        if (primary && !st->err) st->err = r.error();
        st->ev.notifyAll();
        co_return;
      }
      if (st->queue.size() < kMaxQueued) st->queue.emplace_back(std::vector<uint8_t>(buf.begin(), buf.begin() + r->first), r->second);
      st->ev.notifyAll();
    }
  }

  std::shared_ptr<State> st_;
  std::optional<TimePoint> readDeadline_;
};

Task<Result<PacketConnPtr>> poolListen(std::shared_ptr<MuxPool> pool, std::string udp443, PacketListenerPtr plain, Context ctx) {
  auto client = pool->current();
  if (!client) co_return fail(Error::make("xray: the outbound is closed"));
  Context c = withoutCarrierSlot(ctx);
  auto pc = co_await client->listenXudp(c);
  if (!pc) co_return fail(pc.error());
  if (udp443 == "reject") co_return std::make_unique<Refuse443Conn>(std::move(*pc));
  if (udp443 == "skip" && plain) co_return std::make_unique<Split443Conn>(std::move(*pc), std::move(plain), c);
  co_return std::move(*pc);
}

}  // namespace

StreamDialerPtr newMuxPoolStreamDialer(std::shared_ptr<MuxPool> pool) {
  ConnectionProviderInfo info = pool->current() ? pool->current()->info() : ConnectionProviderInfo{ConnType::Tunneled, ""};
  return std::make_shared<const StreamDialer>(StreamDialer{
      info, [pool](Context ctx, std::string address) { return poolDial(pool, std::move(ctx), std::move(address)); }});
}

PacketListenerPtr newMuxPoolPacketListener(std::shared_ptr<MuxPool> pool, std::string udp443, PacketListenerPtr plain) {
  ConnectionProviderInfo info = pool->current() ? pool->current()->info() : ConnectionProviderInfo{ConnType::Tunneled, ""};
  return std::make_shared<const PacketListener>(PacketListener{
      info, [pool, udp443, plain](Context ctx) { return poolListen(pool, udp443, plain, std::move(ctx)); }});
}

}  // namespace lumarin::xray
