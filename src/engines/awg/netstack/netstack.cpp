#include "engines/awg/netstack/netstack.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "base/async.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"

// Last: it brings in lwIP's names.
#include "engines/awg/netstack/netstack_internal.h"

namespace lumarin::awg::netstack {

namespace detail {

namespace {

thread_local int tlsDepth = 0;  // engine locks held by this thread

// lwIP's TCP timer (retransmission timeouts, delayed acknowledgements) runs
// on its own interval while a connection is open; the rest of lwIP's timers
// and the sweep of closed connections need only a coarse tick.
constexpr auto kTcpTick = std::chrono::milliseconds(TCP_TMR_INTERVAL);
constexpr auto kIdleTick = std::chrono::milliseconds(250);

u32_t clockMillis() {
  return static_cast<u32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Runtime::get().clock().now().time_since_epoch()).count());
}

Engine* initEngine() {
  auto* e = new Engine();
  std::lock_guard lk(e->mu);
  netstack_port_set_clock(clockMillis);
  lwip_init();
  return e;
}

// Whether the packet's source address is the interface's own: an interface
// only ever speaks for its own address (a reset or ICMP error lwIP would
// route elsewhere is dropped instead of leaving by the wrong stack).
bool sourceIsOurs(const Iface& i, std::span<const uint8_t> pkt) {
  if (!i.v6) return pkt.size() >= 20 && std::memcmp(pkt.data() + 12, &ip_2_ip4(&i.addr)->addr, 4) == 0;
  return pkt.size() >= 40 && std::memcmp(pkt.data() + 8, ip_2_ip6(&i.addr)->addr, 16) == 0;
}

// lwIP's output: every packet an interface emits goes to its stack's output
// function, under the engine lock. lwIP is always told it went out.
err_t outputPacket(struct netif* nif, struct pbuf* p) noexcept {
  try {
    auto* iface = static_cast<Iface*>(nif->state);
    auto* core = iface == nullptr ? nullptr : iface->core;
    if (core == nullptr) return ERR_OK;
    if (!core->output || p->tot_len == 0) {
      core->counters.outDropped++;
      return ERR_OK;
    }
    std::vector<uint8_t> copy;
    std::span<const uint8_t> bytes;
    if (p->next == nullptr) {
      bytes = {static_cast<const uint8_t*>(p->payload), p->len};
    } else {
      copy.resize(p->tot_len);
      pbuf_copy_partial(p, copy.data(), p->tot_len, 0);
      bytes = copy;
    }
    if (!sourceIsOurs(*iface, bytes)) {
      core->counters.outDropped++;
      return ERR_OK;
    }
    core->counters.packetsOut++;
    core->output(bytes);
  } catch (const std::exception& e) {
    log::error("recovered panic in the netstack's output function", {{"panic", e.what()}});
  } catch (...) {
    log::error("recovered panic in the netstack's output function", {{"panic", "unknown fault"}});
  }
  return ERR_OK;
}

err_t output4(struct netif* n, struct pbuf* p, const ip4_addr_t*) { return outputPacket(n, p); }
err_t output6(struct netif* n, struct pbuf* p, const ip6_addr_t*) { return outputPacket(n, p); }

err_t ifaceInit(struct netif* n) {
  n->name[0] = 'w';
  n->name[1] = 'g';
  n->output = output4;
  n->output_ip6 = output6;
  return ERR_OK;
}

// Periodic work: lwIP's timers on a grid of kTcpTick while lwIP's TCP timer
// runs (a connection is open or in TIME_WAIT: lwIP counts its timeouts in
// calls of that timer), kIdleTick otherwise (a connection opened meanwhile
// has its timer run at the next coarse tick: its first retransmission
// timeout is seconds away); the sweep every kIdleTick. After a jump of a manual clock every tick
// that fell due runs. Holds the stack weakly: a stack that is gone ends the
// task.
Task<void> timerTask(std::weak_ptr<Netstack::Core> weak) {
  TimePoint next = Runtime::get().clock().now() + kIdleTick;
  TimePoint nextSweep = next;
  for (;;) {
    if (!co_await sleepUntil(next)) co_return;
    auto core = weak.lock();
    if (!core) co_return;
    Locked lk;
    if (core->closed) co_return;
    for (TimePoint now = Runtime::get().clock().now(); next <= now;) {
      if (next >= nextSweep) {
        sweepTCP(*core);
        nextSweep = next + kIdleTick;
      }
      sys_check_timeouts();
      next += tcp_active_pcbs != nullptr || tcp_tw_pcbs != nullptr ? kTcpTick : kIdleTick;
    }
  }
}

}  // namespace

