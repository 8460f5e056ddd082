#include "engines/proto/mux/mux_client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/task_group.h"
#include "engines/proto/common/packet_fanout.h"
#include "engines/proto/mux/carrier.h"

namespace lumarin::proto {

using namespace mux;

namespace {

// Data per frame we send: what the peers send, and what every server reads.
constexpr size_t kFrameData = 8 * 1024;
// Frames waiting for the carrier before writers wait for room; a write adds
// at most this much at a time.
constexpr size_t kMaxQueued = 256 * 1024;
constexpr size_t kWriteBatch = 64 * 1024;
// A drained session's receive buffer is released above this.
constexpr size_t kKeptBuffer = 64 * 1024;

}  // namespace

struct MuxClient::Pool {
  StreamEndpointPtr endpoint;
  MuxOptions opts;
  ConnectionProviderInfo info;
  TaskGroup tasks{"mux client"};
  std::vector<std::shared_ptr<Carrier>> carriers;
  bool closed = false;

  void drop(const Carrier* c) {
    std::erase_if(carriers, [c](const std::shared_ptr<Carrier>& x) { return x.get() == c; });
  }
};

namespace {

// Waits for ev (bounded by the caller's context).
Task<Result<bool>> waitFor(AsyncEvent* ev) {
  auto why = co_await ev->wait();
  if (why == AsyncEvent::Woken::Cancelled) co_return fail(canceledError());
  co_return true;
}

Task<Error> waitWritten(std::shared_ptr<Session> s, uint64_t end) {
  Carrier& c = *s->carrier;
  while (c.writtenEnd < end) {
    if (c.state == Carrier::State::Broken) co_return c.err;
    auto why = co_await c.written.wait(s->writeDeadline);
    if (why == AsyncEvent::Woken::Deadline) co_return errorf("mux: write: %w", timeoutError());
    if (why == AsyncEvent::Woken::Cancelled && c.state != Carrier::State::Broken) co_return canceledError();
  }
  co_return Error{};
}

// Queues frames carrying data (a New first if not yet sent); waits for
// room in front of each batch and, at the end, for the carrier to have
// written them.
Task<Error> sendData(std::shared_ptr<Session> s, std::span<const uint8_t> data, bool datagram,
                     const TargetAddress* to = nullptr) {
  Carrier& c = *s->carrier;
  if (s->closed) co_return closedConnError();
  if (s->stalled) co_return stalledError();
  if (s->endSent) co_return errorf("mux: write after the session's end: %w", closedConnError());
  bool headerOnly = data.empty() && !datagram;
  if (headerOnly && s->newSent) co_return Error{};
  do {
    while (c.queued.size() >= kMaxQueued && c.state != Carrier::State::Broken) {
      auto why = co_await c.written.wait(s->writeDeadline);
      if (why == AsyncEvent::Woken::Deadline) co_return errorf("mux: write: %w", timeoutError());
      if (why == AsyncEvent::Woken::Cancelled && c.state != Carrier::State::Broken) co_return canceledError();
    }
    if (c.state == Carrier::State::Broken) co_return c.err;
    if (s->closed) co_return closedConnError();
    size_t before = c.queued.size();
    size_t batch = datagram ? data.size() : std::min(data.size(), kWriteBatch);
    auto part = data.first(batch);
    do {
      size_t n = datagram ? part.size() : std::min(part.size(), kFrameData);
      if (!s->newSent) {
        if (s->newTimer) s->newTimer->cancel();
        s->newSent = true;
        std::optional<std::span<const uint8_t>> first;
        if (!headerOnly) first = part.first(n);
        if (s->xudp) s->target = *to;
        appendNew(c.queued, s->id, s->net, s->target, first, s->xudp ? &*s->xudp : nullptr);
      } else if (s->xudp) {
        appendKeepTo(c.queued, s->id, *to, part.first(n));
      } else {
        appendKeep(c.queued, s->id, part.first(n));
      }
      part = part.subspan(n);
    } while (!part.empty());
    c.queue(before);
    data = data.subspan(batch);
  } while (!data.empty());
  co_return co_await waitWritten(s, c.queuedEnd);
}

void closeSession(const std::shared_ptr<Session>& s) {
  if (s->closed) return;
  s->closed = true;
  if (s->newTimer) s->newTimer->cancel();
  Carrier& c = *s->carrier;
  if (c.state != Carrier::State::Broken) {
    if (s->newSent && !s->endSent) c.sendEnd(s->id);
    s->endSent = true;
    c.forget(s->id);
  }
  s->readable.notifyAll();
  c.roomFreed.notifyAll();
}

// Waits until the session has something to read; an error when it never will.
Task<Error> awaitReadable(const std::shared_ptr<Session>& s) {
  auto why = co_await s->readable.wait(s->readDeadline);
  if (why == AsyncEvent::Woken::Deadline) co_return errorf("mux: read: %w", timeoutError());
  if (why == AsyncEvent::Woken::Cancelled && !s->closed && s->carrier->state != Carrier::State::Broken)
    co_return canceledError();
  co_return Error{};
}

Error endOf(const Session& s) {
  if (s.closed) return closedConnError();
  if (s.stalled) return stalledError();
  if (s.remoteEnded) return s.remoteFailed ? sessionFailedError() : eofError();
  if (s.carrier->state == Carrier::State::Broken) return s.carrier->err;
  return {};
}

class SessionBase {
 protected:
  explicit SessionBase(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~SessionBase() { closeSession(s_); }
  std::shared_ptr<Session> s_;
};

class MuxStreamConn final : public StreamConn, SessionBase {
 public:
  explicit MuxStreamConn(std::shared_ptr<Session> s) : SessionBase(std::move(s)) {}

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    auto s = s_;
    if (buf.empty()) co_return 0;
    for (;;) {
      if (s->closed) co_return fail(closedConnError());
      if (size_t have = s->rxSize()) {
        size_t n = std::min(have, buf.size());
        std::memcpy(buf.data(), s->rx.data() + s->rxHead, n);
        s->rxHead += n;
        if (s->rxHead == s->rx.size()) {
          // A drained session keeps a small buffer, not its largest backlog.
          if (s->rx.capacity() > kKeptBuffer) std::vector<uint8_t>().swap(s->rx);
          s->rx.clear();
          s->rxHead = 0;
        }
        s->carrier->roomFreed.notifyAll();
        co_return n;
      }
      if (Error e = endOf(*s)) co_return fail(e);
      if (Error e = co_await awaitReadable(s)) co_return fail(e);
    }
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (Error e = co_await sendData(s_, buf, false)) co_return fail(e);
    co_return buf.size();
  }
  Task<Error> closeWrite() override {
    auto s = s_;
    if (s->closed) co_return closedConnError();
    if (s->endSent) co_return Error{};
    if (Error e = co_await sendData(s, {}, false)) co_return e;
    Carrier& c = *s->carrier;
    if (c.state == Carrier::State::Broken) co_return c.err;
    c.sendEnd(s->id);
    s->endSent = true;
    if (s->remoteEnded) c.forget(s->id);
    co_return co_await waitWritten(s, c.queuedEnd);
  }
  Error closeRead() override { return {}; }
  Error close() override {
    closeSession(s_);
    return {};
  }
  void setReadDeadline(std::optional<TimePoint> t) override { s_->readDeadline = t; }
  void setWriteDeadline(std::optional<TimePoint> t) override { s_->writeDeadline = t; }
  HostPort localAddr() const override { return s_->carrier->conn ? s_->carrier->conn->localAddr() : HostPort{}; }
  HostPort remoteAddr() const override { return s_->targetAddr; }
};

class MuxPacketConn final : public Conn, SessionBase {
 public:
  explicit MuxPacketConn(std::shared_ptr<Session> s) : SessionBase(std::move(s)) {}

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    auto s = s_;
    for (;;) {
      if (s->closed) co_return fail(closedConnError());
      if (!s->datagrams.empty()) {
        auto d = std::move(s->datagrams.front());
        s->datagrams.pop_front();
        size_t n = std::min(d.size(), buf.size());
        if (n) std::memcpy(buf.data(), d.data(), n);
        co_return n;
      }
      if (Error e = endOf(*s)) co_return fail(e);
      if (Error e = co_await awaitReadable(s)) co_return fail(e);
    }
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (buf.size() > kMaxFrameData)
      co_return fail(errorf("mux: datagram of %d bytes is over the limit of %d", buf.size(), kMaxFrameData));
    if (Error e = co_await sendData(s_, buf, true)) co_return fail(e);
    co_return buf.size();
  }
  Error close() override {
    closeSession(s_);
    return {};
  }
  void setReadDeadline(std::optional<TimePoint> t) override { s_->readDeadline = t; }
  void setWriteDeadline(std::optional<TimePoint> t) override { s_->writeDeadline = t; }
  HostPort localAddr() const override { return s_->carrier->conn ? s_->carrier->conn->localAddr() : HostPort{}; }
  HostPort remoteAddr() const override { return s_->targetAddr; }
};

// Datagrams to and from any address over one XUDP session.
class MuxXudpConn final : public PacketConn, SessionBase {
 public:
  explicit MuxXudpConn(std::shared_ptr<Session> s) : SessionBase(std::move(s)) {}

  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override {
    auto s = s_;
    for (;;) {
      if (s->closed) co_return fail(closedConnError());
      if (!s->datagrams.empty()) {
        auto d = std::move(s->datagrams.front());
        auto from = std::move(s->sources.front());
        s->datagrams.pop_front();
        s->sources.pop_front();
        size_t n = std::min(d.size(), buf.size());
        if (n) std::memcpy(buf.data(), d.data(), n);
        co_return std::make_pair(n, std::move(from));
      }
      if (Error e = endOf(*s)) co_return fail(e);
      if (Error e = co_await awaitReadable(s)) co_return fail(e);
    }
  }
  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override {
    if (buf.size() > kMaxFrameData)
      co_return fail(errorf("mux: datagram of %d bytes is over the limit of %d", buf.size(), kMaxFrameData));
    auto to = encodeTargetAddress(dst);
    if (!to) co_return fail(to.error());
    if (!s_->newSent) s_->targetAddr = dst;
    if (Error e = co_await sendData(s_, buf, true, &*to)) co_return fail(e);
    co_return buf.size();
  }
  Error close() override {
    closeSession(s_);
    return {};
  }
  void setReadDeadline(std::optional<TimePoint> t) override { s_->readDeadline = t; }
  void setWriteDeadline(std::optional<TimePoint> t) override { s_->writeDeadline = t; }
  HostPort localAddr() const override { return s_->carrier->conn ? s_->carrier->conn->localAddr() : HostPort{}; }
};

bool hasRoom(const Carrier& c, const MuxOptions& o) {
  size_t limit = static_cast<size_t>(std::clamp(c.udp ? o.xudpConcurrency : o.concurrency, 1, 1024));
  return c.state != Carrier::State::Broken && c.sessions.size() < limit && c.taken < o.maxSessionsPerConnection &&
         c.nextId <= 0xFFFF;
}

void copyCarrierTrace(const DialTrace& from, DialTrace& to) {
  if (!to.tcpConnected) to.tcpConnected = from.tcpConnected;
  if (!to.clientHelloSent) to.clientHelloSent = from.clientHelloSent;
  if (!to.serverHelloSeen) to.serverHelloSeen = from.serverHelloSeen;
  if (!to.chainFirstHopUp) to.chainFirstHopUp = from.chainFirstHopUp;
  if (!to.firstDataAcked) to.firstDataAcked = from.firstDataAcked;
  if (to.firstHop.empty()) to.firstHop = from.firstHop;
}

Task<Result<std::shared_ptr<Session>>> openSession(std::shared_ptr<MuxClient::Pool> pool, Context ctx,
                                                   std::string address, Network net, bool xudp = false) {
  Result<HostPort> hp = HostPort{};
  Result<TargetAddress> target = TargetAddress{};
  if (!xudp) {
    hp = parseHostPort(address);
    if (!hp) co_return fail(errorf("invalid target address: %w", hp.error()));
    target = encodeTargetAddress(*hp);
    if (!target) co_return fail(target.error());
  }
  if (pool->closed) co_return fail(clientClosedError());
  if (Error e = ctx.err()) co_return fail(e);

  bool udpPool = net == Network::Udp && pool->opts.xudpConcurrency > 0;
  std::shared_ptr<Carrier> c;
  for (auto& x : pool->carriers)
    if (x->udp == udpPool && hasRoom(*x, pool->opts)) {
      c = x;
      break;
    }
  if (!c) {
    c = std::make_shared<Carrier>();
    std::weak_ptr<MuxClient::Pool> weak = pool;
    c->onBroken = [weak](const Carrier* gone) {
      if (auto p = weak.lock()) p->drop(gone);
    };
    c->udp = udpPool;
    pool->carriers.push_back(c);
    if (!pool->tasks.spawn(runCarrier(c, pool->endpoint, pool->opts, pool->tasks.context()), "mux carrier")) {
      c->fail(clientClosedError());
      co_return fail(clientClosedError());
    }
  }
  auto s = std::make_shared<Session>();
  s->id = static_cast<uint16_t>(c->nextId++);
  s->net = net;
  s->target = *target;
  s->targetAddr = *hp;
  s->carrier = c;
  if (xudp) {
    GlobalId gid;
    RAND_bytes(gid.data(), static_cast<int>(gid.size()));
    s->xudp = gid;
  }
  const auto* tr = ctx.value(kDialTrace);
  s->trace = tr ? *tr : nullptr;
  c->sessions[s->id] = s;
  ++c->taken;
  c->idleSince.reset();

  while (c->state == Carrier::State::Connecting) {
    auto w = co_await withContext(ctx, waitFor(&c->connected));
    if (!w) {
      if (c->state != Carrier::State::Broken) c->forget(s->id);
      co_return fail(w.error());
    }
  }
  if (c->state == Carrier::State::Broken) co_return fail(c->err);
  if (s->trace) copyCarrierTrace(*c->trace, *s->trace);

  const HeaderTiming& timing = pool->opts.timing;
  if (xudp) co_return s;  // New needs the first datagram's address
  if (timing.silentFor(ctx)) {
    size_t before = c->queued.size();
    appendNew(c->queued, s->id, s->net, s->target, std::nullopt);
    s->newSent = true;
    c->queue(before);
  } else if (timing.clientDataWait > Duration::zero()) {
    std::weak_ptr<Session> weak = s;
    s->newTimer = Runtime::get().clock().callAfter(timing.clientDataWait, [weak] {
      auto live = weak.lock();
      if (!live || live->newSent || live->closed || live->carrier->state == Carrier::State::Broken) return;
      Carrier& cc = *live->carrier;
      size_t before = cc.queued.size();
      appendNew(cc.queued, live->id, live->net, live->target, std::nullopt);
      live->newSent = true;
      cc.queue(before);
    });
  }
  co_return s;
}

Task<Result<StreamConnPtr>> dialMuxStream(std::shared_ptr<MuxClient::Pool> pool, Context ctx, std::string address) {
  auto s = co_await openSession(std::move(pool), std::move(ctx), std::move(address), Network::Tcp);
  if (!s) co_return fail(s.error());
  co_return std::make_unique<MuxStreamConn>(std::move(*s));
}

Task<Result<ConnPtr>> dialMuxPacket(std::shared_ptr<MuxClient::Pool> pool, Context ctx, std::string address) {
  auto s = co_await openSession(std::move(pool), std::move(ctx), std::move(address), Network::Udp);
  if (!s) co_return fail(s.error());
  co_return std::make_unique<MuxPacketConn>(std::move(*s));
}

Task<Result<PacketConnPtr>> listenMuxXudp(std::shared_ptr<MuxClient::Pool> pool, Context ctx) {
  auto s = co_await openSession(std::move(pool), std::move(ctx), std::string(), Network::Udp, true);
  if (!s) co_return fail(s.error());
  co_return std::make_unique<MuxXudpConn>(std::move(*s));
}

}  // namespace

