#include "lumarin/split/split_udp.h"

#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.h"
#include "base/format.h"
#include "base/log.h"

namespace lumarin::split {

namespace {

// A wake-up for coroutines waiting on a condition: take current() before
// checking the condition, wait for it to be done, check again. notify()
// wakes every waiter of the current round and starts the next one.
class Signal {
 public:
  Signal() { std::tie(ctx_, fire_) = withCancel(Context::background()); }
  Context current() const {
    std::lock_guard lk(mu_);
    return ctx_;
  }
  void notify() {
    CancelFunc fire;
    {
      std::lock_guard lk(mu_);
      fire = std::move(fire_);
      std::tie(ctx_, fire_) = withCancel(Context::background());
    }
    fire();
  }

 private:
  mutable std::mutex mu_;
  Context ctx_;
  CancelFunc fire_;
};

struct Datagram {
  std::vector<uint8_t> data;
  HostPort addr;
  Error err;  // a failed read of the direct socket ends the flow's reads
};

// The state of one split UDP connection, shared by its reader, its writers,
// the pump and opener tasks, and the session (which closes it at the
// tunnel's stop). Sockets are used on the loop only; the fields are guarded
// by mu.
struct SplitFlow final : LiveEntry, std::enable_shared_from_this<SplitFlow> {
  SplitFlow(std::weak_ptr<AppleSplitSession> s, PacketListenerPtr opener, std::function<bool()> usable,
            PacketConnPtr directSocket)
      : session(std::move(s)),
        tunnelOpener(std::move(opener)),
        tunnelUsable(std::move(usable)),
        direct(std::move(directSocket)) {}

  void closeAtStop() override {
    onLoop([self = shared_from_this()] { self->closeNow(); });
  }

  void closeNow() {
    std::vector<PacketConn*> sockets;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      queue.clear();
      sockets.push_back(direct.get());
      if (tunnel) sockets.push_back(tunnel.get());
    }
    for (PacketConn* s : sockets) s->close();
    readable.notify();
    space.notify();
    if (auto s = session.lock()) s->remove(id);
  }

  // Starts a task of this flow in its session's group; false when the
  // session (the tunnel) is gone or stopping.
  bool spawn(Task<void> op, const char* what) {
    auto s = session.lock();
    return s && s->tasks->spawn(std::move(op), what);
  }

  // The context of the session's tasks (cancelled at the tunnel's stop).
  Context context() {
    auto s = session.lock();
    return s ? s->tasks->context() : Context{};
  }

  // Whether dst bypasses, through the one-entry cache.
  bool bypasses(const HostPort& dst) {
    BypassSetPtr set = currentBypassSet();
    if (!set) return false;
    std::lock_guard lk(mu);
    if (cacheSet != set->id || cacheAddr != dst.host) {
      auto addr = parseIPv4(dst.host);
      cacheSet = set->id;
      cacheAddr = dst.host;
      cacheVerdict = addr && set->matches(*addr);
    }
    return cacheVerdict;
  }

  const std::weak_ptr<AppleSplitSession> session;
  uint64_t id = 0;
  const PacketListenerPtr tunnelOpener;
  const std::function<bool()> tunnelUsable;

  std::mutex mu;
  const PacketConnPtr direct;   // also the primary socket: the flow's own address
  PacketConnPtr tunnel;         // set once the tunnel leg is open
  bool tunnelAttached = false;  // the queue is flushed: later writes go straight to tunnel
  bool opening = false;
  bool noTunnel = false;       // opening failed once: tunneled datagrams are dropped
  std::deque<Datagram> queue;  // waiting for the tunnel leg
  std::deque<Datagram> reads;  // merged replies, at most kReadQueue
  std::optional<TimePoint> readDeadline, writeDeadline;
  bool closed = false;
  uint32_t cacheSet = 0;
  std::string cacheAddr;
  bool cacheVerdict = false;

  Signal readable;  // reads or closing
  Signal space;     // room in reads, or closing
};

// Moves the replies of one socket into the flow's read queue.
Task<void> pump(std::shared_ptr<SplitFlow> flow, PacketConn* socket, bool primary) {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto got = co_await socket->readFrom(buf);
    Datagram d;
    if (got) {
      d.data.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got->first));
      d.addr = got->second;
    } else if (primary) {
      d.err = got.error();
    } else {
      log::debug("split tunnel: the tunnel leg of a bypassed flow stopped", {{"err", got.error()}});
      co_return;
    }
    for (;;) {
      Context room = flow->space.current();
      {
        std::lock_guard lk(flow->mu);
        if (flow->closed) co_return;
        if (flow->reads.size() < kReadQueue) {
          flow->reads.push_back(std::move(d));
          break;
        }
      }
      co_await waitDone(room);
    }
    flow->readable.notify();
    if (!got) co_return;
  }
}

