// The TCP side of the client stack: lwIP's callbacks, the dial, and the
// stack-wide operations on connections (abort, sweep, bounds, send state).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/async.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "engines/awg/netstack/tcp_conn.h"

// Last: it brings in lwIP's names.
#include "engines/awg/netstack/tcp_core.h"

namespace lumarin::awg::netstack {

namespace detail {

namespace {

constexpr size_t kChunk = 16 * 1024;

void* argOf(TCPCore* c) { return static_cast<void*>(c); }

std::shared_ptr<TCPCore> recordOf(void* arg) {
  auto* c = static_cast<TCPCore*>(arg);
  if (c == nullptr || c->owner == nullptr) return nullptr;
  auto it = c->owner->tcp.find(c->key);
  return it == c->owner->tcp.end() ? nullptr : it->second;
}

bool listed(const struct tcp_pcb* pcb, const TCPCore* c) {
  if (pcb == nullptr) return false;
  for (const struct tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next)
    if (p == pcb) return p->callback_arg == c;
  for (const struct tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next)
    if (p == pcb) return p->callback_arg == c;
  return false;
}

void detach(struct tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_poll(pcb, nullptr, 0);
}

void notifyWatchers(TCPCore& c) {
  for (auto& [id, fn] : c.watchers) asio::post(Runtime::get().executor(), fn);
}

void recvd(struct tcp_pcb* pcb, size_t n) {
  while (n > 0) {
    auto k = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
    tcp_recved(pcb, k);
    n -= k;
  }
}

void appendData(TCPCore& c, struct pbuf* p) {
  for (struct pbuf* q = p; q != nullptr; q = q->next) {
    auto* src = static_cast<const uint8_t*>(q->payload);
    size_t left = q->len;
    while (left > 0) {
      if (c.rx.empty() || c.rx.back().size() == c.rx.back().capacity()) {
        c.rx.emplace_back();
        c.rx.back().reserve(kChunk);
      }
      auto& back = c.rx.back();
      size_t k = std::min(left, back.capacity() - back.size());
      back.insert(back.end(), src, src + k);
      src += k;
      left -= k;
    }
  }
  c.rxBytes += p->tot_len;
}

// ---- lwIP callbacks: the engine lock is held ----

template <class F>
err_t guarded(const char* what, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    log::error(std::string("recovered panic in ") + what, {{"panic", e.what()}});
  } catch (...) {
    log::error(std::string("recovered panic in ") + what, {{"panic", "unknown fault"}});
  }
  return ERR_OK;
}

err_t onConnected(void* arg, struct tcp_pcb* pcb, err_t) noexcept {
  return guarded("the netstack's connect callback", [&]() -> err_t {
    auto c = recordOf(arg);
    if (!c || c->pcb != pcb) return ERR_OK;
    c->phase = TCPCore::Phase::Open;
    c->local = toHostPort(pcb->local_ip, pcb->local_port);
    tcp_nagle_disable(pcb);
    // The window the SYN carried is lwIP's default; from here on the
    // connection announces its own bound.
    if (pcb->rcv_wnd > c->rcvBound) pcb->rcv_wnd = static_cast<tcpwnd_size_t>(c->rcvBound);
    if (pcb->rcv_ann_wnd > c->rcvBound) pcb->rcv_ann_wnd = static_cast<tcpwnd_size_t>(c->rcvBound);
    grantCredit(*c);
    wakeAll(*c);
    return ERR_OK;
  });
}

err_t onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) noexcept {
  err_t r = guarded("the netstack's receive callback", [&]() -> err_t {
    auto c = recordOf(arg);
    if (!c || (c->pcb != pcb && c->handed != pcb)) return ERR_OK;
    if (err != ERR_OK) return ERR_OK;
    if (p == nullptr) {
      c->peerFin = true;
      letGoIfTimeWait(*c);
      wakeAll(*c);
      return ERR_OK;
    }
    if (c->readShut || c->pcb == nullptr) {
      // Nobody will read it: acknowledged and dropped, so that the peer is
      // not reset for sending.
      tcp_recved(pcb, p->tot_len);
    } else {
      appendData(*c, p);
      c->readable.notifyAll();
    }
    return ERR_OK;
  });
  if (p != nullptr) pbuf_free(p);
  return r;
}

err_t onSent(void* arg, struct tcp_pcb* pcb, u16_t len) noexcept {
  return guarded("the netstack's sent callback", [&]() -> err_t {
    auto c = recordOf(arg);
    if (!c || (c->pcb != pcb && c->handed != pcb)) return ERR_OK;
    c->acked += len;
    letGoIfTimeWait(*c);
    c->writable.notifyAll();
    notifyWatchers(*c);
    return ERR_OK;
  });
}

// lwIP has freed the pcb.
void onErr(void* arg, err_t err) noexcept {
  (void)guarded("the netstack's error callback", [&]() -> err_t {
    auto c = recordOf(arg);
    if (!c) return ERR_OK;
    const bool connecting = c->phase == TCPCore::Phase::Connecting;
    c->pcb = nullptr;
    c->handed = nullptr;
    c->phase = TCPCore::Phase::Gone;
    if (err == ERR_CLSD) {
      c->cleanEnd = true;  // both FINs done, the last ACK came
    } else if (!c->cause) {
      int errnum = ECONNABORTED;
      if (err == ERR_RST)
        errnum = connecting ? ECONNREFUSED : ECONNRESET;
      else if (err == ERR_ABRT)
        errnum = ETIMEDOUT;  // retransmissions gave up
      c->cause = systemError(errnum);
    }
    wakeAll(*c);
    if (c->userClosed) forget(*c);
    return ERR_OK;
  });
}

void attach(struct tcp_pcb* pcb, TCPCore* c) {
  tcp_arg(pcb, argOf(c));
  tcp_recv(pcb, onRecv);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onErr);
}

