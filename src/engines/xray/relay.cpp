#include "engines/xray/relay.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "base/async.h"
#include "base/format.h"
#include "engines/xray/context_slots.h"

namespace lumarin::xray {

Error idleTimeoutError(Duration d) { return Error::wrap(format("xray: connection idle for %s", formatDuration(d)), {timeoutError()}); }

namespace {

// The largest write made from several queued buffers at once.
constexpr size_t kMaxGather = 64 * 1024;
// The largest datagram read from an outbound's packet connection.
constexpr size_t kMaxDatagram = 65535;

// What both directions of one relay share. Touched on the loop only, except
// interrupt(), which posts its work there.
template <class ConnT>
struct RelayState : std::enable_shared_from_this<RelayState<ConnT>> {
  RelayState(Context c, Link l, ConnT& cn, RelayTimeouts t) : ctx(std::move(c)), link(std::move(l)), conn(&cn), to(t) {}

  Context ctx;
  Link link;
  ConnT* conn;  // valid until done
  RelayTimeouts to;
  Error err;
  bool closing = false;  // we closed conn: its errors are ours, not the server's
  bool done = false;
  bool upDone = false, downDone = false;
  TimePoint last;
  std::shared_ptr<TimerHandle> timer;
  std::vector<uint8_t> scratch;

  Clock& clock() { return Runtime::get().clock(); }

  // Loop only: ends the connection so that pending operations return.
  void closeConn() {
    if (done || closing) return;
    closing = true;
    conn->close();
  }

  // The flow failed: the first error is kept, reported and passed to the
  // caller; the connection is closed.
  void failWith(const Error& e) {
    if (!err && !closing) {
      err = e;
      submitOutboundError(ctx, e);
    }
    link.interrupt(err ? err : e);
    closeConn();
  }

  // From any thread: ends the flow from outside.
  void armInterrupt() {
    std::weak_ptr<RelayState> weak = this->shared_from_this();
    auto onInt = [weak] {
      if (auto st = weak.lock()) asio::post(Runtime::get().executor(), [st] { st->closeConn(); });
    };
    link.reader->onInterrupt(onInt);
    link.writer->onInterrupt(onInt);
  }

  void touch() { last = clock().now(); }

  Duration currentTimeout() const {
    if (upDone && !downDone) return to.downlinkOnly;
    if (downDone && !upDone) return to.uplinkOnly;
    return to.connIdle;
  }

  void armTimer() {
    if (done) return;
    Duration t = currentTimeout();
    if (t <= Duration::zero()) return;
    if (timer) timer->cancel();
    std::weak_ptr<RelayState> weak = this->shared_from_this();
    timer = clock().callAt(last + t, [weak] {
      auto st = weak.lock();
      if (!st || st->done) return;
      Duration t = st->currentTimeout();
      if (st->clock().now() - st->last >= t) {
        st->link.interrupt(idleTimeoutError(t));
        st->closeConn();
      } else {
        st->armTimer();
      }
    });
  }

