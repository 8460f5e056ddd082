#include "engines/proto/mux/carrier.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/format.h"
#include "engines/proto/common/error_kind.h"

namespace lumarin::proto::mux {

namespace {

const Error& idleClosedError() {
  static const Error e = Error::wrap("mux: idle connection closed", {closedConnError()});
  return e;
}

}  // namespace

const Error& serverClosedError() {
  static const Error e = Error::wrap("mux: the server closed the connection", {transportClosedError()});
  return e;
}
const Error& sessionFailedError() {
  static const Error e = Error::wrap("mux: the server ended the session with an error", {transportClosedError()});
  return e;
}
const Error& clientClosedError() {
  static const Error e = Error::wrap("mux: the client was shut down", {closedConnError()});
  return e;
}
const Error& stalledError() {
  static const Error e =
      Error::wrap("mux: session dropped: its reader did not keep up with the connection", {transportClosedError()});
  return e;
}

void Carrier::fail(const Error& e) {
  if (state == State::Broken) return;
  state = State::Broken;
  err = e;
  if (conn) conn->close();
  auto gone = std::move(sessions);
  sessions.clear();
  for (auto& [_, s] : gone) s->readable.notifyAll();
  wantWrite.notifyAll();
  written.notifyAll();
  roomFreed.notifyAll();
  connected.notifyAll();
  if (onBroken) onBroken(this);
}

namespace {

Task<void> writeLoop(std::shared_ptr<Carrier> c, Duration keepAlive, Duration idle) {
  std::vector<uint8_t> writing;
  Clock& clock = Runtime::get().clock();
  for (;;) {
    if (c->state == Carrier::State::Broken) co_return;
    if (c->queued.empty()) {
      std::optional<TimePoint> wake;
      if (keepAlive > Duration::zero()) wake = c->lastSend + keepAlive;
      if (c->sessions.empty() && c->idleSince) {
        TimePoint at = *c->idleSince + idle;
        if (!wake || at < *wake) wake = at;
      }
      auto why = co_await c->wantWrite.wait(wake);
      if (why == AsyncEvent::Woken::Cancelled) co_return;
      if (why == AsyncEvent::Woken::Deadline) {
        TimePoint now = clock.now();
        if (c->sessions.empty() && c->idleSince && now >= *c->idleSince + idle) {
          c->fail(idleClosedError());
          co_return;
        }
        if (keepAlive > Duration::zero() && now >= c->lastSend + keepAlive) {
          size_t before = c->queued.size();
          appendKeepAlive(c->queued);
          c->queuedEnd += c->queued.size() - before;
        }
      }
      continue;
    }
    writing.swap(c->queued);
    auto w = co_await c->conn->write(writing);
    if (!w) {
      c->fail(errorf("mux: %w", w.error()));
      co_return;
    }
    c->writtenEnd += writing.size();
    writing.clear();
    c->lastSend = clock.now();
    c->written.notifyAll();
  }
}

Task<void> readLoop(std::shared_ptr<Carrier> c, size_t sessionBuffer, Duration stallTimeout) {
  for (;;) {
    if (c->state == Carrier::State::Broken) co_return;
    auto f = c->dec.next();
    if (!f) {
      c->fail(f.error());
      co_return;
    }
    if (!*f) {
      auto space = c->dec.space();
      auto r = co_await c->conn->read(space);
      if (!r) {
        if (!r.error().sameAs(eofError()))
          c->fail(errorf("mux: %w", r.error()));
        else if (c->dec.atBoundary())
          c->fail(serverClosedError());
        else
          c->fail(errorf("mux: truncated frame: %w", unexpectedEofError()));
        co_return;
      }
      c->dec.commit(*r);
      continue;
    }
    const Frame& fr = **f;
    if (fr.status != Status::Keep && fr.status != Status::End) continue;  // KeepAlive; a server's New
    auto it = c->sessions.find(fr.id);
    if (it == c->sessions.end()) continue;  // a session we closed: its bytes go nowhere
    std::shared_ptr<Session> s = it->second;
    if (fr.hasData() && !s->remoteEnded) {
      if (s->net == Network::Tcp) {
        // The whole carrier waits for this session's reader; one that stops
        // reading for stallTimeout loses its session rather than stalling
        // every other.
        std::optional<TimePoint> giveUp;
        if (stallTimeout > Duration::zero()) giveUp = Runtime::get().clock().now() + stallTimeout;
        bool stalled = false;
        while (!fr.data.empty() && s->rxSize() > 0 && s->rxSize() + fr.data.size() > sessionBuffer && !s->closed &&
               c->state != Carrier::State::Broken) {
          auto why = co_await c->roomFreed.wait(giveUp);
          if (why == AsyncEvent::Woken::Cancelled) co_return;
          if (why == AsyncEvent::Woken::Deadline) {
            stalled = true;
            break;
          }
        }
        if (c->state == Carrier::State::Broken) co_return;
        if (stalled) {
          s->stalled = true;
          s->rx.clear();
          s->rxHead = 0;
          s->readable.notifyAll();
          if (!s->endSent) {
            size_t before = c->queued.size();
            appendEnd(c->queued, s->id, true);
            c->queue(before);
            s->endSent = true;
          }
          c->forget(s->id);
          continue;
        }
        if (!s->closed) s->append(fr.data);
      } else if (s->datagrams.size() < kMaxDatagrams) {
        s->datagrams.emplace_back(fr.data.begin(), fr.data.end());
        s->sources.push_back(fr.target ? *fr.target : s->targetAddr);
      }
      if (s->trace) DialTrace::mark(s->trace->firstByteBack, Runtime::get().clock().now());
      s->readable.notifyAll();
    }
    if (fr.status == Status::End) {
      s->remoteEnded = true;
      s->remoteFailed = fr.option & kOptError;
      s->readable.notifyAll();
      if (s->endSent) c->forget(s->id);
    }
  }
}

}  // namespace

Task<void> runCarrier(std::shared_ptr<Carrier> c, StreamEndpointPtr endpoint, MuxOptions opts, Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  auto conn = co_await withTimeout(opts.connectTimeout, endpoint->connect(ctx.withValue(kDialTrace, c->trace)));
  if (!conn) {
    c->fail(conn.error());
    co_return;
  }
  if (c->state == Carrier::State::Broken) {
    (*conn)->close();
    co_return;
  }
  c->conn = std::move(*conn);
  c->state = Carrier::State::Open;
  c->lastSend = Runtime::get().clock().now();
  c->connected.notifyAll();
  co_await (readLoop(c, opts.sessionBuffer, opts.stallTimeout) &&
            writeLoop(c, opts.keepAliveInterval, opts.idleTimeout));
  c->fail(clientClosedError());
}

}  // namespace lumarin::proto::mux