std::pair<bool, bool> stateFlags(enum tcp_state s) {
  bool ours = s == FIN_WAIT_2 || s == CLOSED || s == TIME_WAIT;
  bool peer = s == CLOSE_WAIT || s == LAST_ACK || s == CLOSING || s == TIME_WAIT;
  return {ours, peer};
}

size_t clampBound(size_t v, const BufferBounds& b) { return std::clamp(v, b.min, b.max); }

std::shared_ptr<TCPCore> findRecord(const Netstack::Core& core, const HostPort& local, const HostPort& remote) {
  auto lip = parseIP(local.host);
  auto rip = parseIP(remote.host);
  if (!lip || !rip) return nullptr;
  std::shared_ptr<TCPCore> best;
  for (auto& [key, c] : core.tcp) {
    if (c->lport != local.port || c->rport != remote.port) continue;
    if (!ip_addr_cmp(&c->lip, &*lip) || !ip_addr_cmp(&c->rip, &*rip)) continue;
    if (!best || c->key > best->key) best = c;
  }
  return best;
}

}  // namespace

// ---- shared with the connection handle (tcp_conn.cpp) ----

void wakeAll(TCPCore& c) {
  c.readable.notifyAll();
  c.writable.notifyAll();
  notifyWatchers(c);
}

void forget(TCPCore& c) {
  if (c.owner == nullptr) return;
  auto keep = c.owner->tcp.find(c.key);
  if (keep == c.owner->tcp.end()) return;
  auto self = keep->second;
  c.owner->tcp.erase(keep);
  c.owner = nullptr;
}

// The owned pcb went to TIME_WAIT: lwIP frees it on its own from now on.
void letGoIfTimeWait(TCPCore& c) {
  if (c.pcb != nullptr && c.pcb->state == TIME_WAIT) {
    c.handed = c.pcb;
    c.pcb = nullptr;
    c.phase = TCPCore::Phase::Gone;
    c.cleanEnd = true;
    c.peerFin = true;
    wakeAll(c);
  }
}

