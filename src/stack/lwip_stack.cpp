#include "stack/lwip_stack.h"

#include <arpa/inet.h>

#include <cstring>
#include <exception>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/format.h"
#include "base/log.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/pbuf.h"
#include "lwip/timeouts.h"
#include "stack/notifier.h"
#include "stack/stack_internal.h"
#include "stack/tcp_conn.h"
#include "stack/udp_conn.h"
#include "t2s_lwip.h"

namespace lumarin::stack {

namespace detail {
namespace {

constexpr size_t kPoolBufSize = 2048;
constexpr size_t kPoolMax = 256;

struct BufferPool {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> free;
};
BufferPool& pool() {
  static BufferPool* p = new BufferPool();
  return *p;
}

Result<size_t> outputNotSet(std::span<const uint8_t>) {
  static const Error e = Error::make("output function not set");
  return fail(e);
}

// lwIP's output hook: every packet lwIP emits goes to the registered output
// function. Runs under the stack lock. One-piece packets go out as they are;
// chains are copied into one buffer first. lwIP is always told it went out.
err_t outputPacket(struct pbuf* p) noexcept {
  try {
    State& st = state();
    const OutputFn& fn = st.output;
    if (p->next == nullptr) {
      if (fn) (void)fn({static_cast<const uint8_t*>(p->payload), p->len});
      return ERR_OK;
    }
    std::vector<uint8_t>& buf = st.outBuf;
    if (buf.size() < p->tot_len) buf.resize(p->tot_len);
    pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
    if (fn) (void)fn({buf.data(), p->tot_len});
  } catch (const std::exception& e) {
    log::error("recovered panic in the stack's output function", {{"panic", e.what()}});
  } catch (...) {
    log::error("recovered panic in the stack's output function", {{"panic", "unknown fault"}});
  }
  return ERR_OK;
}

err_t netifOutput4(struct netif*, struct pbuf* p, const ip4_addr_t*) { return outputPacket(p); }
err_t netifOutput6(struct netif*, struct pbuf* p, const ip6_addr_t*) { return outputPacket(p); }

err_t netifInit(struct netif* n) {
  n->name[0] = 't';
  n->name[1] = 'n';
  n->mtu = 1500;
  n->output = netifOutput4;
  n->output_ip6 = netifOutput6;
  return ERR_OK;
}

u32_t clockMillis() {
  return static_cast<u32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Runtime::get().clock().now().time_since_epoch()).count());
}

State* initState() {
  auto* st = new State();
  std::lock_guard lk(st->mu);
  t2s_set_clock(clockMillis);
  lwip_init();
  netif_add_noaddr(&st->netif, nullptr, netifInit, ip_input);
  st->netif.flags |= NETIF_FLAG_ACCEPT_ANY;
  netif_set_default(&st->netif);
  netif_set_link_up(&st->netif);
  netif_set_up(&st->netif);
  return st;
}

// How the stack's tasks learn that the stack closed. Each task sleeps on a
// notifier of its own, woken by its timer or by stop().
class Stop {
 public:
  void stop() {
    std::vector<std::weak_ptr<Notifier>> wakes;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      wakes.swap(wakes_);
    }
    for (auto& w : wakes)
      if (auto n = w.lock()) n->notifyAll();
  }
  bool stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
  }
  void add(const std::shared_ptr<Notifier>& n) {
    std::lock_guard lk(mu_);
    wakes_.push_back(n);
  }

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<Notifier>> wakes_;
};

// Sleeps until t on the runtime clock; false when the stack closed first.
// The timer holds only a weak reference to the sleeper, so nothing is kept
// alive by a timer that never fires.
Task<bool> sleepUnlessStopped(TimePoint t, const std::shared_ptr<Stop>& stop, const std::shared_ptr<Notifier>& wake) {
  for (;;) {
    uint64_t seen = wake->generation();
    if (stop->stopped()) co_return false;
    if (Runtime::get().clock().now() >= t) co_return true;
    auto timer = Runtime::get().clock().callAt(t, [w = std::weak_ptr<Notifier>(wake)] {
      if (auto n = w.lock()) n->notifyAll();
    });
    bool woke = co_await wake->wait(seen);
    timer->cancel();
    if (!woke) co_return false;
  }
}