MuxClient::MuxClient(StreamEndpointPtr carrier, MuxOptions opts) : pool_(std::make_shared<Pool>()) {
  pool_->info = {ConnType::Tunneled, carrier->info.firstHop};
  pool_->endpoint = std::move(carrier);
  pool_->opts = opts;
}

MuxClient::~MuxClient() {
  pool_->closed = true;
  auto carriers = pool_->carriers;
  for (auto& c : carriers) c->fail(clientClosedError());
  pool_->tasks.cancel();
}

Task<Result<StreamConnPtr>> MuxClient::dialStream(Context ctx, std::string address) {
  return dialMuxStream(pool_, std::move(ctx), std::move(address));
}

Task<Result<ConnPtr>> MuxClient::dialPacket(Context ctx, std::string address) {
  return dialMuxPacket(pool_, std::move(ctx), std::move(address));
}

Task<Result<PacketConnPtr>> MuxClient::listenXudp(Context ctx) { return listenMuxXudp(pool_, std::move(ctx)); }

Task<void> MuxClient::shutdown() {
  auto pool = pool_;
  pool->closed = true;
  auto carriers = pool->carriers;
  for (auto& c : carriers) c->fail(clientClosedError());
  co_await pool->tasks.shutdown();
}

size_t MuxClient::connections() const { return pool_->carriers.size(); }
const ConnectionProviderInfo& MuxClient::info() const { return pool_->info; }

StreamDialerPtr newMuxStreamDialer(MuxClientPtr client) {
  ConnectionProviderInfo info = client->info();
  return std::make_shared<const StreamDialer>(
      StreamDialer{info, [client = std::move(client)](Context ctx, std::string address) {
                     return client->dialStream(std::move(ctx), std::move(address));
                   }});
}

PacketDialerPtr newMuxPacketDialer(MuxClientPtr client) {
  ConnectionProviderInfo info = client->info();
  return std::make_shared<const PacketDialer>(
      PacketDialer{info, [client = std::move(client)](Context ctx, std::string address) {
                     return client->dialPacket(std::move(ctx), std::move(address));
                   }});
}

PacketListenerPtr newMuxPacketListener(MuxClientPtr client) {
  return newFanoutPacketListener(newMuxPacketDialer(std::move(client)));
}

PacketListenerPtr newMuxXudpPacketListener(MuxClientPtr client) {
  ConnectionProviderInfo info = client->info();
  return std::make_shared<const PacketListener>(
      PacketListener{info, [client = std::move(client)](Context ctx) { return client->listenXudp(std::move(ctx)); }});
}

}  // namespace lumarin::proto
