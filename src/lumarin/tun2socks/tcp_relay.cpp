#include "lumarin/tun2socks/tcp_relay.h"

#include <atomic>
#include <mutex>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.h"
#include "base/log.h"
#include "base/readable_wait.h"
#include "stack/stack_errors.h"
#include "stack/tcp_conn.h"

namespace lumarin::tun2socks {

namespace {

// Shared by the two directions and the reset hook of one relay.
struct RelayState {
  std::shared_ptr<StreamConn> proxy;
  std::atomic<bool> uploadDone{false};
  std::atomic<bool> resetSeen{false};
  std::atomic<bool> proxyClosed{false};
  std::mutex timerMu;
  std::shared_ptr<TimerHandle> timer;  // timerMu

  void stopTimer() {
    std::shared_ptr<TimerHandle> t;
    {
      std::lock_guard lk(timerMu);
      t = std::move(timer);
    }
    if (t) t->cancel();
  }
  void closeProxy() {
    bool expected = false;
    if (!proxyClosed.compare_exchange_strong(expected, true)) return;
    stopTimer();
    proxy->close();
  }
  // The app reset its connection.
  void onAppReset(const std::shared_ptr<RelayState>& self) {
    resetSeen.store(true);
    if (uploadDone.load()) {
      closeProxy();
      return;
    }
    auto t = Runtime::get().clock().callAfter(kResetCloseDelay, [self] { self->closeProxy(); });
    std::shared_ptr<TimerHandle> old;
    {
      std::lock_guard lk(timerMu);
      old = std::exchange(timer, t);
    }
    if (old) old->cancel();
    if (uploadDone.load() || proxyClosed.load()) stopTimer();
  }
};

struct CopyResult {
  uint64_t n = 0;
  Error err;  // nil at the end of the stream
};

Task<CopyResult> copyStream(StreamConn& from, StreamConn& to, int bufferSize) {
  size_t size =
      bufferSize >= 1 && bufferSize <= kMaxFixedCopyBuffer ? static_cast<size_t>(bufferSize) : kDefaultCopyBuffer;
  // Most flows sit idle most of their life: a source that can tell when it
  // is readable is waited on with no buffer at all; the buffer starts small
  // and grows to the full size once a read fills it, that is once data
  // streams.
  auto* readable = dynamic_cast<ReadableWait*>(&from);
  const size_t small = std::min(size, kInitialCopyBuffer);
  std::vector<uint8_t> buf;
  CopyResult r;
  for (;;) {
    if (readable && buf.size() < size) {
      std::vector<uint8_t>().swap(buf);
      if (Error e = co_await readable->waitReadable()) {
        r.err = e;
        co_return r;
      }
    }
    if (buf.empty()) buf.resize(small);
    auto n = co_await from.read(buf);
    if (!n) {
      if (!is(n.error(), eofError())) r.err = n.error();
      co_return r;
    }
    if (*n == 0) continue;
    auto w = co_await to.write(std::span<const uint8_t>(buf.data(), *n));
    if (!w) {
      r.err = w.error();
      co_return r;
    }
    r.n += *n;
    if (*n == buf.size() && buf.size() < size) buf.resize(size);
  }
}

Task<CopyResult> upload(DeviceStream d, std::shared_ptr<RelayState> st, int bufferSize) {
  CopyResult r = co_await copyStream(*d.conn, *st->proxy, bufferSize);
  bool appReset = is(r.err, stack::appResetError());
  if (!appReset) (void)co_await st->proxy->closeWrite();
  (void)d.conn->closeRead();
  st->uploadDone.store(true);
  st->stopTimer();
  if (appReset || st->resetSeen.load()) st->closeProxy();
  co_return r;
}

Task<CopyResult> download(DeviceStream d, std::shared_ptr<RelayState> st, int bufferSize) {
  CopyResult r = co_await copyStream(*st->proxy, *d.conn, bufferSize);
  if (resetsFlow(r.err) && d.abort)
    d.abort();
  else
    (void)co_await d.conn->closeWrite();
  (void)st->proxy->closeRead();
  co_return r;
}

// A relay cancelled by its tunnel's stop resets the app's connection and
// closes the proxy side as it unwinds: neither is left half-open.
struct AbortUnlessFinished {
  std::function<void()> abort;
  std::shared_ptr<StreamConn> proxy;
  bool finished = false;
  ~AbortUnlessFinished() {
    if (finished) return;
    if (abort) abort();
    proxy->close();
  }
};

Task<void> runRelay(DeviceStream d, std::shared_ptr<StreamConn> proxy, std::string target,
                    std::pair<int, int> buffers) {
  AbortUnlessFinished guard{d.abort, proxy};
  RelayResult r = co_await relayTCP(std::move(d), std::move(proxy), buffers.first, buffers.second);
  guard.finished = true;
  log::debug("TCP relay ended", {{"target", target}, {"up", r.up}, {"down", r.down}, {"err", r.err}});
}

// The marker that a relay error asks for a reset of the app's connection.
struct FlowResetMark {};

}  // namespace

Error relayResetsFlow(Error cause) {
  std::string text = cause.text();
  return Error::wrap(std::move(text), {std::move(cause)}, FlowResetMark{});
}

bool resetsFlow(const Error& err) { return as<FlowResetMark>(err) != nullptr; }

DeviceStream deviceStream(std::shared_ptr<stack::TCPConn> conn) {
  DeviceStream d;
  d.conn = conn;
  std::weak_ptr<stack::TCPConn> weak = conn;
  d.onReset = [weak](std::function<void(Error)> fn) -> std::function<bool()> {
    if (auto c = weak.lock()) return c->onReset(std::move(fn));
    return [] { return false; };
  };
  d.abort = [weak] {
    if (auto c = weak.lock()) c->abort();
  };
  return d;
}

Task<RelayResult> relayTCP(DeviceStream d, std::shared_ptr<StreamConn> proxy, int uploadBuffer, int downloadBuffer) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto st = std::make_shared<RelayState>();
  st->proxy = std::move(proxy);
  std::function<bool()> unregister;
  if (d.onReset) unregister = d.onReset([st](Error) { st->onAppReset(st); });
  auto [up, down] = co_await (upload(d, st, uploadBuffer) && download(d, st, downloadBuffer));
  if (unregister) unregister();
  // Both directions are over: release the proxy connection now rather than
  // whenever its last owner lets go.
  st->closeProxy();
  co_return RelayResult{up.n, down.n, down.err ? down.err : up.err};
}

Task<Error> TCPHandler::handle(std::shared_ptr<stack::TCPConn> conn, HostPort target) {
  std::string address = target.str();
  auto [ctx, cancel] = withTimeout(tasks_->context(), kRelayDialTimeout, Runtime::get().clock());
  auto dialed = co_await withContext(ctx, dialer->dial(ctx, address));
  cancel();
  if (!dialed) {
    log::debug("TCP dial failed", {{"target", address}, {"err", dialed.error()}});
    co_return dialed.error();
  }
  std::shared_ptr<StreamConn> proxy(std::move(*dialed));
  std::pair<int, int> buffers = copyBuffers_ ? copyBuffers_() : std::pair<int, int>{0, 0};
  if (!tasks_->spawn(runRelay(deviceStream(std::move(conn)), proxy, address, buffers), "the TCP relay")) {
    // The tunnel stopped while the dial ran.
    proxy->close();
    co_return canceledError();
  }
  co_return Error{};
}

}  // namespace lumarin::tun2socks
