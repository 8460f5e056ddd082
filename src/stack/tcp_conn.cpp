#include "stack/tcp_conn.h"

#include <algorithm>
#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "stack/stack_errors.h"
#include "stack/stack_internal.h"
#include "t2s_lwip.h"

namespace lumarin::stack {

using CS = TCPConn::State;

namespace detail {

namespace {

constexpr int kPollInterval = 8;  // lwIP coarse-timer units (500 ms each)
constexpr int64_t kIdleHalfCloseLimitNs = 300'000'000'000;
constexpr size_t kIdleSweepMax = 256;
constexpr int64_t kStallLimitNs = 30'000'000'000;

void* keyArg(uint32_t key) { return reinterpret_cast<void*>(static_cast<uintptr_t>(key)); }
uint32_t argKey(void* arg) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)); }

// What the receive path tells the recv callback to do with lwIP's buffer.
enum class RecvResult { Queued, Abort, Refused, Closed };

err_t tcpRecvCb(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) noexcept;
err_t tcpSentCb(void* arg, struct tcp_pcb* pcb, u16_t len) noexcept;
err_t tcpPollCb(void* arg, struct tcp_pcb* pcb) noexcept;
void tcpErrCb(void* arg, err_t err) noexcept;

}  // namespace

// The stack's side of a TCPConn: everything lwIP's callbacks, the guards and
// the accept path do to a connection. Every function here runs under the
// stack lock.
struct TCPAccess {
  static std::shared_ptr<TCPConn> make(struct tcp_pcb* pcb, uint32_t key, std::shared_ptr<TCPConnHandler> h,
                                       HostPort remote, HostPort local) {
    return std::shared_ptr<TCPConn>(new TCPConn(pcb, key, std::move(h), std::move(remote), std::move(local)));
  }

  static std::shared_ptr<TCPConn> lookup(void* arg) {
    auto& t = state().tcp;
    auto it = t.find(argKey(arg));
    return it == t.end() ? nullptr : it->second;
  }

  // The connection of a callback: found by its key, holding this very pcb.
  static std::shared_ptr<TCPConn> lookupOwner(void* arg, const struct tcp_pcb* pcb) {
    auto c = lookup(arg);
    return c && c->pcb_ == pcb ? c : nullptr;
  }

  static CS getState(const TCPConn& c) {
    std::lock_guard lk(c.mu_);
    return c.state_;
  }
  static void setState(TCPConn& c, CS s) {
    std::lock_guard lk(c.mu_);
    c.state_ = s;
  }

  // The connection's pcb when lwIP still holds it for this connection; a
  // pcb lwIP has freed or given to someone else is never passed to lwIP
  // again. *owner is 1 for an active pcb, 2 for one in TIME_WAIT.
  static struct tcp_pcb* ownedPcb(TCPConn& c, int* owner = nullptr) {
    if (c.pcb_ == nullptr) return nullptr;
    int o = t2s_tcp_pcb_owner(c.pcb_, keyArg(c.key_));
    if (owner) *owner = o;
    if (o != 0) return c.pcb_;
    c.pcb_ = nullptr;
    c.lost_ = true;
    guards().stalePcb++;
    warnOnce(
        "T2SGUARD r6 stale pcb disowned (lwIP no longer holds it for this conn; C call refused, double free averted)");
    return nullptr;
  }

  static void teardownIfLost(TCPConn& c) {
    if (!c.lost_) return;
    CS s = getState(c);
    if (s != CS::Closed && s != CS::Errored) err(c, pcbLostError());
  }

  // Drops the connection from the table; no more data will be queued.
  static void release(TCPConn& c) {
    auto self = c.shared_from_this();  // the table may hold the last reference
    auto& t = state().tcp;
    auto it = t.find(c.key_);
    if (it != t.end() && it->second.get() == &c) t.erase(it);
    c.pcb_ = nullptr;
    {
      std::lock_guard lk(c.mu_);
      c.state_ = CS::Closed;
      c.handler_.reset();  // a handler that keeps its connections must not be kept alive by them
    }
    c.readable_.notifyAll();
    c.writable_.notifyAll();
  }