Engine& engine() {
  static Engine* e = initEngine();
  return *e;
}

Locked::Locked() : lk_(engine().mu) { ++tlsDepth; }

Locked::~Locked() {
  Engine& e = engine();
  // Packets an output function fed back: taken in now, in order, still
  // under the lock; taking one in may hold more.
  while (!e.held.empty()) {
    Held h = std::move(e.held.front());
    e.held.erase(e.held.begin());
    if (auto core = h.stack.lock(); core && !core->closed) core->take(h.bytes);
  }
  --tlsDepth;
}

bool insideLwip() { return tlsDepth > 0; }

Result<ip_addr_t> parseIP(const std::string& host) {
  ip_addr_t out{};
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    ip_addr_set_zero_ip4(&out);
    ip_2_ip4(&out)->addr = v4.s_addr;
    return out;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      ip_addr_set_zero_ip4(&out);
      std::memcpy(&ip_2_ip4(&out)->addr, &v6.s6_addr[12], 4);
      return out;
    }
    ip_addr_set_zero_ip6(&out);
    std::memcpy(ip_2_ip6(&out)->addr, v6.s6_addr, 16);
    return out;
  }
  return fail(errorf("invalid IP address %q", host));
}

HostPort toHostPort(const ip_addr_t& addr, uint16_t port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (IP_IS_V6_VAL(addr))
    inet_ntop(AF_INET6, ip_2_ip6(&addr)->addr, text, sizeof text);
  else
    inet_ntop(AF_INET, &ip_2_ip4(&addr)->addr, text, sizeof text);
  return {text, port};
}

std::string addrText(const ip_addr_t& addr, uint16_t port) { return toHostPort(addr, port).str(); }

Error opError(const char* op, const char* net, const std::string& addr, int errnum) {
  return opError(op, net, addr, systemError(errnum));
}

Error opError(const char* op, const char* net, const std::string& addr, const Error& cause) {
  return errorf("%s %s %s: %w", op, net, addr, cause);
}

const Error& stackClosedError() {
  static const Error e = Error::make("netstack: stack closed");
  return e;
}

}  // namespace detail

using namespace detail;

detail::Iface* Netstack::Core::ifaceOf(const ip_addr_t& addr) const {
  for (auto& i : ifaces)
    if (ip_addr_cmp(&i->addr, &addr)) return i.get();
  return nullptr;
}

detail::Iface* Netstack::Core::firstOf(bool v6) const {
  for (auto& i : ifaces)
    if (i->v6 == v6) return i.get();
  return nullptr;
}

