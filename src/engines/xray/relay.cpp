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

TimePoint FlowTimer::now() { return Runtime::get().clock().now(); }

void FlowTimer::start(Duration timeout, Action action) {
  action_ = std::move(action);
  timeout_ = timeout;
  last_ = now();
  if (timeout_ > Duration::zero()) arm(last_ + timeout_);
}

void FlowTimer::setTimeout(Duration timeout) {
  timeout_ = timeout;
  if (stopped_ || fired_ || timeout_ <= Duration::zero()) return;
  TimePoint due = last_ + timeout_;
  // A later deadline is found when the armed timer fires; an earlier one
  // needs the timer moved.
  if (!handle_ || due < armedAt_) arm(due);
}

void FlowTimer::stop() {
  stopped_ = true;
  if (handle_) handle_->cancel();
  handle_.reset();
  action_ = nullptr;
}

void FlowTimer::arm(TimePoint at) {
  if (handle_) handle_->cancel();
  armedAt_ = at;
  std::weak_ptr<FlowTimer> weak = weak_from_this();
  handle_ = Runtime::get().clock().callAt(at, [weak] {
    if (auto t = weak.lock()) t->onTimer();
  });
}

void FlowTimer::onTimer() {
  handle_.reset();
  if (stopped_ || fired_ || timeout_ <= Duration::zero()) return;
  TimePoint due = last_ + timeout_;
  if (now() < due) {
    arm(due);
    return;
  }
  fired_ = true;
  if (auto a = std::move(action_)) a(timeout_);
}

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
  std::shared_ptr<FlowTimer> timer;
  std::vector<uint8_t> scratch;

  // Loop only: ends the connection so that pending operations return.
  void closeConn() {
    if (done || closing) return;
    closing = true;
    conn->close();
  }

  // The flow failed: the first error is kept, reported and passed to the
  // caller; the connection is closed.
  void failWith(const Error& e) {
    // After our own close, the connection's errors say only that.
    if (closing) return;
    if (!err) {
      err = e;
      submitOutboundError(ctx, e);
    }
    link.interrupt(err);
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

  void touch() { timer->touch(); }

  Duration currentTimeout() const {
    if (upDone && !downDone) return to.downlinkOnly;
    if (downDone && !upDone) return to.uplinkOnly;
    return to.connIdle;
  }

  // One direction ended: the other now runs under its own timeout.
  void halfDone() {
    timer->touch();
    timer->setTimeout(currentTimeout());
  }
};

using StreamState = RelayState<StreamConn>;
using PacketState = RelayState<PacketConn>;

// Writes the buffers, gathering small ones so that one write carries up to
// kMaxGather bytes.
Task<Error> writeBuffers(StreamState& st, MultiBuffer& mb) {
  if (mb.size() == 1) {
    auto w = co_await st.conn->write(mb[0]->bytes());
    mb.clear();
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
  mb.clear();
  co_return Error{};
}

Task<void> streamUp(std::shared_ptr<StreamState> st) {
  MultiBuffer mb;
  for (;;) {
    Error rerr = co_await st->link.reader->readInto(mb);
    if (rerr) {
      if (is(rerr, eofError())) {
        // When the server has finished too, the close that ends the relay
        // says the same; otherwise the end of the upload goes upstream.
        if (!st->downDone) {
          Error e = co_await st->conn->closeWrite();
          if (e && !st->closing) st->failWith(e);
        }
      } else {
        // The caller interrupted the flow (or it was cancelled, or timed
        // out: then the download has ended cleanly and stays readable).
        if (!st->link.writer->closed()) st->link.writer->interrupt(rerr);
        st->closeConn();
      }
      break;
    }
    st->touch();
    Error e = co_await writeBuffers(*st, mb);
    if (e) {
      st->failWith(e);
      break;
    }
  }
  st->upDone = true;
  st->halfDone();
}

Task<void> streamDown(std::shared_ptr<StreamState> st) {
  // Small buffers while the flow is interactive; large ones once reads
  // fill them (a bulk download), back when reads shrink again.
  size_t size = kBufferSize;
  for (;;) {
    BufferPtr b = newBuffer(size);
    auto r = co_await st->conn->read(b->freeSpace());
    if (!r) {
      if (is(r.error(), eofError())) st->link.writer->close();
      else st->failWith(r.error());
      break;
    }
    if (*r == b->capacity()) size = kLargeBufferSize;
    else if (*r < kBufferSize) size = kBufferSize;
    b->extend(*r);
    st->touch();
    Error e = co_await st->link.writer->write(std::move(b));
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
    if (Error e = co_await st->link.writer->write(std::move(b))) {
      st->closeConn();
      break;
    }
  }
  st->downDone = true;
}

template <class State, class Up, class Down>
Task<Error> run(std::shared_ptr<State> st, std::shared_ptr<FlowTimer> timer, Up up, Down down) {
  using namespace asio::experimental::awaitable_operators;
  st->armInterrupt();
  auto reg = st->ctx.onDone([weak = std::weak_ptr<State>(st)] {
    if (auto s = weak.lock()) s->link.interrupt(canceledError());
  });
  if (!timer) timer = std::make_shared<FlowTimer>();
  st->timer = timer;
  std::weak_ptr<State> weak = st;
  // A timeout ends the flow as the server's close would: what came back is
  // delivered and then the end of stream; the caller's writes fail.
  auto onIdle = [weak](Duration t) {
    auto s = weak.lock();
    if (!s || s->done) return;
    s->link.writer->close();
    s->link.reader->interrupt(idleTimeoutError(t));
    s->closeConn();
  };
  if (timer->fired()) co_return idleTimeoutError(st->to.connIdle);
  timer->setAction(onIdle);
  timer->touch();
  timer->setTimeout(st->to.connIdle);
  co_await (up(st) && down(st));
  st->done = true;
  timer->stop();
  co_return st->err;
}

}  // namespace

Task<Error> relayStream(Context ctx, Link link, StreamConn& conn, RelayTimeouts t, std::shared_ptr<FlowTimer> timer) {
  auto st = std::make_shared<StreamState>(std::move(ctx), std::move(link), conn, t);
  co_return co_await run(st, std::move(timer), streamUp, streamDown);
}

Task<Error> relayPackets(Context ctx, Link link, PacketConn& conn, RelayTimeouts t) {
  // UDP has no half-close: one idle timeout for the whole session.
  t.uplinkOnly = t.downlinkOnly = t.connIdle;
  auto st = std::make_shared<PacketState>(std::move(ctx), std::move(link), conn, t);
  co_return co_await run(st, nullptr, packetsUp, packetsDown);
}

}  // namespace lumarin::xray