// Reopens the window as far as the receive bound allows: announced window
// plus unread data never exceeds it.
void grantCredit(TCPCore& c) {
  if (c.pcb == nullptr || c.phase != TCPCore::Phase::Open) return;
  size_t outstanding = static_cast<size_t>(c.pcb->rcv_wnd) + c.rxBytes;
  if (c.rcvBound > outstanding) recvd(c.pcb, c.rcvBound - outstanding);
}

void dropUnread(TCPCore& c) {
  size_t n = c.rxBytes;
  c.rx.clear();
  c.rxOff = 0;
  c.rxBytes = 0;
  if (n > 0) grantCredit(c);
}

// Copies up to buf.size() unread bytes out.
size_t takeData(TCPCore& c, std::span<uint8_t> buf) {
  size_t n = 0;
  while (n < buf.size() && !c.rx.empty()) {
    auto& front = c.rx.front();
    size_t k = std::min(front.size() - c.rxOff, buf.size() - n);
    std::memcpy(buf.data() + n, front.data() + c.rxOff, k);
    n += k;
    c.rxOff += k;
    if (c.rxOff == front.size()) {
      c.rx.pop_front();
      c.rxOff = 0;
    }
  }
  c.rxBytes -= n;
  grantCredit(c);
  return n;
}

// The error of an operation on a connection that lwIP ended.
Error failed(const TCPCore& c, const char* op) { return opError(op, "tcp", c.pair, c.cause); }

// Resets the connection now (engine lock held).
void abortNow(TCPCore& c) {
  struct tcp_pcb* pcb = c.pcb != nullptr ? c.pcb : (listed(c.handed, &c) ? c.handed : nullptr);
  c.pcb = nullptr;
  c.handed = nullptr;
  c.phase = TCPCore::Phase::Gone;
  if (pcb != nullptr) {
    detach(pcb);
    tcp_abort(pcb);
  }
}

SendState stateOf(const TCPCore& c) {
  SendState s;
  s.found = true;
  s.ackProgress = c.acked;
  struct tcp_pcb* pcb = c.pcb != nullptr ? c.pcb : (listed(c.handed, &c) ? c.handed : nullptr);
  if (pcb != nullptr) {
    auto [ours, peer] = stateFlags(pcb->state);
    s.ourSideFinished = ours;
    s.peerClosed = peer || c.peerFin;
    return s;
  }
  if (c.phase == TCPCore::Phase::Connecting) return s;
  // Gone: closed after both FINs, reset, or freed by lwIP after close.
  s.ourSideFinished = true;
  s.peerClosed = c.peerFin || c.cleanEnd;
  return s;
}

Error closedError(const TCPCore& c, const char* op) { return opError(op, "tcp", c.pair, closedConnError()); }

Error timeoutErr(const TCPCore& c, const char* op) { return opError(op, "tcp", c.pair, timeoutError()); }

bool passed(const std::optional<TimePoint>& d) { return d && Runtime::get().clock().now() >= *d; }

// ---- stack-wide operations (engine lock held) ----

void abortAllTCP(Netstack::Core& core) {
  auto all = std::move(core.tcp);
  core.tcp.clear();
  for (auto& [key, c] : all) {
    if (!c->cause && !c->cleanEnd) c->cause = stackClosedError();
    abortNow(*c);
    c->owner = nullptr;
    wakeAll(*c);
  }
}

void sweepTCP(Netstack::Core& core) {
  if (core.tcp.empty()) return;
  std::unordered_set<const void*> alive;
  for (const struct tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) alive.insert(p);
  for (const struct tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next) alive.insert(p);
  std::vector<std::shared_ptr<TCPCore>> gone;
  for (auto& [key, c] : core.tcp) {
    letGoIfTimeWait(*c);
    if (c->handed != nullptr && (alive.count(c->handed) == 0 || c->handed->callback_arg != c.get())) {
      c->handed = nullptr;
      c->phase = TCPCore::Phase::Gone;
      c->cleanEnd = !c->cause;
      wakeAll(*c);
    }
    if (c->userClosed && c->pcb == nullptr && c->handed == nullptr) gone.push_back(c);
  }
  for (auto& c : gone) forget(*c);
}

