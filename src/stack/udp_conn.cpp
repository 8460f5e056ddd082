#include "stack/udp_conn.h"

#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "lwip/ip.h"
#include "lwip/pbuf.h"
#include "lwip/prot/udp.h"
#include "lwip/udp.h"
#include "stack/lwip_stack.h"
#include "stack/stack_internal.h"
#include "t2s_lwip.h"

namespace lumarin::stack {

namespace {

const Error& notConnectedError() {
  static const Error e = Error::make("not connected");
  return e;
}
const Error& connClosedError() {
  static const Error e = Error::make("connection closed");
  return e;
}
const Error& stackClosedError() {
  static const Error e = Error::make("lwip stack closed");
  return e;
}

}  // namespace

namespace detail {

struct UDPAccess {
  static std::shared_ptr<UDPConn> make(struct udp_pcb* pcb, std::shared_ptr<UDPConnHandler> h, HostPort local,
                                       uint64_t generation) {
    return std::shared_ptr<UDPConn>(new UDPConn(pcb, std::move(h), std::move(local), generation));
  }

  // One datagram from the app, under the stack lock. While the handler's
  // connect runs, a copy waits in the early queue.
  static Error receive(const std::shared_ptr<UDPConn>& c, std::span<const uint8_t> data, const HostPort& target) {
    std::shared_ptr<UDPConnHandler> h;
    {
      std::lock_guard lk(c->mu_);
      if (c->state_ == UDPConn::State::Connecting && c->early_.size() < UDPConn::kEarlyQueue) {
        c->early_.push_back({std::vector<uint8_t>(data.begin(), data.end()), target});
        return {};
      }
      if (c->state_ == UDPConn::State::Connecting) return notConnectedError();
      if (c->state_ == UDPConn::State::Closed) return connClosedError();
      h = c->handler_;
    }
    if (Error e = h->receiveTo(c, data, target)) return errorf("write proxy failed: %v", e);
    return {};
  }

  static Task<void> runConnect(std::shared_ptr<UDPConn> c, std::shared_ptr<UDPConnHandler> h, HostPort target) {
    Error e;
    try {
      e = co_await h->connect(c, target);
    } catch (const std::exception& ex) {
      log::error("recovered panic in the UDP connection handler", {{"panic", ex.what()}});
      e = Error::make(ex.what());
    }
    if (e) {
      c->close();
      co_return;
    }
    // Delivered under the stack lock, like datagrams from lwIP, so that the
    // queued ones go out before any that arrives from now on; and off the
    // loop thread, where a task the handler starts could run at once and
    // wait for the stack lock this thread holds.
    co_await runBlocking([&] {
      std::lock_guard slk(state().mu);
      std::deque<UDPConn::Early> early;
      {
        std::lock_guard lk(c->mu_);
        if (c->state_ != UDPConn::State::Connecting) return 0;
        c->state_ = UDPConn::State::Connected;
        early.swap(c->early_);
      }
      for (auto& d : early) {
        if (h->receiveTo(c, d.data, d.target)) break;
      }
      return 0;
    });
  }

