#include "engines/proto/common/packet_fanout.h"

#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "base/async.h"
#include "base/format.h"
#include "base/log.h"
#include "base/task_group.h"
#include "engines/proto/common/async_event.h"

namespace lumarin::proto {

namespace {

constexpr size_t kMaxDatagram = 65535;

struct Destination {
  HostPort addr;
  std::shared_ptr<Conn> conn;  // null while dialling
  std::shared_ptr<AsyncEvent> dialed;
  Error dialErr;
  std::list<std::string>::iterator lru;
};

struct Received {
  std::vector<uint8_t> data;
  HostPort from;
};

struct State {
  State(PacketDialerPtr d, FanoutOptions o) : dialer(std::move(d)), opts(o) {}

  PacketDialerPtr dialer;
  FanoutOptions opts;
  std::map<std::string, Destination> dests;
  std::list<std::string> lru;  // most recently used first
  std::deque<Received> queue;
  AsyncEvent readable;
  TaskGroup tasks{"packet fan-out"};
  std::optional<TimePoint> readDeadline, writeDeadline;
  uint64_t dropped = 0;
  bool closed = false;

  void touch(Destination& d) { lru.splice(lru.begin(), lru, d.lru); }

  void erase(const std::string& key, const std::shared_ptr<Conn>& conn) {
    auto it = dests.find(key);
    if (it == dests.end() || it->second.conn != conn) return;
    lru.erase(it->second.lru);
    dests.erase(it);
  }

  // Makes room for one more destination.
  void evictOldest() {
    while (dests.size() >= opts.maxDestinations && !lru.empty()) {
      auto it = dests.find(lru.back());
      if (it == dests.end() || !it->second.conn) break;  // still dialling: leave it
      it->second.conn->close();
      lru.erase(it->second.lru);
      dests.erase(it);
    }
  }

  void close() {
    if (closed) return;
    closed = true;
    tasks.cancel();
    for (auto& [_, d] : dests)
      if (d.conn) d.conn->close();
    dests.clear();
    lru.clear();
    queue.clear();
    readable.notifyAll();
  }
};

Task<void> readReplies(std::shared_ptr<State> st, std::string key, HostPort from, std::shared_ptr<Conn> conn) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kMaxDatagram);
  for (;;) {
    auto r = co_await conn->read({buf.get(), kMaxDatagram});
    if (!r || st->closed) break;
    if (st->queue.size() >= st->opts.queueLimit) {
      if (st->dropped++ == 0) log::warn("packet fan-out: receive queue full, dropping datagrams");
      continue;
    }
    st->queue.push_back({std::vector<uint8_t>(buf.get(), buf.get() + *r), from});
    st->readable.notifyAll();
  }
  st->erase(key, conn);
  conn->close();
}

Task<Result<std::shared_ptr<Conn>>> connFor(std::shared_ptr<State> st, const HostPort& dst) {
  std::string key = dst.str();
  for (;;) {
    if (st->closed) co_return fail(closedConnError());
    auto it = st->dests.find(key);
    if (it == st->dests.end()) break;
    if (it->second.conn) {
      st->touch(it->second);
      co_return it->second.conn;
    }
    // Another write is dialling this destination: wait for its outcome.
    auto ev = it->second.dialed;
    co_await ev->wait();
  }
  st->evictOldest();
  st->lru.push_front(key);
  auto& d = st->dests[key];
  d.addr = dst;
  d.lru = st->lru.begin();
  d.dialed = std::make_shared<AsyncEvent>();
  auto dialed = d.dialed;
  auto r = co_await withTimeout(st->opts.dialTimeout, st->dialer->dial(st->tasks.context(), key));
  dialed->notifyAll();
  auto again = st->dests.find(key);
  if (!r) {
    if (again != st->dests.end() && !again->second.conn) {
      st->lru.erase(again->second.lru);
      st->dests.erase(again);
    }
    co_return fail(r.error());
  }
  std::shared_ptr<Conn> conn(std::move(*r));
  if (st->closed || again == st->dests.end()) {
    conn->close();
    co_return fail(closedConnError());
  }
  again->second.conn = conn;
  st->tasks.spawn(readReplies(st, key, dst, conn), "packet fan-out reader");
  co_return conn;
}

class FanoutPacketConn final : public PacketConn {
 public:
  FanoutPacketConn(PacketDialerPtr dialer, FanoutOptions opts)
      : st_(std::make_shared<State>(std::move(dialer), opts)) {}
  ~FanoutPacketConn() override { st_->close(); }

  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override {
    auto st = st_;
    for (;;) {
      if (st->closed) co_return fail(closedConnError());
      if (!st->queue.empty()) {
        Received d = std::move(st->queue.front());
        st->queue.pop_front();
        size_t n = std::min(d.data.size(), buf.size());
        if (n) std::memcpy(buf.data(), d.data.data(), n);
        co_return std::make_pair(n, std::move(d.from));
      }
      auto why = co_await st->readable.wait(st->readDeadline);
      if (why == AsyncEvent::Woken::Deadline) co_return fail(errorf("read udp: %w", timeoutError()));
      if (why == AsyncEvent::Woken::Cancelled && !st->closed) co_return fail(canceledError());
    }
  }

  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override {
    auto st = st_;
    auto conn = co_await connFor(st, dst);
    if (!conn) co_return fail(conn.error());
    (*conn)->setWriteDeadline(st->writeDeadline);
    co_return co_await (*conn)->write(buf);
  }

  Error close() override {
    st_->close();
    return {};
  }
  void setReadDeadline(std::optional<TimePoint> t) override { st_->readDeadline = t; }
  void setWriteDeadline(std::optional<TimePoint> t) override { st_->writeDeadline = t; }
  HostPort localAddr() const override { return {}; }

 private:
  std::shared_ptr<State> st_;
};

Task<Result<PacketConnPtr>> listenFanout(PacketDialerPtr dialer, FanoutOptions opts) {
  co_return std::make_unique<FanoutPacketConn>(std::move(dialer), opts);
}

}  // namespace

PacketListenerPtr newFanoutPacketListener(PacketDialerPtr dialer, FanoutOptions opts) {
  ConnectionProviderInfo info = dialer->info;
  return std::make_shared<const PacketListener>(
      PacketListener{info, [dialer = std::move(dialer), opts](Context) { return listenFanout(dialer, opts); }});
}

}  // namespace lumarin::proto