  static void err(TCPConn& c, Error e) {
    auto self = c.shared_from_this();
    c.pcb_ = nullptr;
    {
      std::lock_guard lk(c.mu_);
      if (!c.resetErr_ && is(e, appResetError())) {
        c.resetErr_ = e;
        guards().flowReset++;
      }
    }
    release(c);
    std::function<void(Error)> hook;
    Error reset;
    {
      std::lock_guard lk(c.mu_);
      c.state_ = CS::Errored;
      if (c.resetHook_ && c.resetErr_) {
        hook = std::move(c.resetHook_);
        c.resetHook_ = nullptr;
        reset = c.resetErr_;
      }
    }
    c.writable_.notifyAll();
    c.readable_.notifyAll();
    if (hook) callHook(std::move(hook), reset);
  }

  static void callHook(std::function<void(Error)> hook, Error reset) {
    spawnLater(
        [](std::function<void(Error)> h, Error e) -> Task<void> {
          h(e);
          co_return;
        }(std::move(hook), std::move(reset)),
        "the tcp reset hook");
  }

  // Closes the pcb of a connection whose both directions are done. Returns
  // ERR_ABRT when lwIP freed the pcb right away (the caller's callback must
  // then not touch it).
  static err_t closePcb(TCPConn& c) {
    struct tcp_pcb* pcb = ownedPcb(c);
    if (pcb == nullptr) {
      bool lost = c.lost_;
      release(c);
      if (!lost) {
        guards().closeFreed++;
        warnOnce("T2SGUARD tcp_close on freed pcb averted");
      }
      return ERR_OK;
    }
    t2s_tcp_pcb_detach(pcb);
    release(c);
    err_t e = tcp_close(pcb);
    if (e != ERR_OK) {
      // The pcb is still alive and nobody owns it any more: do not leak it.
      log::error(format("close TCP connection failed, lwip error code %d", static_cast<int>(e)));
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    // tcp_close frees at once a pcb that still held unread data (after
    // sending RST) unless lwIP is processing that pcb's input right now.
    return pcbListed(pcb) ? ERR_OK : ERR_ABRT;
  }

  static bool pcbListed(const struct tcp_pcb* pcb) {
    for (const struct tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next)
      if (p == pcb) return true;
    for (const struct tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next)
      if (p == pcb) return true;
    return false;
  }

  static err_t abortPcb(TCPConn& c) {
    struct tcp_pcb* pcb = ownedPcb(c);
    if (pcb == nullptr) {
      bool lost = c.lost_;
      release(c);
      if (!lost) {
        guards().abortFreed++;
        warnOnce("T2SGUARD tcp_abort on freed pcb averted");
      }
      return ERR_ABRT;
    }
    t2s_tcp_pcb_detach(pcb);
    release(c);
    tcp_abort(pcb);
    return ERR_ABRT;
  }

  // Run by the sent and poll callbacks and after every state change that
  // needs lwIP to act.
  static err_t checkState(TCPConn& c) {
    switch (getState(c)) {
      case CS::Closed:
        return ERR_OK;
      case CS::Closing:
        return closePcb(c);
      case CS::Aborting:
        return abortPcb(c);
      default:
        c.writable_.notifyAll();
        return ERR_OK;
    }
  }

  // The app sent FIN: the reader sees the end once it has read what is queued.
  static void localClosed(TCPConn& c) {
    c.finReceived_ = true;
    {
      std::lock_guard lk(c.mu_);
      if (c.state_ == CS::WriteClosed)
        c.state_ = CS::Closing;
      else if (c.state_ < CS::ReceiveClosed)
        c.state_ = CS::ReceiveClosed;
    }
    c.readable_.notifyAll();
    c.writable_.notifyAll();
  }

  // Takes p (and clears it) only when it queues it.
  static RecvResult receive(TCPConn& c, struct pbuf*& p) {
    CS s = getState(c);
    switch (s) {
      case CS::New:
      case CS::Connecting:
        return RecvResult::Refused;
      case CS::Connected:
      case CS::WriteClosed: {
        if (c.halfCloseStamp_.load() != 0) c.halfCloseStamp_.store(wallStamp());
        if (c.readerClosed_) return RecvResult::Closed;
        c.rxQueue_.push_back(p);
        p = nullptr;
        int64_t zero = 0;
        c.recvStamp_.compare_exchange_strong(zero, monoStamp());
        c.readable_.notifyAll();
        return RecvResult::Queued;
      }
      case CS::Errored:
        abortPcb(c);
        return RecvResult::Abort;
      default:
        return RecvResult::Closed;
    }
  }

  static err_t onRecv(TCPConn& c, struct tcp_pcb* pcb, struct pbuf*& p, err_t err) {
    if (err != ERR_OK && err != ERR_ABRT) {
      p = nullptr;  // lwIP keeps it
      return err;
    }
    if (p == nullptr) {
      localClosed(c);
      return checkState(c);
    }
    switch (receive(c, p)) {
      case RecvResult::Queued:
        // The window is reopened (tcp_recved) as the reader takes the data.
        return ERR_OK;
      case RecvResult::Refused:
        p = nullptr;  // lwIP holds it as refused data until the handler returns
        return ERR_CONN;
      case RecvResult::Abort:
        return ERR_ABRT;
      case RecvResult::Closed:
        tcp_recved(pcb, p->tot_len);
        tcp_shutdown(pcb, 1, 0);
        return ERR_OK;
    }
    return ERR_OK;
  }

  // Closes the reading side: queued data is dropped. With reopen, the window
  // it held is given back and lwIP's receive side is shut, so that more data
  // from the app resets the flow, as it would on a closed socket.
  static void closeReader(TCPConn& c, bool reopen) {
    if (c.readerClosed_) return;
    c.readerClosed_ = true;
    size_t unread = 0;
    for (struct pbuf* q : c.rxQueue_) {
      unread += q->tot_len;
      pbuf_free(q);
    }
    unread -= c.rxOffset_;
    c.rxQueue_.clear();
    c.rxOffset_ = 0;
    c.recvStamp_.store(0);
    c.readable_.notifyAll();
    if (!reopen || unread == 0) return;
    int owner = 0;
    struct tcp_pcb* pcb = ownedPcb(c, &owner);
    if (pcb == nullptr) {
      teardownIfLost(c);
      return;
    }
    if (owner != 1) return;
    recved(pcb, unread);
    tcp_shutdown(pcb, 1, 0);
  }

  static void recved(struct tcp_pcb* pcb, size_t n) {
    while (n > 0) {
      auto k = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
      tcp_recved(pcb, k);
      n -= k;
    }
  }

  // Copies queued data into buf and reopens the window by what was taken.
  static size_t take(TCPConn& c, std::span<uint8_t> buf) {
    size_t n = 0;
    while (n < buf.size() && !c.rxQueue_.empty()) {
      struct pbuf* q = c.rxQueue_.front();
      size_t k = std::min<size_t>(q->tot_len - c.rxOffset_, buf.size() - n);
      pbuf_copy_partial(q, buf.data() + n, static_cast<u16_t>(k), static_cast<u16_t>(c.rxOffset_));
      n += k;
      c.rxOffset_ += k;
      if (c.rxOffset_ == q->tot_len) {
        c.rxQueue_.pop_front();
        pbuf_free(q);
        c.rxOffset_ = 0;
      }
    }
    c.recvStamp_.store(c.rxQueue_.empty() ? 0 : monoStamp());
    int owner = 0;
    struct tcp_pcb* pcb = ownedPcb(c, &owner);
    if (pcb == nullptr)
      teardownIfLost(c);
    else if (owner == 1)
      recved(pcb, n);
    return n;
  }

  static Task<void> runHandle(std::shared_ptr<TCPConn> c, std::shared_ptr<TCPConnHandler> h, HostPort target) {
    Error e;
    try {
      e = co_await h->handle(c, target);
    } catch (const std::exception& ex) {
      log::error("recovered panic in the TCP connection handler", {{"panic", ex.what()}});
      e = Error::make(ex.what());
    }
    if (e) {
      c->abort();
      co_return;
    }
    {
      std::lock_guard lk(c->mu_);
      if (c->state_ != CS::Connecting) co_return;
      c->state_ = CS::Connected;
    }
    std::lock_guard slk(state().mu);
    CS s = getState(*c);
    struct tcp_pcb* pcb = s == CS::Connected ? ownedPcb(*c) : nullptr;
    if (pcb == nullptr) {
      guards().refusedSkip++;
      teardownIfLost(*c);
      co_return;
    }
    // Data that came while the handler ran was refused; take it now.
    if (pcb->refused_data != nullptr) tcp_process_refused_data(pcb);
  }

  static err_t accept(struct tcp_pcb* newpcb) {
    State& st = state();
    if (!st.tcpHandler) {
      log::error("must register a TCP connection handler");
      tcp_abort(newpcb);
      return ERR_ABRT;
    }
    uint32_t key;
    do {
      key = static_cast<uint32_t>(st.keyRng());
    } while (key == 0 || st.tcp.count(key) != 0);
    HostPort remote = toHostPort(newpcb->local_ip, newpcb->local_port);
    HostPort local = toHostPort(newpcb->remote_ip, newpcb->remote_port);
    auto c = make(newpcb, key, st.tcpHandler, std::move(remote), std::move(local));
    st.tcp.emplace(key, c);
    tcp_arg(newpcb, keyArg(key));
    tcp_recv(newpcb, tcpRecvCb);
    tcp_sent(newpcb, tcpSentCb);
    tcp_err(newpcb, tcpErrCb);
    tcp_poll(newpcb, tcpPollCb, kPollInterval);
    // The relay writes whole buffers; small writes (interactive traffic)
    // should not wait for the app's delayed ACKs.
    tcp_nagle_disable(newpcb);
    setState(*c, CS::Connecting);
    spawnLater(runHandle(c, st.tcpHandler, c->remote_), "the TCP connection handler");
    return ERR_OK;
  }

  static err_t orphan(struct tcp_pcb* pcb) {
    guards().orphanPcb++;
    warnOnce("T2SGUARD r6 callback for a pcb no conn owns: detached and reset");
    t2s_tcp_pcb_detach(pcb);
    tcp_abort(pcb);
    return ERR_ABRT;
  }

  // A connection whose pcb lwIP has already freed.
  static void onError(TCPConn& c, err_t kind) {
    Error e;
    switch (kind) {
      case ERR_ABRT:
        e = errorf("connection aborted: %w", appResetError());
        break;
      case ERR_RST:
        e = errorf("connection reseted: %w", appResetError());
        break;
      case ERR_CLSD:
        e = Error::make("connection closed by lwip");
        break;
      case ERR_RXCLOSED_FREED:
        guards().rxClosedFree++;
        warnOnce("T2SGUARD r4 rx-closed silent-free notified (double free averted)");
        e = Error::make("connection closed by lwip (rx-closed silent free)");
        break;
      case ERR_TIMEWAIT_FREED:
        guards().timeWaitFree++;
        warnOnce("T2SGUARD r6 time-wait free notified (double free averted)");
        e = Error::make("connection aborted by lwip (time-wait free)");
        break;
      case ERR_OWNED_FREED:
        guards().ownedFree++;
        warnOnce("T2SGUARD r6 owned pcb freed on an unlisted lwIP path (notified, double free averted)");
        e = errorf("connection freed by lwip (owned pcb): %w", appResetError());
        break;
      default:
        e = errorf("lwip error code %v: %w", static_cast<int>(kind), appResetError());
        break;
    }
    err(c, e);
  }

  static void reapIdle(int64_t now) {
    const int64_t cutoff = now - kIdleHalfCloseLimitNs;
    std::vector<std::shared_ptr<TCPConn>> picked;
    for (auto& [key, c] : state().tcp) {
      if (picked.size() >= kIdleSweepMax) break;
      int64_t stamp = c->halfCloseStamp_.load();
      if (stamp != 0 && stamp <= cutoff && getState(*c) == CS::WriteClosed) picked.push_back(c);
    }
    for (auto& c : picked) {
      {
        std::lock_guard lk(c->mu_);
        int64_t stamp = c->halfCloseStamp_.load();
        if (c->state_ != CS::WriteClosed || stamp == 0 || stamp > cutoff) continue;
      }
      struct tcp_pcb* pcb = ownedPcb(*c);
      if (pcb != nullptr && (pcb->unsent != nullptr || pcb->unacked != nullptr)) {
        // Still delivering to the app: not idle.
        c->halfCloseStamp_.store(now);
        continue;
      }
      setState(*c, CS::Aborting);
      checkState(*c);
      guards().idleHalfClose++;
      warnOnce("T2SGUARD idle half-closed strand reaped (upstream conn release unblocked)");
    }
  }

  static void reapStalled(int64_t now) {
    const int64_t cutoff = now - kStallLimitNs;
    std::vector<std::shared_ptr<TCPConn>> picked;
    for (auto& [key, c] : state().tcp) {
      int64_t stamp = c->recvStamp_.load();
      if (stamp != 0 && stamp <= cutoff && c->recvStamp_.compare_exchange_strong(stamp, 0)) picked.push_back(c);
    }
    for (auto& c : picked) {
      closeReader(*c, false);
      guards().recvStall++;
      warnOnce("T2SGUARD r2 recv-stall: lwIP thread unwedged, stalled flow reset");
      std::function<void(Error)> hook;
      Error reset;
      {
        std::lock_guard lk(c->mu_);
        if (!c->resetErr_) {
          c->resetErr_ = stallResetError();
          guards().flowReset++;
        }
        reset = c->resetErr_;
        hook = std::move(c->resetHook_);
        c->resetHook_ = nullptr;
      }
      c->readable_.notifyAll();
      spawnLater(
          [](std::shared_ptr<TCPConn> conn, std::function<void(Error)> h, Error e) -> Task<void> {
            conn->abort();
            conn->writable_.notifyAll();
            if (h) h(e);
            co_return;
          }(c, std::move(hook), std::move(reset)),
          "the tcp stall reaper");
    }
  }
};

namespace {

// lwIP's callbacks are C: nothing may be thrown through them. A fault resets
// the pcb it concerns.
template <class F>
err_t guarded(struct tcp_pcb* pcb, const char* what, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    log::error(std::string("recovered panic in ") + what, {{"panic", e.what()}});
  } catch (...) {
    log::error(std::string("recovered panic in ") + what, {{"panic", "unknown fault"}});
  }
  if (pcb == nullptr) return ERR_ABRT;
  t2s_tcp_pcb_detach(pcb);
  tcp_abort(pcb);
  return ERR_ABRT;
}

err_t tcpRecvCb(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) noexcept {
  struct pbuf* pending = p;  // lwIP's buffer until someone keeps or frees it
  err_t r = guarded(pcb, "the tcp receive callback", [&]() -> err_t {
    auto c = TCPAccess::lookupOwner(arg, pcb);
    if (!c) return TCPAccess::orphan(pcb);
    return TCPAccess::onRecv(*c, pcb, pending, err);
  });
  if (pending != nullptr) pbuf_free(pending);
  return r;
}

err_t tcpSentCb(void* arg, struct tcp_pcb* pcb, u16_t) noexcept {
  return guarded(pcb, "the tcp sent callback", [&]() -> err_t {
    auto c = TCPAccess::lookupOwner(arg, pcb);
    if (!c) return TCPAccess::orphan(pcb);
    return TCPAccess::checkState(*c);
  });
}

err_t tcpPollCb(void* arg, struct tcp_pcb* pcb) noexcept {
  return guarded(pcb, "the tcp poll callback", [&]() -> err_t {
    auto c = TCPAccess::lookupOwner(arg, pcb);
    if (!c) return TCPAccess::orphan(pcb);
    return TCPAccess::checkState(*c);
  });
}

void tcpErrCb(void* arg, err_t err) noexcept {
  (void)guarded(nullptr, "the tcp error callback", [&]() -> err_t {
    if (auto c = TCPAccess::lookup(arg)) TCPAccess::onError(*c, err);
    return ERR_OK;
  });
}

}  // namespace