// lwIP's timers every 250 ms; every 20th tick (5 s) the idle half-close
// sweep. Ticks keep to a fixed grid: after a jump of the clock (a test's
// manual clock) every tick that fell due runs.
Task<void> timerTask(std::shared_ptr<Stop> stop) {
  auto wake = std::make_shared<Notifier>();
  stop->add(wake);
  TimePoint next = Runtime::get().clock().now() + std::chrono::milliseconds(250);
  uint64_t tick = 0;
  for (;;) {
    if (!co_await sleepUnlessStopped(next, stop, wake)) co_return;
    std::lock_guard lk(state().mu);
    if (stop->stopped()) co_return;
    for (TimePoint now = Runtime::get().clock().now(); next <= now; next += std::chrono::milliseconds(250)) {
      sys_check_timeouts();
      if (++tick % 20 == 0) reapIdleHalfClosed(wallStamp());
    }
  }
}

// Every 2 s: reset flows whose received data has not moved for 30 s.
Task<void> stallTask(std::shared_ptr<Stop> stop) {
  auto wake = std::make_shared<Notifier>();
  stop->add(wake);
  TimePoint next = Runtime::get().clock().now() + std::chrono::seconds(2);
  for (;;) {
    if (!co_await sleepUnlessStopped(next, stop, wake)) co_return;
    std::lock_guard lk(state().mu);
    if (stop->stopped()) co_return;
    for (TimePoint now = Runtime::get().clock().now(); next <= now; next += std::chrono::seconds(2)) {
    }
    reapStalledReceives(monoStamp());
  }
}

// Errors of the input path are values made once, not per packet.
#define LUMARIN_STACK_ERROR(name, text)       \
  const Error& name() {                       \
    static const Error e = Error::make(text); \
    return e;                                 \
  }
LUMARIN_STACK_ERROR(stackClosedError, "stack closed")
LUMARIN_STACK_ERROR(shortIPv4Error, "short IPv4 packet")
LUMARIN_STACK_ERROR(shortIPv6Error, "short IPv6 packet")
LUMARIN_STACK_ERROR(unknownVersionError, "unknown IP version")
LUMARIN_STACK_ERROR(notHandledError, "packet not handled")
#undef LUMARIN_STACK_ERROR

}  // namespace

State& state() {
  static State* st = initState();
  return *st;
}

GuardCounters& guards() {
  static GuardCounters* g = new GuardCounters();
  return *g;
}

void warnOnce(std::string_view text) { log::warnOnce(text, text); }

int64_t monoStamp() { return Runtime::get().clock().now().time_since_epoch().count() + 1; }

int64_t wallStamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Runtime::get().clock().wallNow().time_since_epoch())
      .count();
}

HostPort toHostPort(const ip_addr_t& addr, uint16_t port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (IP_IS_V6_VAL(addr)) {
    inet_ntop(AF_INET6, ip_2_ip6(&addr)->addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &ip_2_ip4(&addr)->addr, text, sizeof text);
  }
  return {text, port};
}

Result<ip_addr_t> toIPAddr(const std::string& host) {
  ip_addr_t out;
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

void spawnLater(Task<void> op, const char* what) {
  std::shared_ptr<TaskGroup> tasks;
  {
    State& st = state();
    std::lock_guard lk(st.tasksMu);
    tasks = st.tasks;
  }
  // A group starts its members on a later turn of the loop, never inline.
  if (tasks) tasks->spawn(std::move(op), what);
}

}  // namespace detail

using namespace detail;

std::vector<uint8_t> takeBytes() {
  {
    BufferPool& p = pool();
    std::lock_guard lk(p.mu);
    if (!p.free.empty()) {
      auto b = std::move(p.free.back());
      p.free.pop_back();
      return b;
    }
  }
  return std::vector<uint8_t>(kPoolBufSize);
}

void freeBytes(std::vector<uint8_t> buf) {
  if (buf.size() < kPoolBufSize) return;
  BufferPool& p = pool();
  std::lock_guard lk(p.mu);
  if (p.free.size() < kPoolMax) p.free.push_back(std::move(buf));
}

