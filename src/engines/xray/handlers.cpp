#include "engines/xray/handlers.h"

#include <algorithm>

#include "base/async.h"
#include "base/format.h"
#include "engines/xray/context_slots.h"

namespace lumarin::xray {

Error blackholeError(const std::string& tag) { return Error::make(format("xray: dropped by the blackhole outbound %q", tag)); }

bool FlowSet::add(const Link& l) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  keys_.insert(l.reader.get());
  links_.push_back(l);
  return true;
}

void FlowSet::remove(const Link& l) {
  std::lock_guard lk(mu_);
  if (!keys_.erase(l.reader.get())) return;
  auto it = std::find_if(links_.begin(), links_.end(), [&](const Link& x) { return x.reader == l.reader; });
  if (it != links_.end()) {
    std::swap(*it, links_.back());
    links_.pop_back();
  }
}

void FlowSet::closeAll(const Error& why) {
  std::vector<Link> links;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    links.swap(links_);
    keys_.clear();
  }
  for (auto& l : links) l.interrupt(why);
}

size_t FlowSet::size() const {
  std::lock_guard lk(mu_);
  return links_.size();
}

ProxyHandler::ProxyHandler(std::string tag, ProxyParts parts, RelayTimeouts timeouts, Duration handshake,
                           std::weak_ptr<LogFeature> log)
    : tag_(std::move(tag)), parts_(std::move(parts)), timeouts_(timeouts), handshake_(handshake), log_(std::move(log)) {}

void ProxyHandler::logFailure(const Destination& dest, const Error& e) const {
  auto l = log_.lock();
  if (l && l->enabled(LogSeverity::Info)) l->write(LogSeverity::Info, format("outbound %q: %s: %v", tag_, dest.str(), e));
}

Error ProxyHandler::close() {
  flows_.closeAll(Error::make(format("xray: outbound %q closed", tag_)));
  if (parts_.shared) parts_.shared->close();
  return {};
}

void ProxyHandler::retireCarriers() {
  if (parts_.shared) parts_.shared->retire();
}

void ProxyHandler::releaseCarriers() {
  if (parts_.shared) parts_.shared->release();
}

Task<void> ProxyHandler::dispatch(Context ctx, Destination dest, Link link) {
  if (!flows_.add(link)) {
    link.interrupt(Error::make(format("xray: outbound %q closed", tag_)));
    co_return;
  }
  if (dest.network == Network::Tcp) co_await carryTcp(ctx, std::move(dest), link);
  else co_await carryUdp(ctx, link);
  flows_.remove(link);
}

Task<void> ProxyHandler::carryTcp(Context ctx, Destination dest, Link link) {
  if (!parts_.stream) {
    Error e = errorf("xray: outbound %q carries no TCP", tag_);
    submitOutboundError(ctx, e);
    link.interrupt(e);
    co_return;
  }
  const auto* silent = ctx.value(kClientSilent);
  const auto* own = ctx.value(kOwnCarrier);
  StreamDialerPtr dialer = parts_.stream;
  if (own && *own && parts_.streamOwn) dialer = parts_.streamOwn;
  else if (silent && *silent && parts_.streamSilent) dialer = parts_.streamSilent;

  // The dial ends when the caller gives up on the flow, and within the
  // handshake time of the outbound's policy level; the same timer then
  // bounds the flow's idle time.
  auto [dialCtx, cancel] = withCancel(ctx);
  auto onGiveUp = [cancel] { cancel(); };
  link.reader->onInterrupt(onGiveUp);
  link.writer->onInterrupt(onGiveUp);
  auto timer = std::make_shared<FlowTimer>();
  timer->start(handshake_, [cancel](Duration) { cancel(); });
  std::string address = dest.addr.str();
  auto conn = co_await dialer->dial(dialCtx, address);
  if (!conn) {
    Error e = conn.error();
    if (timer->fired())
      e = Error::wrap(format("xray: no connection within the handshake time %s: %s", formatDuration(handshake_), e.text()),
                      {timeoutError(), e});
    timer->stop();
    if (!link.reader->interrupted() || timer->fired() || !is(e, canceledError())) {
      submitOutboundError(ctx, e);
      logFailure(dest, e);
    }
    link.interrupt(e);
    cancel();
    co_return;
  }
  if (Error e = co_await relayStream(ctx, link, **conn, timeouts_, timer)) logFailure(dest, e);
  cancel();
  StreamConnPtr rest = std::move(*conn);
  if (const auto* slot = ctx.value(kCarrierSlot); slot && *slot) rest = (*slot)->handOver(std::move(rest));
  if (rest) rest->close();
}

Task<void> ProxyHandler::carryUdp(Context ctx, Link link) {
  if (!parts_.packets) {
    Error e = errorf("xray: outbound %q carries no UDP%s", tag_, parts_.noUdpWhy.empty() ? "" : " (" + parts_.noUdpWhy + ")");
    submitOutboundError(ctx, e);
    link.interrupt(e);
    co_return;
  }
  auto pc = co_await parts_.packets->listenPacket(ctx);
  if (!pc) {
    submitOutboundError(ctx, pc.error());
    link.interrupt(pc.error());
    co_return;
  }
  if (Error e = co_await relayPackets(ctx, link, **pc, timeouts_)) logFailure({Network::Udp, {}}, e);
  (*pc)->close();
}

Task<void> BlackholeHandler::dispatch(Context, Destination dest, Link link) {
  if (http_ && dest.network == Network::Tcp) {
    static constexpr std::string_view kForbidden =
        "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nCache-Control: max-age=3600, public\r\nContent-Length: 0\r\n\r\n";
    link.reader->discard();
    co_await link.writer->write(copyToBuffers({reinterpret_cast<const uint8_t*>(kForbidden.data()), kForbidden.size()}));
    link.writer->close();
    co_return;
  }
  link.interrupt(blackholeError(tag_));
}

}  // namespace lumarin::xray