err_t tcpAccept(void*, struct tcp_pcb* newpcb, err_t err) noexcept {
  if (err != ERR_OK || newpcb == nullptr) return err;
  return guarded(newpcb, "the tcp accept callback", [&] { return TCPAccess::accept(newpcb); });
}

void reapIdleHalfClosed(int64_t wallNow) { TCPAccess::reapIdle(wallNow); }
void reapStalledReceives(int64_t monoNow) { TCPAccess::reapStalled(monoNow); }

}  // namespace detail

using detail::state;
using detail::TCPAccess;

TCPConn::TCPConn(struct tcp_pcb* pcb, uint32_t key, std::shared_ptr<TCPConnHandler> handler, HostPort remote,
                 HostPort local)
    : pcb_(pcb), handler_(std::move(handler)), remote_(std::move(remote)), local_(std::move(local)), key_(key) {}

TCPConn::~TCPConn() {
  // Released connections may still hold received data nobody read. Freeing
  // a pbuf chain we alone own touches no lwIP state (buffers come from the C
  // heap), so it needs no stack lock here.
  for (struct pbuf* q : rxQueue_) pbuf_free(q);
}

TCPConn::State TCPConn::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

Task<Result<size_t>> TCPConn::read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard slk(detail::state().mu);
      Error reset;
      CS s;
      {
        std::lock_guard lk(mu_);
        reset = resetErr_;
        s = state_;
      }
      if (reset) co_return fail(reset);
      // A closed reading side reads as the end of the stream.
      if (readerClosed_) co_return fail(eofError());
      if (!rxQueue_.empty()) {
        if (buf.empty()) co_return 0;
        co_return TCPAccess::take(*this, buf);
      }
      if (finReceived_) co_return fail(eofError());
      if (s >= CS::Closing) co_return fail(closedPipeError());
      if (buf.empty()) co_return 0;
      seen = readable_.generation();
    }
    if (!co_await readable_.wait(seen)) co_return fail(canceledError());
  }
}

