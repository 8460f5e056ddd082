// TCPConn: one TCP connection of an app, terminated by the userspace stack
// and offered as a StreamConn.
//
// Received data is queued on the connection and lwIP's window is reopened
// only as read() takes it, so a slow reader slows its own sender through TCP
// and nobody else. A receive queue that makes no progress for 30 s resets the
// flow (the stall guard).
//
// States only move forward, in this order (checks compare them):
//   New -> Connecting (handler running) -> Connected
//       -> WriteClosed (we sent FIN) | ReceiveClosed (the app sent FIN)
//       -> Closing (both; the pcb is closed at the next callback)
//       -> Aborting (the pcb is aborted at the next check) -> Closed (released)
// Errored ends every path on which lwIP reported an error or lost the pcb.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/net.h"
#include "base/readable_wait.h"
#include "stack/notifier.h"

struct tcp_pcb;
struct pbuf;

namespace lumarin::stack {

class TCPConnHandler;

namespace detail {
struct TCPAccess;
}

class TCPConn final : public StreamConn, public ReadableWait, public std::enable_shared_from_this<TCPConn> {
 public:
  enum class State : int { New, Connecting, Connected, WriteClosed, ReceiveClosed, Closing, Aborting, Closed, Errored };

  ~TCPConn() override;

  // Reads queued data. A reset flow fails with its reset error (which wraps
  // appResetError()); after the app's FIN and the queued data, eofError().
  Task<Result<size_t>> read(std::span<uint8_t> buf) override;
  // Returns once a read would not block (data, the end, a reset or a closed
  // side); canceledError() when the wait is cancelled.
  Task<Error> waitReadable() override;
  // Writes all of buf, in as many passes as lwIP's send buffer needs.
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override;
  // Closes the reading side, then the writing side; returns the first error
  // of the two on every call.
  Error close() override;
  Task<Error> closeWrite() override;
  Error closeRead() override;
  // Deadlines are not supported by the stack's connections: the setters do
  // nothing (waits are bounded by the guards instead).
  void setReadDeadline(std::optional<TimePoint>) override {}
  void setWriteDeadline(std::optional<TimePoint>) override {}
  // The app's own address and port.
  HostPort localAddr() const override { return local_; }
  // The destination the app connected to.
  HostPort remoteAddr() const override { return remote_; }

  // Sends FIN to the app (synchronous form of closeWrite); always succeeds.
  Error closeWriteNow();
  // Resets the app's connection.
  void abort();
  // Registers fn to be called (in a task of its own) with the reset error when
  // the app's flow is reset; at once if it already was. The returned function
  // unregisters fn and reports whether it did.
  std::function<bool()> onReset(std::function<void(Error)> fn);

  State state() const;

 private:
  friend struct detail::TCPAccess;
  TCPConn(tcp_pcb* pcb, uint32_t key, std::shared_ptr<TCPConnHandler> handler, HostPort remote, HostPort local);

  // Everything below is guarded as noted. "stack" is the process-wide stack
  // lock; "mu" is this connection's lock, always taken after the stack lock.
  mutable std::mutex mu_;
  tcp_pcb* pcb_;       // stack; null once released or lost
  bool lost_ = false;  // stack; lwIP no longer holds the pcb for us
  std::shared_ptr<TCPConnHandler> handler_;
  const HostPort remote_, local_;
  const uint32_t key_;                    // the pcb's callback argument is this key
  State state_ = State::New;              // mu
  bool closed_ = false;                   // mu; close() ran
  Error closeErr_;                        // mu
  Error resetErr_;                        // mu; set once
  std::function<void(Error)> resetHook_;  // mu
  uint64_t resetHookId_ = 0;              // mu
  // Wall-clock ns of the FIN we sent, refreshed by incoming data; 0: never.
  std::atomic<int64_t> halfCloseStamp_{0};
  // Monotonic stamp (never 0) of the last progress while received data waits
  // for the reader; 0 when nothing waits.
  std::atomic<int64_t> recvStamp_{0};

  // Receive queue, guarded by the stack lock: lwIP's buffers in arrival
  // order, the offset already read from the first one, and how the reading
  // side ended.
  std::deque<pbuf*> rxQueue_;
  size_t rxOffset_ = 0;
  bool finReceived_ = false;  // the app sent FIN (the writer end of the queue closed)
  bool readerClosed_ = false;

  detail::Notifier readable_;  // data, FIN, reset or release
  detail::Notifier writable_;  // send buffer space or a state change
  detail::Notifier writerTurn_;
  bool writing_ = false;  // mu; one write() at a time
};

}  // namespace lumarin::stack