void registerTCPConnHandler(std::shared_ptr<TCPConnHandler> handler) {
  State& st = state();
  std::lock_guard lk(st.mu);
  st.tcpHandler = std::move(handler);
}

void registerUDPConnHandler(std::shared_ptr<UDPConnHandler> handler) {
  State& st = state();
  std::lock_guard lk(st.mu);
  st.udpHandler = std::move(handler);
}

void registerOutputFn(OutputFn fn) {
  State& st = state();
  std::lock_guard lk(st.mu);
  st.output = std::move(fn);
  st.netif.output = netifOutput4;
  st.netif.output_ip6 = netifOutput6;
}

void setLargeSegments(bool on) {
  State& st = state();
  std::lock_guard lk(st.mu);
  st.netif.tcp_seg = on ? kLargeSegment : 0;
}

OutputFn currentOutputFn() {
  State& st = state();
  std::lock_guard lk(st.mu);
  if (st.output) return st.output;
  return outputNotSet;
}

std::string guardStats() {
  GuardCounters& g = guards();
  return format(
      "tcpconn guards: writeMid=%d writeNil=%d closeWrite=%d refusedSkip=%d abortFreed=%d closeFreed=%d "
      "rxClosedFree=%d udpStaleGen=%d idleHalfClose=%d recvStall=%d timeWaitFree=%d ownedFree=%d stalePcb=%d "
      "orphanPcb=%d flowReset=%d",
      g.writeMid.load(), g.writeNil.load(), g.closeWrite.load(), g.refusedSkip.load(), g.abortFreed.load(),
      g.closeFreed.load(), g.rxClosedFree.load(), g.udpStaleGen.load(), g.idleHalfClose.load(), g.recvStall.load(),
      g.timeWaitFree.load(), g.ownedFree.load(), g.stalePcb.load(), g.orphanPcb.load(), g.flowReset.load());
}

struct LWIPStack::Impl {
  struct tcp_pcb* listener = nullptr;
  struct udp_pcb* udp = nullptr;
  // Every task of this stack: the timer and stall tasks, the connection
  // handlers and the hooks lwIP's callbacks start.
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>("lwip stack");
  std::shared_ptr<Stop> stop = std::make_shared<Stop>();
  Context::Registration stopOnCancel;
  std::atomic<bool> closed{false};
};

LWIPStack::LWIPStack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LWIPStack::~LWIPStack() { close(); }

Result<std::shared_ptr<LWIPStack>> newLWIPStack() {
  State& st = state();
  auto impl = std::make_unique<LWIPStack::Impl>();
  {
    std::lock_guard lk(st.mu);
    // The runtime's clock may have been replaced since lwIP last looked at
    // it; restart lwIP's timers from its current reading.
    sys_restart_timeouts();
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == nullptr) return fail(Error::make("tcp_new return nil"));
    // Bound to the stack's interface: another lwIP interface in this process
    // never feeds this listener.
    tcp_bind_netif(pcb, &st.netif);
    err_t err = tcp_bind(pcb, IP_ANY_TYPE, 0);
    if (err == ERR_USE) {
      tcp_close(pcb);
      return fail(Error::make("port in use"));
    }
    if (err == ERR_VAL) {
      tcp_close(pcb);
      return fail(Error::make("invalid PCB state"));
    }
    if (err != ERR_OK) {
      tcp_close(pcb);
      return fail(Error::make("unknown tcp_bind return value"));
    }
    struct tcp_pcb* lpcb = tcp_listen_with_backlog(pcb, 255);
    if (lpcb == nullptr) {
      tcp_close(pcb);
      return fail(Error::make("can not allocate tcp pcb"));
    }
    t2s_tcp_listen_any_port(lpcb);
    tcp_accept(lpcb, tcpAccept);
    struct udp_pcb* udp = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (udp == nullptr) {
      tcp_close(lpcb);
      return fail(Error::make("could not allocate udp pcb"));
    }
    udp_bind_netif(udp, &st.netif);
    if (udp_bind(udp, IP_ANY_TYPE, 0) != ERR_OK) {
      udp_remove(udp);
      tcp_close(lpcb);
      return fail(Error::make("address already in use"));
    }
    t2s_udp_any_port(udp);
    udp_recv(udp, udpRecv, nullptr);
    impl->listener = lpcb;
    impl->udp = udp;
  }
  impl->stopOnCancel = impl->tasks->context().onDone([stop = impl->stop] { stop->stop(); });
  {
    std::lock_guard lk(st.tasksMu);
    st.tasks = impl->tasks;
  }
  spawnLater(timerTask(impl->stop), "the stack's timer task");
  spawnLater(stallTask(impl->stop), "the stack's stall task");
  return std::shared_ptr<LWIPStack>(new LWIPStack(std::move(impl)));
}