  static void onDatagram(struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
    if (p->tot_len == 0) return;
    // lwIP hands over the payload; the destination port is in the UDP header
    // just before it.
    if (pbuf_add_header_force(p, UDP_HLEN) != 0) return;
    u16_t dstPort = lwip_ntohs(static_cast<const struct udp_hdr*>(p->payload)->dest);
    pbuf_remove_header(p, UDP_HLEN);
    const ip_addr_t* dst = ip_current_dest_addr();
    if (addr == nullptr || dst == nullptr) {
      log::error("invalid UDP address");
      return;
    }
    HostPort src = toHostPort(*addr, port);
    HostPort target = toHostPort(*dst, dstPort);
    if (src.host.empty() || target.host.empty()) {
      log::error("invalid UDP address");
      return;
    }

    State& st = state();
    std::string key = src.str();
    std::shared_ptr<UDPConn> c;
    {
      std::lock_guard lk(st.udpMu);
      auto it = st.udp.find(key);
      if (it != st.udp.end()) c = it->second;
    }
    if (!c) {
      if (!st.udpHandler) {
        log::error("must register a UDP connection handler");
        return;
      }
      c = make(pcb, st.udpHandler, src, st.generation.load());
      {
        std::lock_guard lk(st.udpMu);
        st.udp[key] = c;
      }
      spawnLater(runConnect(c, st.udpHandler, target), "the UDP connection handler");
    }

    if (p->next == nullptr) {
      (void)receive(c, {static_cast<const uint8_t*>(p->payload), p->len}, target);
      return;
    }
    std::vector<uint8_t> buf = p->tot_len <= 2048 ? takeBytes() : std::vector<uint8_t>(p->tot_len);
    pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
    (void)receive(c, {buf.data(), p->tot_len}, target);
    freeBytes(std::move(buf));
  }
};

void udpRecv(void*, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port) noexcept {
  if (p == nullptr) return;
  try {
    UDPAccess::onDatagram(pcb, p, addr, port);
  } catch (const std::exception& e) {
    log::error("recovered panic in the UDP receive callback", {{"panic", e.what()}});
  } catch (...) {
    log::error("recovered panic in the UDP receive callback", {{"panic", "unknown fault"}});
  }
  pbuf_free(p);
}

void closeAllUDP() {
  std::vector<std::shared_ptr<UDPConn>> all;
  {
    State& st = state();
    std::lock_guard lk(st.udpMu);
    for (auto& [k, c] : st.udp) all.push_back(c);
  }
  for (auto& c : all) c->close();
}

}  // namespace detail

using detail::state;

UDPConn::UDPConn(struct udp_pcb* pcb, std::shared_ptr<UDPConnHandler> handler, HostPort local, uint64_t generation)
    : pcb_(pcb), handler_(std::move(handler)), local_(std::move(local)), generation_(generation) {}

UDPConn::State UDPConn::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

Result<size_t> UDPConn::writeFrom(std::span<const uint8_t> data, const HostPort& src) {
  if (data.empty()) return 0;
  detail::State& st = detail::state();
  std::lock_guard slk(st.mu);
  {
    // A closed flow is reported below, after the generation check: a flow
    // the last stack close ended says so.
    std::lock_guard lk(mu_);
    if (state_ == State::Connecting) return fail(notConnectedError());
  }
  auto srcIP = detail::toIPAddr(src.host);
  if (!srcIP) return fail(srcIP.error());
  if (generation_ != st.generation.load()) {
    detail::guards().udpStaleGen++;
    detail::warnOnce("T2SGUARD r5 stale-gen udp write refused (freed-pcb send averted)");
    return fail(stackClosedError());
  }
  struct udp_pcb* pcb;
  {
    std::lock_guard lk(mu_);
    if (state_ == State::Closed || pcb_ == nullptr) return fail(connClosedError());
    pcb = pcb_;
  }
  auto dstIP = detail::toIPAddr(local_.host);
  if (!dstIP) return fail(dstIP.error());
  if (IP_IS_V6(&*srcIP) != IP_IS_V6(&*dstIP))
    return fail(
        errorf("reply source %v and the app's address %v are of different IP families", src.str(), local_.str()));
  if (src.port == 0) return fail(errorf("reply source %v has no port", src.str()));
  if (data.size() > 0xffff - UDP_HLEN) return fail(errorf("datagram of %d bytes is too large", data.size()));
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_ROM);
  if (p == nullptr) return fail(Error::make("pbuf allocation failed"));
  // Refers to the caller's bytes: lwIP copies them out before returning.
  p->payload = const_cast<uint8_t*>(data.data());
  (void)t2s_udp_sendto_from(pcb, p, &*dstIP, local_.port, &st.netif, &*srcIP, src.port);
  pbuf_free(p);
  return data.size();
}

Error UDPConn::close() {
  auto self = shared_from_this();
  {
    std::lock_guard lk(mu_);
    state_ = State::Closed;
    pcb_ = nullptr;
    early_.clear();
    // A handler that keeps its flows must not be kept alive by them.
    handler_.reset();
  }
  detail::State& st = detail::state();
  std::lock_guard lk(st.udpMu);
  auto it = st.udp.find(local_.str());
  if (it != st.udp.end() && it->second.get() == this) st.udp.erase(it);
  return {};
}

}  // namespace lumarin::stack