  // One direction ended: the other now runs under its own timeout.
  void halfDone() {
    touch();
    armTimer();
  }
};

using StreamState = RelayState<StreamConn>;
using PacketState = RelayState<PacketConn>;

// Writes the buffers, gathering small ones so that one write carries up to
// kMaxGather bytes.
Task<Error> writeBuffers(StreamState& st, MultiBuffer mb) {
  if (mb.size() == 1) {
    auto w = co_await st.conn->write(mb[0]->bytes());
    co_return w ? Error{} : w.error();
  }
  size_t i = 0;
  while (i < mb.size()) {
    st.scratch.clear();
    while (i < mb.size() && (st.scratch.empty() || st.scratch.size() + mb[i]->size() <= kMaxGather)) {
      auto b = mb[i++]->bytes();
      st.scratch.insert(st.scratch.end(), b.begin(), b.end());
    }
    auto w = co_await st.conn->write(st.scratch);
    if (!w) co_return w.error();
  }
  if (st.scratch.capacity() > kMaxGather) std::vector<uint8_t>().swap(st.scratch);
  co_return Error{};
}

Task<void> streamUp(std::shared_ptr<StreamState> st) {
  for (;;) {
    auto r = co_await st->link.reader->read();
    if (!r) {
      if (is(r.error(), eofError())) {
        Error e = co_await st->conn->closeWrite();
        if (e && !st->closing) st->failWith(e);
      } else {
        // The caller interrupted the flow (or it was cancelled).
        st->link.writer->interrupt(r.error());
        st->closeConn();
      }
      break;
    }
    st->touch();
    Error e = co_await writeBuffers(*st, std::move(*r));
    if (e) {
      st->failWith(e);
      break;
    }
  }
  st->upDone = true;
  st->halfDone();
}

Task<void> streamDown(std::shared_ptr<StreamState> st) {
  for (;;) {
    BufferPtr b = newBuffer();
    auto r = co_await st->conn->read(b->freeSpace());
    if (!r) {
      if (is(r.error(), eofError())) st->link.writer->close();
      else st->failWith(r.error());
      break;
    }
    b->extend(*r);
    st->touch();
    MultiBuffer mb;
    mb.push_back(std::move(b));
    Error e = co_await st->link.writer->write(std::move(mb));
    // The caller's end is gone; what it still sends may go on.
    if (e) break;
  }
  st->downDone = true;
  st->halfDone();
}

Task<void> packetsUp(std::shared_ptr<PacketState> st) {
  for (;;) {
    auto r = co_await st->link.reader->read();
    if (!r) {
      if (!is(r.error(), eofError())) st->link.writer->interrupt(r.error());
      st->closeConn();
      break;
    }
    st->touch();
    for (auto& b : *r) {
      if (!b->udp) continue;
      auto w = co_await st->conn->writeTo(b->bytes(), *b->udp);
      if (!w && !st->closing) {
        if (is(w.error(), closedConnError())) {
          st->failWith(w.error());
          break;
        }
        submitOutboundError(st->ctx, w.error());
      }
    }
    if (st->closing) break;
  }
  st->upDone = true;
}

Task<void> packetsDown(std::shared_ptr<PacketState> st) {
  std::vector<uint8_t> scratch(kMaxDatagram);
  for (;;) {
    auto r = co_await st->conn->readFrom(scratch);
    if (!r) {
      if (!st->closing) st->failWith(r.error());
      break;
    }
    st->touch();
    BufferPtr b = newBuffer(r->first);
    b->append(std::span<const uint8_t>(scratch.data(), r->first));
    b->udp = r->second;
    MultiBuffer mb;
    mb.push_back(std::move(b));
    if (Error e = co_await st->link.writer->write(std::move(mb))) {
      st->closeConn();
      break;
    }
  }
  st->downDone = true;
}

template <class State, class Up, class Down>
Task<Error> run(std::shared_ptr<State> st, Up up, Down down) {
  using namespace asio::experimental::awaitable_operators;
  st->armInterrupt();
  auto reg = st->ctx.onDone([weak = std::weak_ptr<State>(st)] {
    if (auto s = weak.lock()) s->link.interrupt(canceledError());
  });
  st->touch();
  st->armTimer();
  co_await (up(st) && down(st));
  st->done = true;
  if (st->timer) st->timer->cancel();
  co_return st->err;
}

}  // namespace

Task<Error> relayStream(Context ctx, Link link, StreamConn& conn, RelayTimeouts t) {
  auto st = std::make_shared<StreamState>(std::move(ctx), std::move(link), conn, t);
  co_return co_await run(st, streamUp, streamDown);
}

Task<Error> relayPackets(Context ctx, Link link, PacketConn& conn, RelayTimeouts t) {
  // UDP has no half-close: one idle timeout for the whole session.
  t.uplinkOnly = t.downlinkOnly = t.connIdle;
  auto st = std::make_shared<PacketState>(std::move(ctx), std::move(link), conn, t);
  co_return co_await run(st, packetsUp, packetsDown);
}

}  // namespace lumarin::xray