void Netstack::Core::take(std::span<const uint8_t> pkt) {
  if (closed) return;
  // Only what lwIP needs to find the owner is read here; lwIP checks the rest.
  ip_addr_t dst{};
  if (pkt.empty() || pkt.size() > 0xffff) {
    counters.malformed++;
    return;
  }
  const int version = pkt[0] >> 4;
  if (version == 4 && pkt.size() >= 20) {
    ip_addr_set_zero_ip4(&dst);
    std::memcpy(&ip_2_ip4(&dst)->addr, pkt.data() + 16, 4);
  } else if (version == 6 && pkt.size() >= 40) {
    ip_addr_set_zero_ip6(&dst);
    std::memcpy(ip_2_ip6(&dst)->addr, pkt.data() + 24, 16);
    // Neighbour discovery has no business on a point-to-point layer-3
    // link; a router advertisement or redirect from the far side is dropped
    // before lwIP sees it.
    if (pkt[6] == 58 && pkt.size() > 40 && pkt[40] >= 133 && pkt[40] <= 137) {
      counters.filtered++;
      return;
    }
  } else {
    counters.malformed++;
    return;
  }
  Iface* iface = ifaceOf(dst);
  if (iface == nullptr) {
    counters.notOurs++;
    return;
  }
  const auto len = static_cast<u16_t>(pkt.size());
  struct pbuf* p = pbuf_alloc(PBUF_RAW, len, PBUF_RAM);
  if (p == nullptr) {
    counters.malformed++;
    return;
  }
  pbuf_take(p, pkt.data(), len);
  counters.packetsIn++;
  const RecoveryProbe probe = probeRecovery(*this, pkt);
  if (iface->nif.input(p, &iface->nif) != ERR_OK) pbuf_free(p);
  recoverAfterInput(probe);
}

size_t maxTCPBuffer() { return AWGNET_MAX_TCP_BUFFER; }

static Error checkBounds(const BufferBounds& b) {
  if (b.min == 0 || b.min > b.def || b.def > b.max || b.max > maxTCPBuffer())
    return errorf("netstack: invalid TCP buffer bounds (min %d, default %d, max %d; at most %d)", b.min, b.def, b.max,
                  maxTCPBuffer());
  return {};
}

Netstack::Netstack(Options opts, std::shared_ptr<Core> core) : opts_(std::move(opts)), core_(std::move(core)) {}

Netstack::~Netstack() { close(); }

Result<std::shared_ptr<Netstack>> Netstack::create(Options opts) {
  if (opts.addresses.empty()) return fail(Error::make("netstack: no local address"));
  if (opts.addresses.size() > 16) return fail(Error::make("netstack: more than 16 local addresses"));
  if (opts.mtu < 576 || opts.mtu > 65535) return fail(errorf("netstack: MTU %d is out of range (576-65535)", opts.mtu));
  if (Error e = checkBounds(opts.tcpBuffers)) return fail(e);
  for (const auto& s : opts.dnsServers)
    if (!parseIP(s)) return fail(errorf("netstack: DNS server %q is not an IP address", s));

  auto core = std::make_shared<Core>();
  core->bounds = opts.tcpBuffers;
  for (const auto& a : opts.addresses) {
    auto ip = parseIP(a);
    if (!ip) return fail(errorf("netstack: local address %q is not an IP address", a));
    if (ip_addr_isany_val(*ip) || (IP_IS_V4_VAL(*ip) && ip4_addr_ismulticast(ip_2_ip4(&*ip))) ||
        (IP_IS_V6_VAL(*ip) && ip6_addr_ismulticast(ip_2_ip6(&*ip))))
      return fail(errorf("netstack: local address %q is not a unicast address", a));
    if (core->ifaceOf(*ip) != nullptr) continue;
    auto i = std::make_unique<Iface>();
    i->addr = *ip;
    i->v6 = IP_IS_V6_VAL(*ip);
    i->text = toHostPort(*ip, 0).host;
    i->core = core.get();
    core->ifaces.push_back(std::move(i));
  }
  opts.queueDepth = std::max<size_t>(opts.queueDepth, 1);
  core->opts = opts;
  {
    Locked lk;
    // The runtime's clock may have been replaced since lwIP last looked at
    // it (a test's manual clock): restart lwIP's timers from its reading.
    sys_restart_timeouts();
    for (size_t n = 0; n < core->ifaces.size(); ++n) {
      Iface& i = *core->ifaces[n];
      if (netif_add_noaddr(&i.nif, &i, ifaceInit, ip_input) == nullptr) {
        for (size_t k = 0; k < n; ++k) netif_remove(&core->ifaces[k]->nif);
        return fail(Error::make("netstack: lwIP has no room for another interface"));
      }
      i.nif.mtu = static_cast<u16_t>(std::min(opts.mtu, 0xffff));
      if (i.v6) {
        netif_ip6_addr_set(&i.nif, 0, ip_2_ip6(&i.addr));
        netif_ip6_addr_set_state(&i.nif, 0, IP6_ADDR_PREFERRED);
      } else {
        ip4_addr_t mask, gw;
        ip4_addr_set_u32(&mask, 0xffffffffu);
        ip4_addr_set_zero(&gw);
        netif_set_addr(&i.nif, ip_2_ip4(&i.addr), &mask, &gw);
      }
      netif_set_link_up(&i.nif);
      netif_set_up(&i.nif);
    }
  }
  core->tasks.spawn(timerTask(core), "the netstack's timer task");
  return std::shared_ptr<Netstack>(new Netstack(std::move(opts), std::move(core)));
}

