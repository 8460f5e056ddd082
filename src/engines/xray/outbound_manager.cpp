#include "engines/xray/outbound_manager.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "engines/xray/carrier.h"
#include "engines/xray/handlers.h"
#include "engines/xray/link_conn.h"

namespace lumarin::xray {

namespace {

// Datagrams to one address over a UDP flow's link.
class LinkPacketConn final : public Conn {
 public:
  LinkPacketConn(Link link, HostPort to) : link_(std::move(link)), to_(std::move(to)) {}
  ~LinkPacketConn() override { close(); }
  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    while (pending_.empty()) {
      auto r = co_await link_.reader->read();
      if (!r) co_return fail(closed_ ? closedConnError() : r.error());
      for (auto& b : *r) pending_.push_back(std::move(b));
    }
    BufferPtr b = std::move(pending_.front());
    pending_.erase(pending_.begin());
    size_t n = std::min(buf.size(), b->size());
    std::memcpy(buf.data(), b->bytes().data(), n);
    co_return n;
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (closed_) co_return fail(closedConnError());
    BufferPtr b = newBuffer(buf.size());
    b->append(buf);
    b->udp = to_;
    MultiBuffer mb;
    mb.push_back(std::move(b));
    if (Error e = co_await link_.writer->write(std::move(mb))) co_return fail(e);
    co_return buf.size();
  }
  Error close() override {
    if (closed_) return {};
    closed_ = true;
    link_.writer->close();
    link_.reader->interrupt(closedConnError());
    return {};
  }
  void setReadDeadline(std::optional<TimePoint>) override {}
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {}; }
  HostPort remoteAddr() const override { return to_; }

 private:
  Link link_;
  HostPort to_;
  MultiBuffer pending_;
  bool closed_ = false;
};

constexpr size_t kChainLimit = 512 * 1024;

// Keeps the handler alive for as long as its dispatch runs.
Task<void> runDispatch(OutboundHandlerPtr h, Context ctx, Destination dest, Link link) {
  co_await h->dispatch(std::move(ctx), std::move(dest), std::move(link));
}

Task<Result<StreamConnPtr>> dialViaHandler(std::weak_ptr<OutboundManager> weak, std::string tag, Context ctx,
                                           std::string address) {
  auto om = weak.lock();
  auto hp = parseHostPort(address);
  if (!hp) co_return fail(errorf("xray: invalid address %q", address));
  OutboundHandlerPtr h = om ? om->handler(tag) : nullptr;
  if (!h) co_return fail(errorf("xray: no outbound tagged %q", tag));
  auto link = om->open(ctx, {Network::Tcp, *hp}, h, kChainLimit, kChainLimit);
  if (!link) co_return fail(link.error());
  co_return newLinkConn(std::move(*link), *hp);
}

Task<Result<ConnPtr>> packetViaHandler(std::weak_ptr<OutboundManager> weak, std::string tag, Context ctx,
                                       std::string address) {
  auto om = weak.lock();
  auto hp = parseHostPort(address);
  if (!hp) co_return fail(errorf("xray: invalid address %q", address));
  OutboundHandlerPtr h = om ? om->handler(tag) : nullptr;
  if (!h) co_return fail(errorf("xray: no outbound tagged %q", tag));
  auto link = om->open(ctx, {Network::Udp, *hp}, h, kChainLimit, kChainLimit);
  if (!link) co_return fail(link.error());
  co_return std::make_unique<LinkPacketConn>(std::move(*link), *hp);
}

}  // namespace

OutboundManager::OutboundManager(Spawn spawn)
    : spawn_(std::move(spawn)), hole_(std::make_shared<BlackholeHandler>(std::string(kClientBlackholeTag), false)) {}

Error OutboundManager::start() {
  std::vector<OutboundHandlerPtr> hs;
  {
    std::lock_guard lk(mu_);
    running_ = true;
    hs = handlers_;
  }
  for (auto& h : hs)
    if (Error e = h->start()) return errorf("outbound %q: %w", h->tag(), e);
  return {};
}