// Opens the tunnel leg and sends what waited for it, in order.
Task<void> openTunnelLeg(std::shared_ptr<SplitFlow> flow) {
  Context ctx = flow->context();
  auto opened = co_await flow->tunnelOpener->listenPacket(ctx);
  PacketConn* tunnel = nullptr;
  {
    std::lock_guard lk(flow->mu);
    if (!opened || flow->closed) {
      counters().tunnelLegDropped.fetch_add(flow->queue.size());
      flow->queue.clear();
      flow->opening = false;
      if (!opened) flow->noTunnel = true;
    } else {
      flow->tunnel = std::move(*opened);
      tunnel = flow->tunnel.get();
      tunnel->setWriteDeadline(flow->writeDeadline);
    }
  }
  if (!tunnel) {
    if (opened && *opened) (*opened)->close();
    co_return;
  }
  if (!flow->spawn(pump(flow, tunnel, false), "the tunnel leg of a split UDP flow")) co_return;
  uint64_t flushed = 0;
  for (;;) {
    Datagram d;
    {
      std::lock_guard lk(flow->mu);
      if (flow->closed || flow->queue.empty()) {
        flow->tunnelAttached = !flow->closed;
        flow->opening = false;
        break;
      }
      d = std::move(flow->queue.front());
      flow->queue.pop_front();
    }
    auto sent = co_await tunnel->writeTo(d.data, d.addr);
    if (sent) ++flushed;
  }
  counters().tunnelLegFlushed.fetch_add(flushed);
}

class SplitUDPConn final : public PacketConn {
 public:
  explicit SplitUDPConn(std::shared_ptr<SplitFlow> flow) : flow_(std::move(flow)) {}
  ~SplitUDPConn() override { flow_->closeNow(); }

  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      Context wake = flow_->readable.current();
      std::optional<Datagram> d;
      std::optional<TimePoint> deadline;
      {
        std::lock_guard lk(flow_->mu);
        if (flow_->closed) co_return fail(closedConnError());
        if (!flow_->reads.empty()) {
          d = std::move(flow_->reads.front());
          flow_->reads.pop_front();
        }
        deadline = flow_->readDeadline;
      }
      if (d) {
        flow_->space.notify();
        if (d->err) co_return fail(d->err);
        size_t n = std::min(buf.size(), d->data.size());
        std::copy_n(d->data.begin(), n, buf.begin());
        co_return std::make_pair(n, d->addr);
      }
      if (deadline && Runtime::get().clock().now() >= *deadline)
        co_return fail(errorf("read udp %s: %w", flow_->direct->localAddr().str(), timeoutError()));
      if (deadline)
        co_await (waitDone(wake) || sleepUntil(*deadline));
      else
        co_await waitDone(wake);
    }
  }

  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override {
    if (flow_->bypasses(dst)) {
      if (isClosed()) co_return fail(closedConnError());
      co_return co_await flow_->direct->writeTo(buf, dst);
    }
    bool usable = flow_->tunnelOpener && flow_->tunnelUsable && flow_->tunnelUsable();
    PacketConn* tunnel = nullptr;
    bool open = false;
    {
      std::lock_guard lk(flow_->mu);
      if (flow_->closed) co_return fail(closedConnError());
      if (flow_->tunnelAttached) {
        tunnel = flow_->tunnel.get();
      } else if (!usable || flow_->noTunnel || flow_->queue.size() >= kTunnelLegQueue) {
        counters().tunnelLegDropped.fetch_add(1);
      } else {
        flow_->queue.push_back({{buf.begin(), buf.end()}, dst, {}});
        open = !flow_->opening;
        flow_->opening = true;
      }
    }
    if (tunnel) co_return co_await tunnel->writeTo(buf, dst);
    if (open && !flow_->spawn(openTunnelLeg(flow_), "opening the tunnel leg of a split UDP flow")) {
      std::lock_guard lk(flow_->mu);
      counters().tunnelLegDropped.fetch_add(flow_->queue.size());
      flow_->queue.clear();
      flow_->opening = false;
    }
    // Queued and dropped datagrams alike count as sent, as a congested
    // network would report them.
    co_return buf.size();
  }

  Error close() override {
    flow_->closeNow();
    return {};
  }
  void setReadDeadline(std::optional<TimePoint> t) override {
    {
      std::lock_guard lk(flow_->mu);
      flow_->readDeadline = t;
    }
    flow_->readable.notify();
  }
  void setWriteDeadline(std::optional<TimePoint> t) override {
    std::lock_guard lk(flow_->mu);
    flow_->writeDeadline = t;
    flow_->direct->setWriteDeadline(t);
    if (flow_->tunnel) flow_->tunnel->setWriteDeadline(t);
  }
  HostPort localAddr() const override { return flow_->direct->localAddr(); }

 private:
  bool isClosed() {
    std::lock_guard lk(flow_->mu);
    return flow_->closed;
  }
  const std::shared_ptr<SplitFlow> flow_;
};

