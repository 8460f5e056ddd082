#include "engines/xray/dispatcher.h"

#include "base/format.h"
#include "engines/xray/context_slots.h"
#include "engines/xray/hooks.h"
#include "engines/xray/outbound_manager.h"

namespace lumarin::xray {

const char* networkName(Network n) { return n == Network::Tcp ? "tcp" : "udp"; }

std::string Destination::str() const { return std::string(networkName(network)) + ":" + addr.str(); }

Dispatcher::Dispatcher(std::shared_ptr<OutboundManager> om, std::shared_ptr<Router> router, PolicyLevel level0,
                       std::shared_ptr<LogFeature> log)
    : om_(std::move(om)), router_(std::move(router)), level0_(level0), log_(std::move(log)) {}

Task<void> Dispatcher::close() { co_return; }

size_t Dispatcher::queueLimit(const Context& ctx) const {
  size_t limit = 512 * 1024;
  if (const auto* p = ctx.value(kBufferPolicy)) limit = p->perConnection;
  else if (level0_.bufferSizeKiB >= 0) limit = static_cast<size_t>(level0_.bufferSizeKiB) * 1024;
  // A limit of 0 asks for no queue: each write waits until the other end
  // took it.
  if (limit == 0) limit = 1;
  if (globals_.lowMemory()) limit = std::min<size_t>(limit, 64 * 1024);
  return limit;
}

Result<std::pair<OutboundHandlerPtr, Route>> Dispatcher::route(const Context& ctx, const Destination& dest) {
  if (const auto* forced = ctx.value(kForcedOutboundTag); forced && !forced->empty()) {
    auto h = om_->handler(*forced);
    if (!h) return fail(errorf("xray: no outbound tagged %q", *forced));
    return std::pair{h, Route{}};
  }
  Route r;
  if (router_) {
    RoutingContext rc{dest.network, dest.addr, ""};
    if (const auto* p = ctx.value(kSniffedProtocol)) rc.protocol = *p;
    r = router_->pickRoute(rc);
  }
  if (!r.outboundTag.empty()) {
    auto h = om_->handler(r.outboundTag);
    if (!h) return fail(errorf("xray: the route to %s names no outbound: %q", dest.str(), r.outboundTag));
    return std::pair{h, r};
  }
  auto h = om_->defaultHandler();
  if (!h) return fail(Error::make("xray: no outbound to dispatch to"));
  return std::pair{h, r};
}

Result<Dispatched> Dispatcher::dispatch(Context ctx, Destination dest) {
  if (dest.addr.host.empty() || dest.addr.port == 0) return fail(errorf("xray: invalid destination %q", dest.str()));
  auto picked = route(ctx, dest);
  if (!picked) return fail(picked.error());
  auto& [h, r] = *picked;
  if (log_ && log_->enabled(LogSeverity::Debug))
    log_->write(LogSeverity::Debug, format("dispatch %s to outbound %q%s", dest.str(), h->tag(),
                                    r.ruleIndex >= 0 ? format(" (rule %d%s)", r.ruleIndex, r.ruleTag.empty() ? "" : " " + quote(r.ruleTag)) : ""));
  size_t limit = queueLimit(ctx);
  auto link = om_->open(std::move(ctx), dest, h, limit, limit);
  if (!link) return fail(link.error());
  return Dispatched{std::move(*link), h->tag(), std::move(r)};
}

std::shared_ptr<UdpDispatcher> Dispatcher::newUdpDispatcher(Context ctx, ReplyFn onReply) {
  return std::make_shared<UdpDispatcher>(shared_from_this(), std::move(ctx), std::move(onReply));
}

// ---- UDP ------------------------------------------------------------------

struct UdpDispatcher::Flow {
  OutboundHandler* key;
  Link link;
};

UdpDispatcher::UdpDispatcher(std::shared_ptr<Dispatcher> d, Context ctx, Dispatcher::ReplyFn onReply)
    : d_(d), ctx_(std::move(ctx)), onReply_(std::move(onReply)) {}

UdpDispatcher::~UdpDispatcher() { close(); }

bool UdpDispatcher::dispatch(const HostPort& dest, std::span<const uint8_t> payload) {
  auto d = d_.lock();
  if (!d) return false;
  Destination target{Network::Udp, dest};
  auto picked = d->route(ctx_, target);
  if (!picked) {
    submitOutboundError(ctx_, picked.error());
    return false;
  }
  OutboundHandlerPtr h = picked->first;
  std::shared_ptr<Flow> flow;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    auto it = flows_.find(h.get());
    if (it != flows_.end() && !it->second->link.writer->interrupted()) flow = it->second;
  }
  if (!flow) {
    size_t limit = d->queueLimit(ctx_);
    auto om = d->outboundManager();
    auto link = om->open(ctx_, target, h, limit, limit);
    if (!link) {
      submitOutboundError(ctx_, link.error());
      return false;
    }
    flow = std::make_shared<Flow>(Flow{h.get(), std::move(*link)});
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        flow->link.interrupt(closedPipeError());
        return false;
      }
      flows_[h.get()] = flow;
    }
    if (!om->spawn(readReplies(weak_from_this(), flow), "xray udp replies")) {
      flow->link.interrupt(closedPipeError());
      return false;
    }
  }
  BufferPtr b = newBuffer(payload.size());
  b->append(payload);
  b->udp = dest;
  MultiBuffer mb;
  mb.push_back(std::move(b));
  return flow->link.writer->tryWrite(mb);
}

Task<void> UdpDispatcher::readReplies(std::weak_ptr<UdpDispatcher> weak, std::shared_ptr<Flow> f) {
  for (;;) {
    auto r = co_await f->link.reader->read();
    if (!r) break;
    auto self = weak.lock();
    if (!self) break;
    for (auto& b : *r) {
      HostPort src = b->udp ? *b->udp : HostPort{};
      if (self->onReply_) self->onReply_(std::move(b), std::move(src));
    }
  }
  f->link.interrupt();
  if (auto self = weak.lock()) {
    std::lock_guard lk(self->mu_);
    auto it = self->flows_.find(f->key);
    if (it != self->flows_.end() && it->second == f) self->flows_.erase(it);
  }
}

void UdpDispatcher::close() {
  std::map<OutboundHandler*, std::shared_ptr<Flow>> flows;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    flows.swap(flows_);
  }
  for (auto& [_, f] : flows) {
    f->link.writer->close();
    f->link.reader->interrupt(closedPipeError());
  }
}

size_t UdpDispatcher::flows() const {
  std::lock_guard lk(mu_);
  return flows_.size();
}

}  // namespace lumarin::xray