Task<void> OutboundManager::close() {
  std::vector<OutboundHandlerPtr> hs;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    running_ = false;
    hs.swap(handlers_);
  }
  for (auto it = hs.rbegin(); it != hs.rend(); ++it) (*it)->close();
  co_return;
}

Error OutboundManager::addHandler(OutboundHandlerPtr h) {
  bool run;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error::make("outbound manager: closed");
    for (const auto& x : handlers_)
      if (x->tag() == h->tag() && !h->tag().empty()) return errorf("outbound manager: a handler tagged %q exists already", h->tag());
    handlers_.push_back(h);
    run = running_;
  }
  if (run)
    if (Error e = h->start()) {
      removeHandler(h->tag());
      return errorf("outbound %q: %w", h->tag(), e);
    }
  return {};
}

bool OutboundManager::removeHandler(std::string_view tag) {
  OutboundHandlerPtr h;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& x) { return x->tag() == tag; });
    if (it == handlers_.end()) return false;
    h = *it;
    handlers_.erase(it);
  }
  h->close();
  return true;
}

OutboundHandlerPtr OutboundManager::handler(std::string_view tag) const {
  std::lock_guard lk(mu_);
  for (const auto& h : handlers_)
    if (h->tag() == tag) return h;
  if (tag == kClientBlackholeTag) return hole_;
  return nullptr;
}

OutboundHandlerPtr OutboundManager::defaultHandler() const {
  std::lock_guard lk(mu_);
  return handlers_.empty() ? nullptr : handlers_.front();
}

std::vector<OutboundHandlerPtr> OutboundManager::handlers() const {
  std::lock_guard lk(mu_);
  return handlers_;
}

std::vector<std::string> OutboundManager::tags() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& h : handlers_) out.push_back(h->tag());
  return out;
}

Result<Link> OutboundManager::open(Context ctx, const Destination& dest, const OutboundHandlerPtr& h, size_t uplinkLimit,
                                   size_t downlinkLimit) {
  auto [mine, theirs] = newLinkPair(uplinkLimit, downlinkLimit);
  if (!spawn_(runDispatch(h, std::move(ctx), dest, theirs), "xray outbound dispatch")) {
    mine.interrupt(closedPipeError());
    return fail(Error::make("xray: the instance is closed"));
  }
  return mine;
}

StreamDialerPtr OutboundManager::streamDialerOf(const std::string& tag) {
  OutboundHandlerPtr h = handler(tag);
  if (!h) return nullptr;
  if (auto* p = dynamic_cast<ProxyHandler*>(h.get())) return p->parts().stream;
  return std::make_shared<const StreamDialer>(
      StreamDialer{{ConnType::Tunneled, ""}, [weak = weak_from_this(), tag](Context ctx, std::string address) {
                     return dialViaHandler(weak, tag, std::move(ctx), std::move(address));
                   }});
}

PacketDialerPtr OutboundManager::packetDialerOf(const std::string& tag) {
  OutboundHandlerPtr h = handler(tag);
  if (!h) return nullptr;
  if (auto* p = dynamic_cast<ProxyHandler*>(h.get()))
    return p->parts().packets ? packetDialerFromListener(p->parts().packets) : nullptr;
  return std::make_shared<const PacketDialer>(
      PacketDialer{{ConnType::Tunneled, ""}, [weak = weak_from_this(), tag](Context ctx, std::string address) {
                     return packetViaHandler(weak, tag, std::move(ctx), std::move(address));
                   }});
}

void OutboundManager::retireCarriers(std::string_view tag) {
  if (auto h = handler(tag)) h->retireCarriers();
}

void OutboundManager::releaseCarriers(std::string_view tag) {
  if (auto h = handler(tag)) h->releaseCarriers();
}

}  // namespace lumarin::xray