Task<Result<PacketConnPtr>> listenSplit(std::shared_ptr<AppleSplitSession> session, PacketListenerPtr tunnelListener,
                                        std::function<bool()> usable, Context ctx) {
  auto opened = co_await session->listenDirect->listenPacket(std::move(ctx));
  if (!opened) co_return fail(opened.error());
  auto flow = std::make_shared<SplitFlow>(session, std::move(tunnelListener), std::move(usable), std::move(*opened));
  flow->id = session->add(flow);
  if (flow->id == 0) {
    flow->closeNow();
    co_return fail(Error::make("split tunnel: the tunnel has stopped"));
  }
  counters().directUDP.fetch_add(1);
  if (BypassSetPtr set = currentBypassSet()) noteFirstBypass(*set, "UDP");
  if (!flow->spawn(pump(flow, flow->direct.get(), true), "the direct leg of a split UDP flow")) {
    flow->closeNow();
    co_return fail(Error::make("split tunnel: the tunnel has stopped"));
  }
  co_return std::make_unique<SplitUDPConn>(std::move(flow));
}

}  // namespace

PacketListenerPtr newSplitUDPListener(std::shared_ptr<AppleSplitSession> session, PacketListenerPtr tunnelListener,
                                      std::function<bool()> tunnelUsable) {
  ConnectionProviderInfo info = tunnelListener ? tunnelListener->info : ConnectionProviderInfo{};
  return std::make_shared<const PacketListener>(
      PacketListener{info, [session, tunnelListener, tunnelUsable](Context ctx) {
                       return listenSplit(session, tunnelListener, tunnelUsable, std::move(ctx));
                     }});
}

SplitUDPHandler::SplitUDPHandler(std::shared_ptr<stack::UDPConnHandler> toggle,
                                 std::shared_ptr<tun2socks::UDPRelayHandler> relayed)
    : toggle_(std::move(toggle)), relayed_(std::move(relayed)) {}

Task<Error> SplitUDPHandler::connect(std::shared_ptr<stack::UDPConn> conn, HostPort target) {
  if (AppleSplitBypassUDP(target.host)) co_return co_await relayed_->connect(std::move(conn), std::move(target));
  co_return co_await toggle_->connect(std::move(conn), std::move(target));
}

Error SplitUDPHandler::receiveTo(const std::shared_ptr<stack::UDPConn>& conn, std::span<const uint8_t> data,
                                 const HostPort& target) {
  if (relayed_->owns(conn)) return relayed_->receiveTo(conn, data, target);
  return toggle_->receiveTo(conn, data, target);
}

std::shared_ptr<stack::UDPConnHandler> AppleSplitSession::udpHandler(std::shared_ptr<stack::UDPConnHandler> toggle,
                                                                     PacketListenerPtr tunnelListener,
                                                                     std::function<bool()> udpUsable) {
  auto listener = newSplitUDPListener(shared_from_this(), std::move(tunnelListener), std::move(udpUsable));
  auto relayed =
      std::make_shared<tun2socks::UDPRelayHandler>(listener, tasks, tun2socks::UDPRelayHandler::kDefaultTimeout);
  return std::make_shared<SplitUDPHandler>(std::move(toggle), std::move(relayed));
}

}  // namespace lumarin::split