Task<Error> TCPConn::waitReadable() {
  auto self = shared_from_this();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard slk(detail::state().mu);
      bool endOrError;
      {
        std::lock_guard lk(mu_);
        endOrError = resetErr_ || state_ >= CS::Closing;
      }
      if (endOrError || readerClosed_ || finReceived_ || !rxQueue_.empty()) co_return Error{};
      seen = readable_.generation();
    }
    if (!co_await readable_.wait(seen)) co_return canceledError();
  }
}

Task<Result<size_t>> TCPConn::write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  // One write at a time, so that the bytes of two writes never interleave.
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lk(mu_);
      if (!writing_) {
        writing_ = true;
        break;
      }
      seen = writerTurn_.generation();
    }
    if (!co_await writerTurn_.wait(seen)) co_return fail(canceledError());
  }
  struct TurnGuard {
    TCPConn& c;
    ~TurnGuard() {
      {
        std::lock_guard lk(c.mu_);
        c.writing_ = false;
      }
      c.writerTurn_.notifyAll();
    }
  } turn{*this};

  size_t written = 0;
  bool firstPass = true;
  while (written < buf.size()) {
    uint64_t seen;
    {
      std::lock_guard slk(detail::state().mu);
      CS s = TCPAccess::getState(*this);
      if (s != CS::Connecting && s != CS::Connected && s != CS::ReceiveClosed) {
        if (!firstPass) detail::guards().writeMid++;
        co_return fail(closedPipeError());
      }
      struct tcp_pcb* pcb = TCPAccess::ownedPcb(*this);
      if (pcb == nullptr) {
        if (lost_) {
          TCPAccess::teardownIfLost(*this);
        } else {
          detail::guards().writeNil++;
          detail::warnOnce("T2SGUARD write on nil pcb averted");
        }
        co_return fail(closedPipeError());
      }
      while (written < buf.size()) {
        size_t room = tcp_sndbuf(pcb);
        if (room == 0) break;
        size_t n = std::min({room, buf.size() - written, size_t{0xffff}});
        u8_t flags = TCP_WRITE_FLAG_COPY | (written + n < buf.size() ? TCP_WRITE_FLAG_MORE : 0);
        err_t e = tcp_write(pcb, buf.data() + written, static_cast<u16_t>(n), flags);
        if (e == ERR_MEM) break;  // the segment queue is full: wait like for buffer space
        if (e != ERR_OK) co_return fail(errorf("tcp_write failed (%v)", static_cast<int>(e)));
        written += n;
      }
      tcp_output(pcb);
      if (written >= buf.size()) break;
      seen = writable_.generation();
    }
    firstPass = false;
    if (!co_await writable_.wait(seen)) co_return fail(canceledError());
  }
  co_return written;
}

