#include "engines/awg/netstack/udp_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "engines/awg/netstack/signal.h"

// Last: it brings in lwIP's names.
#include "engines/awg/netstack/netstack_internal.h"

namespace lumarin::awg::netstack {

namespace detail {

// One UDP socket's state, guarded by the engine lock. The stack's table holds
// it while its pcb is open; the pcb's callback argument is this record.
struct UDPCore {
  struct Datagram {
    std::vector<uint8_t> data;
    HostPort from;
  };
  static constexpr size_t kMaxQueued = 256;
  static constexpr size_t kMaxQueuedBytes = 1024 * 1024;

  Netstack::Core* owner = nullptr;  // valid while the record is in its table
  struct udp_pcb* pcb = nullptr;
  uint64_t key = 0;
  bool v6 = false;
  HostPort local;
  bool connected = false;
  HostPort remote;
  std::string label;  // "local" or "local->remote" for error texts

  std::deque<Datagram> queue;
  size_t queuedBytes = 0;
  bool closed = false;
  Error cause;  // set when the stack closed under the socket
  std::optional<TimePoint> readDeadline, writeDeadline;
  Signal readable;
};

namespace {

void onRecv(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port) noexcept {
  try {
    auto* c = static_cast<UDPCore*>(arg);
    if (c != nullptr && c->pcb == pcb && !c->closed && addr != nullptr) {
      if (c->queue.size() >= UDPCore::kMaxQueued || c->queuedBytes + p->tot_len > UDPCore::kMaxQueuedBytes) {
        if (c->owner) c->owner->counters.udpDropped++;
      } else {
        UDPCore::Datagram d;
        d.data.resize(p->tot_len);
        if (p->tot_len > 0) pbuf_copy_partial(p, d.data.data(), p->tot_len, 0);
        d.from = toHostPort(*addr, port);
        c->queuedBytes += d.data.size();
        c->queue.push_back(std::move(d));
        c->readable.notifyAll();
      }
    }
  } catch (const std::exception& e) {
    log::error("recovered panic in the netstack's UDP receive callback", {{"panic", e.what()}});
  } catch (...) {
    log::error("recovered panic in the netstack's UDP receive callback", {{"panic", "unknown fault"}});
  }
  pbuf_free(p);
}

Error udpError(const UDPCore& c, const char* op, const Error& cause) { return opError(op, "udp", c.label, cause); }

bool passed(const std::optional<TimePoint>& d) { return d && Runtime::get().clock().now() >= *d; }

// Ends the socket (engine lock held): lwIP will not call it again.
void shut(UDPCore& c) {
  if (c.pcb != nullptr) {
    udp_recv(c.pcb, nullptr, nullptr);
    udp_remove(c.pcb);
    c.pcb = nullptr;
  }
  c.closed = true;
  c.queue.clear();
  c.queuedBytes = 0;
  if (c.owner != nullptr) {
    auto it = c.owner->udp.find(c.key);
    if (it != c.owner->udp.end()) {
      auto keep = it->second;
      c.owner->udp.erase(it);
    }
    c.owner = nullptr;
  }
  c.readable.notifyAll();
}

// Reads one datagram; with onlyFrom, only the connected peer's (lwIP already
// filters a connected pcb's input, so this is a check, not a filter).
Task<Result<std::pair<size_t, HostPort>>> readOne(std::shared_ptr<UDPCore> c, std::span<uint8_t> buf) {
  for (;;) {
    uint64_t seen;
    std::optional<TimePoint> deadline;
    {
      Locked lk;
      if (c->cause) co_return fail(udpError(*c, "read", c->cause));
      if (c->closed) co_return fail(udpError(*c, "read", closedConnError()));
      if (!c->queue.empty()) {
        UDPCore::Datagram d = std::move(c->queue.front());
        c->queue.pop_front();
        c->queuedBytes -= d.data.size();
        size_t n = std::min(d.data.size(), buf.size());
        if (n > 0) std::memcpy(buf.data(), d.data.data(), n);
        co_return std::make_pair(n, std::move(d.from));
      }
      if (passed(c->readDeadline)) co_return fail(udpError(*c, "read", timeoutError()));
      seen = c->readable.generation();
      deadline = c->readDeadline;
    }
    if (co_await c->readable.wait(seen, deadline) == Signal::Wake::Cancelled) co_return fail(canceledError());
  }
}

Result<size_t> sendOne(UDPCore& c, std::span<const uint8_t> buf, const HostPort* dst) {
  Locked lk;
  if (c.cause) return fail(udpError(c, "write", c.cause));
  if (c.closed || c.pcb == nullptr) return fail(udpError(c, "write", closedConnError()));
  if (passed(c.writeDeadline)) return fail(udpError(c, "write", timeoutError()));
  const size_t limit = c.v6 ? 65527 : 65507;
  if (buf.size() > limit) return fail(udpError(c, "write", systemError(EMSGSIZE)));
  ip_addr_t to{};
  if (dst != nullptr) {
    auto ip = parseIP(dst->host);
    if (!ip) return fail(udpError(c, "write", errorf("address %s: not an IP address", dst->host)));
    if (IP_IS_V6_VAL(*ip) != c.v6 || dst->port == 0)
      return fail(udpError(c, "write", errorf("address %s: %w", dst->str(), systemError(EAFNOSUPPORT))));
    to = *ip;
  }
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(buf.size()), PBUF_RAM);
  if (p == nullptr) return fail(udpError(c, "write", systemError(ENOBUFS)));
  if (!buf.empty()) pbuf_take(p, buf.data(), static_cast<u16_t>(buf.size()));
  err_t e = dst != nullptr ? udp_sendto(c.pcb, p, &to, dst->port) : udp_send(c.pcb, p);
  pbuf_free(p);
  switch (e) {
    case ERR_OK:
      return buf.size();
    case ERR_MEM:
    case ERR_BUF:
      return fail(udpError(c, "write", systemError(ENOBUFS)));
    case ERR_RTE:
      return fail(udpError(c, "write", systemError(ENETUNREACH)));
    default:
      return fail(udpError(c, "write", errorf("lwIP error %d", static_cast<int>(e))));
  }
}

// Opens a socket on local (engine lock not held).
Result<std::shared_ptr<UDPCore>> open(const std::shared_ptr<Netstack::Core>& core, const HostPort& local,
                                      const HostPort* remote) {
  std::optional<ip_addr_t> rip;
  if (remote != nullptr) {
    auto ip = parseIP(remote->host);
    if (!ip || remote->port == 0)
      return fail(opError("dial", "udp", remote->str(), Error::make("not an IP address and port")));
    rip = *ip;
  }
  Locked lk;
  const char* op = remote != nullptr ? "dial" : "listen";
  const std::string what = remote != nullptr ? remote->str() : local.str();
  if (core->closed) return fail(opError(op, "udp", what, stackClosedError()));
  Iface* iface = nullptr;
  if (local.host.empty() || local.host == "0.0.0.0" || local.host == "::") {
    bool v6 = rip ? IP_IS_V6_VAL(*rip) : local.host == "::";
    iface = core->firstOf(v6);
    if (iface == nullptr && local.host.empty() && !rip) iface = core->ifaces.front().get();
    if (iface == nullptr)
      return fail(
          opError(op, "udp", what,
                  errorf("no local %s address on the tunnel: %w", v6 ? "IPv6" : "IPv4", systemError(EADDRNOTAVAIL))));
  } else {
    auto lip = parseIP(local.host);
    iface = lip ? core->ifaceOf(*lip) : nullptr;
    if (iface == nullptr)
      return fail(opError(op, "udp", what,
                          errorf("%s is not an address of the tunnel: %w", local.host, systemError(EADDRNOTAVAIL))));
  }
  if (rip && IP_IS_V6_VAL(*rip) != iface->v6)
    return fail(opError(op, "udp", what, errorf("address family mismatch: %w", systemError(EAFNOSUPPORT))));
  struct udp_pcb* pcb = udp_new_ip_type(iface->v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (pcb == nullptr) return fail(opError(op, "udp", what, systemError(ENOMEM)));
  udp_bind_netif(pcb, &iface->nif);
  err_t e = udp_bind(pcb, &iface->addr, local.port);
  if (e != ERR_OK) {
    udp_remove(pcb);
    return fail(opError(op, "udp", what, systemError(e == ERR_USE ? EADDRINUSE : EADDRNOTAVAIL)));
  }
  if (rip && udp_connect(pcb, &*rip, remote->port) != ERR_OK) {
    udp_remove(pcb);
    return fail(opError(op, "udp", what, systemError(ENETUNREACH)));
  }
  auto c = std::make_shared<UDPCore>();
  c->owner = core.get();
  c->pcb = pcb;
  c->key = engine().nextKey++;
  c->v6 = iface->v6;
  c->local = toHostPort(iface->addr, pcb->local_port);
  c->label = c->local.str();
  if (rip) {
    c->connected = true;
    c->remote = toHostPort(*rip, remote->port);
    c->label += "->" + c->remote.str();
  }
  udp_recv(pcb, onRecv, c.get());
  core->udp.emplace(c->key, c);
  return c;
}

void setDeadline(UDPCore& c, std::optional<TimePoint>& slot, std::optional<TimePoint> t) {
  {
    Locked lk;
    slot = t;
  }
  c.readable.notifyAll();
}

}  // namespace

Result<PacketConnPtr> listenUDP(const std::shared_ptr<Netstack::Core>& core, const HostPort& local) {
  auto c = open(core, local, nullptr);
  if (!c) return fail(c.error());
  return std::make_unique<UDPSocket>(std::move(*c));
}

Result<ConnPtr> dialUDP(const std::shared_ptr<Netstack::Core>& core, const HostPort& local, const HostPort& remote) {
  auto c = open(core, local, &remote);
  if (!c) return fail(c.error());
  return std::make_unique<UDPConnected>(std::move(*c));
}

void closeAllUDP(Netstack::Core& core) {
  auto all = std::move(core.udp);
  core.udp.clear();
  for (auto& [key, c] : all) {
    if (!c->closed) c->cause = stackClosedError();
    shut(*c);
  }
}

}  // namespace detail

using detail::Locked;

UDPSocket::UDPSocket(std::shared_ptr<detail::UDPCore> core) : c_(std::move(core)) {}
UDPSocket::~UDPSocket() { (void)close(); }

Task<Result<std::pair<size_t, HostPort>>> UDPSocket::readFrom(std::span<uint8_t> buf) {
  return detail::readOne(c_, buf);
}

Task<Result<size_t>> UDPSocket::writeTo(std::span<const uint8_t> buf, const HostPort& dst) {
  co_return detail::sendOne(*c_, buf, &dst);
}

Error UDPSocket::close() {
  Locked lk;
  if (c_->closed) return {};
  detail::shut(*c_);
  return {};
}

void UDPSocket::setReadDeadline(std::optional<TimePoint> t) { detail::setDeadline(*c_, c_->readDeadline, t); }
void UDPSocket::setWriteDeadline(std::optional<TimePoint> t) { detail::setDeadline(*c_, c_->writeDeadline, t); }

HostPort UDPSocket::localAddr() const {
  Locked lk;
  return c_->local;
}

UDPConnected::UDPConnected(std::shared_ptr<detail::UDPCore> core) : c_(std::move(core)) {}
UDPConnected::~UDPConnected() { (void)close(); }

Task<Result<size_t>> UDPConnected::read(std::span<uint8_t> buf) {
  auto r = co_await detail::readOne(c_, buf);
  if (!r) co_return fail(r.error());
  co_return r->first;
}

Task<Result<size_t>> UDPConnected::write(std::span<const uint8_t> buf) { co_return detail::sendOne(*c_, buf, nullptr); }

Error UDPConnected::close() {
  Locked lk;
  if (c_->closed) return {};
  detail::shut(*c_);
  return {};
}

void UDPConnected::setReadDeadline(std::optional<TimePoint> t) { detail::setDeadline(*c_, c_->readDeadline, t); }
void UDPConnected::setWriteDeadline(std::optional<TimePoint> t) { detail::setDeadline(*c_, c_->writeDeadline, t); }

HostPort UDPConnected::localAddr() const {
  Locked lk;
  return c_->local;
}

HostPort UDPConnected::remoteAddr() const {
  Locked lk;
  return c_->remote;
}

}  // namespace lumarin::awg::netstack