void applyTCPBounds(Netstack::Core& core) {
  for (auto& [key, c] : core.tcp) {
    c->rcvBound = clampBound(c->rcvBound, core.bounds);
    c->sndBound = clampBound(c->sndBound, core.bounds);
    grantCredit(*c);
    c->writable.notifyAll();
  }
}

size_t openTCP(const Netstack::Core& core) {
  size_t n = 0;
  for (auto& [key, c] : core.tcp) n += c->userClosed ? 0 : 1;
  return n;
}

SendState tcpSendState(const Netstack::Core& core, const HostPort& local, const HostPort& remote) {
  auto c = findRecord(core, local, remote);
  return c ? stateOf(*c) : SendState{};
}

std::function<void()> watchTCP(Netstack::Core& core, const HostPort& local, const HostPort& remote,
                               std::function<void()> fn) {
  auto c = findRecord(core, local, remote);
  if (!c || !fn) return nullptr;
  uint64_t id = c->nextWatch++;
  c->watchers.emplace_back(id, std::move(fn));
  return [weak = std::weak_ptr<TCPCore>(c), id] {
    auto rec = weak.lock();
    if (!rec) return;
    Locked lk;
    std::erase_if(rec->watchers, [id](const auto& w) { return w.first == id; });
  };
}

RecoveryProbe probeRecovery(Netstack::Core& core, std::span<const uint8_t> pkt) {
  RecoveryProbe r;
  size_t hl = 0;
  if ((pkt[0] >> 4) == 4) {
    hl = size_t(pkt[0] & 0x0f) * 4;
    // TCP, and not a fragment (a fragment's header may not be there).
    if (pkt[9] != 6 || (((pkt[6] << 8) | pkt[7]) & 0x3fff) != 0) return r;
  } else {
    hl = 40;
    if (pkt[6] != 6) return r;
  }
  if (pkt.size() < hl + 20 || (pkt[hl + 13] & 0x10) == 0) return r;  // no ACK
  const uint16_t sport = static_cast<uint16_t>((pkt[hl] << 8) | pkt[hl + 1]);
  const uint16_t dport = static_cast<uint16_t>((pkt[hl + 2] << 8) | pkt[hl + 3]);
  for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->local_port != dport || pcb->remote_port != sport) continue;
    auto c = recordOf(pcb->callback_arg);
    if (!c || c->owner != &core || c->pcb != pcb) return r;
    r.wasInRecovery = (pcb->flags & TF_INFR) != 0;
    r.sentUpTo = pcb->snd_nxt;
    r.pcb = pcb;
    r.conn = std::move(c);
    return r;
  }
  return r;
}

void recoverAfterInput(const RecoveryProbe& probe) {
  TCPCore* c = probe.conn.get();
  if (c == nullptr || c->pcb != probe.pcb) return;  // not ours, or ended meanwhile
  struct tcp_pcb* pcb = c->pcb;
  const bool inFastRecovery = (pcb->flags & TF_INFR) != 0;
  if ((pcb->flags & TF_RTO) != 0) {
    c->inRecovery = false;  // a timeout resends everything anyway
    return;
  }
  if (!probe.wasInRecovery) {
    if (inFastRecovery) {
      // lwIP's fast retransmit began with this segment.
      c->inRecovery = true;
      c->recover = probe.sentUpTo;
    }
    return;
  }
  if (inFastRecovery || !c->inRecovery) return;
  // lwIP has just left fast recovery on an acknowledgement of new data.
  if (pcb->unacked != nullptr && TCP_SEQ_LT(pcb->lastack, c->recover) && tcp_rexmit(pcb) == ERR_OK) {
    // Partial: the segment after it was lost too.
    tcp_set_flags(pcb, TF_INFR);
    tcp_output(pcb);
    return;
  }
  c->inRecovery = false;
}