Error TCPConn::closeWriteNow() {
  std::lock_guard slk(detail::state().mu);
  {
    std::lock_guard lk(mu_);
    switch (state_) {
      case CS::New:
      case CS::Connecting:
      case CS::Connected:
        state_ = CS::WriteClosed;
        halfCloseStamp_.store(detail::wallStamp());
        break;
      case CS::ReceiveClosed:
        state_ = CS::Closing;
        break;
      case CS::WriteClosed:
      case CS::Closing:
        return {};
      case CS::Aborting:
      case CS::Closed:
      case CS::Errored:
        detail::guards().closeWrite++;
        return {};
    }
  }
  writable_.notifyAll();
  if (struct tcp_pcb* pcb = TCPAccess::ownedPcb(*this)) {
    tcp_shutdown(pcb, 0, 1);
  } else {
    detail::guards().closeWrite++;
    TCPAccess::teardownIfLost(*this);
  }
  return {};
}

Task<Error> TCPConn::closeWrite() { co_return closeWriteNow(); }

Error TCPConn::closeRead() {
  std::lock_guard slk(detail::state().mu);
  TCPAccess::closeReader(*this, true);
  return {};
}

Error TCPConn::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return closeErr_;
    closed_ = true;
  }
  Error e1 = closeRead();
  Error e2 = closeWriteNow();
  std::lock_guard lk(mu_);
  closeErr_ = e1 ? e1 : e2;
  return closeErr_;
}

void TCPConn::abort() {
  auto self = shared_from_this();
  std::lock_guard slk(detail::state().mu);
  {
    std::lock_guard lk(mu_);
    if (state_ < CS::Aborting) state_ = CS::Aborting;
  }
  TCPAccess::checkState(*this);
}

std::function<bool()> TCPConn::onReset(std::function<void(Error)> fn) {
  Error reset;
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    if (!resetErr_) {
      resetHook_ = std::move(fn);
      id = ++resetHookId_;
    } else {
      reset = resetErr_;
    }
  }
  if (reset) {
    TCPAccess::callHook(std::move(fn), reset);
    return [] { return false; };
  }
  return [weak = weak_from_this(), id] {
    auto c = weak.lock();
    if (!c) return false;
    std::lock_guard lk(c->mu_);
    if (!c->resetHook_ || c->resetHookId_ != id) return false;
    c->resetHook_ = nullptr;
    return true;
  };
}

}  // namespace lumarin::stack