void Netstack::setOutput(OutputFn fn) {
  Locked lk;
  core_->output = std::move(fn);
}

void Netstack::input(std::span<const uint8_t> packet) {
  if (insideLwip()) {
    // Fed back from inside an output function: held until the lock is let go.
    Engine& e = engine();
    if (core_->closed) return;
    if (e.held.size() >= core_->opts.queueDepth) {
      core_->counters.heldDropped++;
      return;
    }
    e.held.push_back({core_, std::vector<uint8_t>(packet.begin(), packet.end())});
    return;
  }
  Locked lk;
  core_->take(packet);
}

Error Netstack::setTCPBufferBounds(BufferBounds b) {
  if (Error e = checkBounds(b)) return e;
  Locked lk;
  if (core_->closed) return stackClosedError();
  core_->bounds = b;
  applyTCPBounds(*core_);
  return {};
}

BufferBounds Netstack::tcpBufferBounds() const {
  Locked lk;
  return core_->bounds;
}

Task<Result<StreamConnPtr>> Netstack::dialTCP(Context ctx, HostPort remote) {
  return detail::dialTCP(core_, std::move(ctx), std::move(remote));
}

Result<PacketConnPtr> Netstack::listenUDP(const HostPort& local) { return detail::listenUDP(core_, local); }

Result<ConnPtr> Netstack::dialUDP(const HostPort& local, const HostPort& remote) {
  return detail::dialUDP(core_, local, remote);
}

SendState Netstack::sendState(const HostPort& local, const HostPort& remote) const {
  Locked lk;
  return tcpSendState(*core_, local, remote);
}

SendProgressWatch Netstack::notifySendProgress(const HostPort& local, const HostPort& remote,
                                               std::function<void()> fn) {
  Locked lk;
  return SendProgressWatch(watchTCP(*core_, local, remote, std::move(fn)));
}

SendProgressWatch& SendProgressWatch::operator=(SendProgressWatch&& o) noexcept {
  if (this != &o) {
    if (cancel_) cancel_();
    cancel_ = std::move(o.cancel_);
    o.cancel_ = nullptr;
  }
  return *this;
}

SendProgressWatch::~SendProgressWatch() {
  if (cancel_) cancel_();
}

Counters Netstack::counters() const {
  Locked lk;
  return core_->counters;
}

size_t Netstack::openConnections() const {
  Locked lk;
  return detail::openTCP(*core_) + core_->udp.size();
}

void Netstack::close() {
  if (!core_) return;
  {
    Locked lk;
    if (core_->closed) return;
    abortAllTCP(*core_);
    closeAllUDP(*core_);
    core_->closed = true;
    for (auto& i : core_->ifaces) {
      // netif_remove would abort every pcb of the address, those of another
      // stack with the same address too: ours are gone already, so the
      // address is taken away first, quietly.
      ip_addr_set_zero_ip4(&i->nif.ip_addr);
      for (int k = 0; k < LWIP_IPV6_NUM_ADDRESSES; ++k) i->nif.ip6_addr_state[k] = IP6_ADDR_INVALID;
      netif_remove(&i->nif);
      i->core = nullptr;
    }
  }
  core_->tasks.cancel();
}

}  // namespace lumarin::awg::netstack
