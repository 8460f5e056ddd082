#include "lumarin/config/xray/xray_packet_conn.h"

#include <cstring>

#include "base/async.h"
#include "base/format.h"
#include "base/runtime.h"
#include "engines/xray/buffer.h"
#include "engines/xray/pipe.h"

namespace lumarin::config {

struct XrayPacketConn::State : std::enable_shared_from_this<State> {
  std::shared_ptr<xray::UdpDispatcher> udp;
  Context ctx;
  CancelFunc cancelFn;
  XrayFlowHostPtr host;
  // Unbounded pipes; the entry counts below keep them at kQueue datagrams.
  xray::PipePtr out = std::make_shared<xray::Pipe>(0);
  xray::PipePtr in = std::make_shared<xray::Pipe>(0);
  std::atomic<size_t> outCount{0}, inCount{0};
  std::atomic<uint64_t> sent{0}, received{0}, droppedOut{0}, droppedIn{0};
  std::atomic<bool> closed{false};
  std::atomic<int64_t> closedAtNs{0};
  xray::MultiBuffer inbound;  // taken from `in`, not yet read
  std::optional<TimePoint> readDeadline;

  Clock& clock() const { return Runtime::get().clock(); }

  void onReply(xray::BufferPtr payload, HostPort source) {
    if (closed.load() || !payload) return;
    if (inCount.load() >= kQueue) {
      droppedIn.fetch_add(1);
      return;
    }
    payload->udp = std::move(source);
    xray::MultiBuffer mb;
    mb.push_back(std::move(payload));
    if (in->tryWrite(mb)) {
      inCount.fetch_add(1);
      received.fetch_add(1);
    } else {
      droppedIn.fetch_add(1);
    }
  }

  static Task<void> sender(std::shared_ptr<State> s) {
    xray::MultiBuffer batch;
    for (;;) {
      Error e = co_await s->out->readInto(batch);
      if (e) break;
      for (auto& b : batch) {
        s->outCount.fetch_sub(1);
        if (s->closed.load()) {
          auto closedAt = TimePoint(Duration(s->closedAtNs.load()));
          if (s->clock().now() - closedAt > kCloseDrain) {
            s->droppedOut.fetch_add(1);
            continue;
          }
        }
        if (b && b->udp && s->udp->dispatch(*b->udp, b->bytes())) s->sent.fetch_add(1);
        else s->droppedOut.fetch_add(1);
      }
      batch.clear();
    }
    s->udp->close();
    if (s->cancelFn) s->cancelFn();
  }
};

PacketConnPtr XrayPacketConn::open(std::shared_ptr<xray::Dispatcher> dispatcher, Context ctx, CancelFunc cancel,
                                   XrayFlowHostPtr host) {
  auto s = std::make_shared<State>();
  s->ctx = ctx;
  s->cancelFn = std::move(cancel);
  s->host = std::move(host);
  std::weak_ptr<State> weak = s;
  s->udp = dispatcher->newUdpDispatcher(ctx, [weak](xray::BufferPtr payload, HostPort source) {
    if (auto st = weak.lock()) st->onReply(std::move(payload), std::move(source));
  });
  if (!s->host->tasks().spawn(State::sender(s), "xray udp sender")) {
    s->udp->close();
    if (s->cancelFn) s->cancelFn();
    s->closed.store(true);
  }
  return PacketConnPtr(new XrayPacketConn(std::move(s)));
}

XrayPacketConn::~XrayPacketConn() { close(); }

XrayPacketConn::Counts XrayPacketConn::counts() const {
  return {st_->sent.load(), st_->received.load(), st_->droppedOut.load(), st_->droppedIn.load()};
}

void XrayPacketConn::setReadDeadline(std::optional<TimePoint> t) { st_->readDeadline = t; }

Task<Result<size_t>> XrayPacketConn::writeTo(std::span<const uint8_t> buf, const HostPort& dst) {
  std::shared_ptr<State> s = st_;
  if (s->closed.load()) co_return fail(closedConnError());
  if (dst.port == 0 || dst.host.empty()) co_return fail(errorf("xray: invalid udp destination %v", dst.str()));
  if (buf.size() > kMaxPayload) co_return fail(errorf("xray: udp payload too large (%d > %d)", buf.size(), kMaxPayload));
  if (s->outCount.load() >= kQueue) {
    s->droppedOut.fetch_add(1);
    co_return buf.size();
  }
  xray::BufferPtr b = xray::newBuffer(std::max<size_t>(buf.size(), 1));
  b->append(buf);
  b->udp = dst;
  xray::MultiBuffer mb;
  mb.push_back(std::move(b));
  if (s->out->tryWrite(mb))
    s->outCount.fetch_add(1);
  else
    s->droppedOut.fetch_add(1);
  co_return buf.size();
}

Task<Result<std::pair<size_t, HostPort>>> XrayPacketConn::readFrom(std::span<uint8_t> buf) {
  std::shared_ptr<State> s = st_;
  while (s->inbound.empty()) {
    if (s->closed.load()) co_return fail(closedConnError());
    std::optional<TimePoint> dl = s->readDeadline;
    if (dl && *dl <= s->clock().now()) co_return fail(timeoutError());
    Error e;
    if (dl) {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (s->in->readInto(s->inbound) || sleepUntil(*dl));
      if (r.index() == 1) co_return fail(timeoutError());
      e = std::get<0>(r);
    } else {
      e = co_await s->in->readInto(s->inbound);
    }
    if (e) co_return fail(closedConnError());
    s->inCount.fetch_sub(std::min(s->inCount.load(), s->inbound.size()));
  }
  xray::BufferPtr b = std::move(s->inbound.front());
  s->inbound.erase(s->inbound.begin());
  size_t n = std::min(buf.size(), b->size());
  std::memcpy(buf.data(), b->bytes().data(), n);
  HostPort from = b->udp.value_or(HostPort{});
  co_return std::make_pair(n, from);
}

Error XrayPacketConn::close() {
  std::shared_ptr<State> s = st_;
  if (s->closed.exchange(true)) return {};
  s->closedAtNs.store(s->clock().now().time_since_epoch().count());
  s->out->close();
  s->in->interrupt(closedConnError());
  return {};
}

}  // namespace lumarin::config
