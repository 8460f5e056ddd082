#include "engines/awg/netstack/tcp_conn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/async.h"
#include "base/format.h"
#include "base/runtime.h"

// Last: it brings in lwIP's names.
#include "engines/awg/netstack/tcp_core.h"

namespace lumarin::awg::netstack {

using detail::Locked;
using detail::TCPCore;

TCPConn::TCPConn(std::shared_ptr<detail::TCPCore> core) : c_(std::move(core)) {}

TCPConn::~TCPConn() { (void)close(); }

Task<Result<size_t>> TCPConn::read(std::span<uint8_t> buf) {
  auto c = c_;
  for (;;) {
    uint64_t seen;
    std::optional<TimePoint> deadline;
    {
      Locked lk;
      if (c->userClosed) co_return fail(detail::closedError(*c, "read"));
      if (c->readShut) co_return fail(eofError());
      if (c->rxBytes > 0) {
        if (buf.empty()) co_return 0;
        co_return detail::takeData(*c, buf);
      }
      if (c->cause) co_return fail(detail::failed(*c, "read"));
      if (c->peerFin || c->phase == TCPCore::Phase::Gone) co_return fail(eofError());
      if (buf.empty()) co_return 0;
      if (detail::passed(c->readDeadline)) co_return fail(detail::timeoutErr(*c, "read"));
      seen = c->readable.generation();
      deadline = c->readDeadline;
    }
    if (co_await c->readable.wait(seen, deadline) == Signal::Wake::Cancelled) co_return fail(canceledError());
  }
}

Task<Result<size_t>> TCPConn::write(std::span<const uint8_t> buf) {
  auto c = c_;
  // One write at a time: the bytes of two writes never interleave.
  for (;;) {
    uint64_t seen;
    std::optional<TimePoint> deadline;
    {
      Locked lk;
      if (c->userClosed) co_return fail(detail::closedError(*c, "write"));
      if (!c->writing) {
        c->writing = true;
        break;
      }
      if (detail::passed(c->writeDeadline)) co_return fail(detail::timeoutErr(*c, "write"));
      seen = c->writerTurn.generation();
      deadline = c->writeDeadline;
    }
    if (co_await c->writerTurn.wait(seen, deadline) == Signal::Wake::Cancelled) co_return fail(canceledError());
  }
  struct Turn {
    std::shared_ptr<TCPCore> c;
    ~Turn() {
      {
        Locked lk;
        c->writing = false;
      }
      c->writerTurn.notifyAll();
    }
  } turn{c};

  size_t written = 0;
  while (written < buf.size()) {
    uint64_t seen;
    std::optional<TimePoint> deadline;
    {
      Locked lk;
      if (c->userClosed) co_return fail(detail::closedError(*c, "write"));
      if (c->cause) co_return fail(detail::failed(*c, "write"));
      if (c->writeShut || c->pcb == nullptr)
        co_return fail(detail::opError("write", "tcp", c->pair, systemError(EPIPE)));
      if (detail::passed(c->writeDeadline)) co_return fail(detail::timeoutErr(*c, "write"));
      struct tcp_pcb* pcb = c->pcb;
      for (;;) {
        const size_t inflight = TCP_SND_BUF - static_cast<size_t>(pcb->snd_buf);
        size_t room = std::min<size_t>(pcb->snd_buf, c->sndBound > inflight ? c->sndBound - inflight : 0);
        if (room == 0 || written == buf.size() || tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN - 4) break;
        size_t n = std::min({room, buf.size() - written, size_t{0xffff}});
        u8_t flags = TCP_WRITE_FLAG_COPY | (written + n < buf.size() ? TCP_WRITE_FLAG_MORE : 0);
        err_t e = tcp_write(pcb, buf.data() + written, static_cast<u16_t>(n), flags);
        if (e == ERR_MEM) break;  // the segment queue is full: wait as for room
        if (e != ERR_OK)
          co_return fail(detail::opError("write", "tcp", c->pair, errorf("lwIP error %d", static_cast<int>(e))));
        written += n;
      }
      tcp_output(pcb);
      if (written == buf.size()) break;
      seen = c->writable.generation();
      deadline = c->writeDeadline;
    }
    if (co_await c->writable.wait(seen, deadline) == Signal::Wake::Cancelled) co_return fail(canceledError());
  }
  co_return written;
}

Task<Error> TCPConn::closeWrite() {
  Locked lk;
  auto& c = *c_;
  if (c.userClosed) co_return detail::closedError(c, "close");
  if (c.writeShut) co_return Error{};
  c.writeShut = true;
  if (c.pcb != nullptr) {
    err_t e = tcp_shutdown(c.pcb, 0, 1);
    if (e != ERR_OK) co_return detail::opError("close", "tcp", c.pair, errorf("lwIP error %d", static_cast<int>(e)));
    detail::letGoIfTimeWait(c);
  }
  c.writable.notifyAll();
  co_return Error{};
}

Error TCPConn::closeRead() {
  Locked lk;
  auto& c = *c_;
  if (c.userClosed) return detail::closedError(c, "close");
  c.readShut = true;
  detail::dropUnread(c);
  c.readable.notifyAll();
  return {};
}

Error TCPConn::close() {
  Locked lk;
  auto& c = *c_;
  if (c.userClosed) return {};
  const bool unread = c.rxBytes > 0;
  c.userClosed = c.readShut = c.writeShut = true;
  c.rx.clear();
  c.rxOff = c.rxBytes = 0;
  if (c.pcb != nullptr) {
    struct tcp_pcb* pcb = c.pcb;
    bool reset = unread || c.phase != TCPCore::Phase::Open;
    if (!reset) {
      // lwIP resets a connection whose window is not fully open, taking it
      // for unread data; ours is held at the bound on purpose.
      pcb->rcv_wnd = TCP_WND_MAX(pcb);
      if (tcp_close(pcb) == ERR_OK) {
        c.handed = pcb;
        c.pcb = nullptr;
      } else {
        reset = true;
      }
    }
    if (reset) detail::abortNow(c);
  }
  if (c.pcb == nullptr && c.handed == nullptr) detail::forget(c);
  detail::wakeAll(c);
  c.writerTurn.notifyAll();
  return {};
}

void TCPConn::setReadDeadline(std::optional<TimePoint> t) {
  {
    Locked lk;
    c_->readDeadline = t;
  }
  c_->readable.notifyAll();
}

void TCPConn::setWriteDeadline(std::optional<TimePoint> t) {
  {
    Locked lk;
    c_->writeDeadline = t;
  }
  c_->writable.notifyAll();
  c_->writerTurn.notifyAll();
}

HostPort TCPConn::localAddr() const {
  Locked lk;
  return c_->local;
}

HostPort TCPConn::remoteAddr() const {
  Locked lk;
  return c_->remote;
}

SendState TCPConn::sendState() const {
  Locked lk;
  return detail::stateOf(*c_);
}

std::pair<size_t, size_t> TCPConn::buffers() const {
  Locked lk;
  return {c_->rcvBound, c_->sndBound};
}

}  // namespace lumarin::awg::netstack