Task<Result<StreamConnPtr>> dialTCP(std::shared_ptr<Netstack::Core> core, Context ctx, HostPort remote) {
  const std::string addr = remote.str();
  auto rip = parseIP(remote.host);
  if (!rip) co_return fail(opError("dial", "tcp", addr, errorf("address %s: not an IP address", remote.host)));
  if (remote.port == 0) co_return fail(opError("dial", "tcp", addr, Error::make("invalid port 0")));
  std::shared_ptr<TCPCore> c;
  {
    Locked lk;
    if (core->closed) co_return fail(opError("dial", "tcp", addr, stackClosedError()));
    const bool v6 = IP_IS_V6_VAL(*rip);
    Iface* iface = core->firstOf(v6);
    if (iface == nullptr)
      co_return fail(
          opError("dial", "tcp", addr,
                  errorf("no local %s address on the tunnel: %w", v6 ? "IPv6" : "IPv4", systemError(ENETUNREACH))));
    struct tcp_pcb* pcb = tcp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (pcb == nullptr) co_return fail(opError("dial", "tcp", addr, systemError(ENOMEM)));
    tcp_bind_netif(pcb, &iface->nif);
    if (tcp_bind(pcb, &iface->addr, 0) != ERR_OK) {
      tcp_close(pcb);
      co_return fail(opError("dial", "tcp", addr, systemError(EADDRNOTAVAIL)));
    }
    c = std::make_shared<TCPCore>();
    c->owner = core.get();
    c->stack = core;
    c->key = engine().nextKey++;
    c->pcb = pcb;
    c->lip = iface->addr;
    c->rip = *rip;
    c->rport = remote.port;
    c->remote = toHostPort(*rip, remote.port);
    c->rcvBound = core->bounds.def;
    c->sndBound = core->bounds.def;
    core->tcp.emplace(c->key, c);
    attach(pcb, c.get());
    err_t e = tcp_connect(pcb, rip.operator->(), remote.port, onConnected);
    if (e != ERR_OK) {
      abortNow(*c);
      forget(*c);
      co_return fail(opError("dial", "tcp", addr, systemError(e == ERR_USE ? EADDRINUSE : ENETUNREACH)));
    }
    c->lport = pcb->local_port;
    c->local = toHostPort(pcb->local_ip, pcb->local_port);
    c->pair = c->local.str() + "->" + c->remote.str();
  }
  for (;;) {
    uint64_t seen;
    {
      Locked lk;
      if (c->phase == TCPCore::Phase::Open && c->pcb != nullptr) break;
      if (c->phase != TCPCore::Phase::Connecting) {
        Error e = opError("dial", "tcp", addr, c->cause ? c->cause : systemError(ECONNABORTED));
        abortNow(*c);
        forget(*c);
        co_return fail(e);
      }
      seen = c->writable.generation();
    }
    Signal::Wake why = co_await c->writable.wait(seen, std::nullopt, ctx);
    if (why == Signal::Wake::Notified) continue;
    {
      Locked lk;
      if (c->phase == TCPCore::Phase::Open && c->pcb != nullptr) break;
      abortNow(*c);
      forget(*c);
    }
    Error cause = ctx.err();
    if (is(cause, deadlineExceededError()))
      co_return fail(opError("dial", "tcp", addr, Error::wrap("i/o timeout", {timeoutError(), cause})));
    co_return fail(opError("dial", "tcp", addr, cause ? cause : canceledError()));
  }
  co_return std::make_unique<TCPConn>(std::move(c));
}

}  // namespace detail

}  // namespace lumarin::awg::netstack