Result<size_t> LWIPStack::write(std::span<const uint8_t> packet) {
  if (impl_->closed.load()) return fail(stackClosedError());
  if (packet.empty()) return 0;
  const int version = packet[0] >> 4;
  bool udpUnfragmented = false;
  if (version == 4) {
    if (packet.size() < 10) return fail(shortIPv4Error());
    // Protocol 17 with the more-fragments flag clear and offset 0.
    udpUnfragmented = packet[9] == 17 && (packet[6] & 0x3f) == 0 && packet[7] == 0;
  } else if (version == 6) {
    if (packet.size() < 7) return fail(shortIPv6Error());
  } else {
    return fail(unknownVersionError());
  }
  if (packet.size() > 0xffff) return fail(notHandledError());
  const auto len = static_cast<u16_t>(packet.size());

  State& st = state();
  std::lock_guard lk(st.mu);
  struct pbuf* p;
  if (udpUnfragmented) {
    // lwIP keeps no reference to an unfragmented UDP datagram once input
    // returns (the receive callback copies what it keeps), so it can be read
    // in place.
    p = pbuf_alloc(PBUF_RAW, len, PBUF_REF);
    if (p != nullptr) p->payload = const_cast<uint8_t*>(packet.data());
  } else {
    // One block per packet: a 64 KiB segment from an offloading device
    // would otherwise be a chain of some forty pool buffers.
    p = pbuf_alloc(PBUF_RAW, len, PBUF_RAM);
    if (p != nullptr && pbuf_take(p, packet.data(), len) != ERR_OK) {
      pbuf_free(p);
      p = nullptr;
    }
  }
  if (p == nullptr) return fail(notHandledError());
  if (st.netif.input(p, &st.netif) != ERR_OK) {
    pbuf_free(p);
    return fail(notHandledError());
  }
  return packet.size();
}

void LWIPStack::close() {
  if (!impl_ || impl_->closed.exchange(true)) return;
  impl_->tasks->cancel();
  State& st = state();
  {
    std::lock_guard lk(st.tasksMu);
    if (st.tasks == impl_->tasks) st.tasks = nullptr;
  }
  std::vector<std::shared_ptr<TCPConn>> conns;
  {
    std::lock_guard lk(st.mu);
    st.generation.fetch_add(1);
    if (impl_->listener != nullptr) tcp_accept(impl_->listener, nullptr);
    if (impl_->udp != nullptr) udp_recv(impl_->udp, nullptr, nullptr);
    closeAllUDP();
    if (impl_->listener != nullptr) tcp_close(impl_->listener);
    if (impl_->udp != nullptr) udp_remove(impl_->udp);
    impl_->listener = nullptr;
    impl_->udp = nullptr;
    conns.reserve(st.tcp.size());
    for (auto& [key, c] : st.tcp) conns.push_back(c);
  }
  for (auto& c : conns) c->abort();
  // Handler tasks end at their next wait (on the loop thread they cannot be
  // awaited: they end after this turn); one that waits on something deaf to
  // cancellation is left to finish by itself.
  if (!Runtime::get().onLoopThread() && !impl_->tasks->join(kTaskJoinLimit))
    log::warn("lwIP stack: a task of the closed stack did not end within 2s; continuing without it",
              {{"tasks", static_cast<uint64_t>(impl_->tasks->size())}});
}

void LWIPStack::restartTimeouts() {
  std::lock_guard lk(state().mu);
  sys_restart_timeouts();
}

}  // namespace lumarin::stack
