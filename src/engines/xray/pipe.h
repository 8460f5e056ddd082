// Pipes and links: how data moves between a dispatched flow's two ends.
//
// A Pipe is a bounded queue of buffers with one writing and one reading end.
// write() appends and then waits while more than the limit is queued (the
// buffer policy of the flow); read() takes everything queued at once, and
// waits while nothing is. The writer ends the stream with close(): the reader
// gets the queued data and then eofError(). interrupt() ends both sides at
// once and drops what is queued: the reader gets the given error (the closed
// pipe error when none), the writer the closed pipe error. discard() is the
// reader saying it wants no more data: later writes succeed and are dropped,
// so a writer is never held by a reader that went away.
//
// A Link is the pair of pipes of one flow seen from one end: `reader` brings
// data from the other end, `writer` takes data to it. The dispatcher returns
// the caller's end (writer = uplink, reader = downlink) and hands the other
// end to the outbound handler.
//
// Every operation is safe from any thread; waits honour the awaiting
// coroutine's cancellation (a cancelled wait returns the cancelled error and
// loses no data).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/net.h"
#include "engines/xray/buffer.h"

namespace lumarin::xray {

// "io: read/write on closed pipe"
const Error& closedPipeError();

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  // limit: bytes queued before write() waits; 0 means the writer never waits.
  explicit Pipe(size_t limit) : limit_(limit) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Reader: at least one buffer, eofError() after close and the last buffer,
  // the interrupt's error after interrupt().
  Task<Result<MultiBuffer>> read();
  // The same into out, which must be empty; its storage is swapped with the
  // pipe's, so that a reader that keeps one vector allocates nothing.
  Task<Error> readInto(MultiBuffer& out);
  // Reader: what is queued now, without waiting (empty when nothing is).
  MultiBuffer tryRead();
  void discard();

  // Writer: an error when the pipe was closed or interrupted (the buffers are
  // released). A write of nothing succeeds at once.
  Task<Error> write(MultiBuffer mb);
  Task<Error> write(BufferPtr b);
  // Writer: appends without waiting; false (mb kept) when the pipe is full,
  // closed or interrupted.
  bool tryWrite(MultiBuffer& mb);
  void close();

  void interrupt(Error why = {});
  // Runs fn once when the pipe is interrupted (at once when it already is),
  // on the interrupting thread, outside the pipe's lock. One handler; a
  // second call replaces the first.
  void onInterrupt(std::function<void()> fn);

  size_t limit() const { return limit_; }
  // Bytes queued and not yet taken by the reader.
  size_t pending() const;
  // Bytes the reader has taken so far (the writer's progress).
  uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  bool closed() const;
  bool interrupted() const;

  // A suspended reader or writer: its completion, where to run it, and the
  // cancellation slot of the awaiting coroutine (cleared before it resumes).
  struct Waiter {
    boost::asio::cancellation_slot slot;
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  };

 private:
  enum class Side { Reader, Writer };
  struct WaitOp;
  // Suspends until `side` may go on (or the wait is cancelled: false).
  Task<bool> wait(Side side);
  // Under mu_: whether a waiter of that side may go on now.
  bool readyLocked(Side side) const;
  // Under mu_: takes the waiter of that side, if any, to be woken after.
  std::optional<Waiter> takeWaiterLocked(Side side);
  void cancelWait(Side side);
  // Appends under mu_; the reader to wake, whether the writer must wait,
  // whether the pipe refused.
  struct Appended;
  template <class Add>
  Appended appendLocked(size_t n, Add add);
  Task<Error> waitWritable(bool full);

  const size_t limit_;
  mutable std::mutex mu_;
  MultiBuffer queue_;
  size_t queued_ = 0;
  bool closed_ = false, interrupted_ = false, discarding_ = false;
  Error why_;
  std::optional<Waiter> readWaiter_, writeWaiter_;
  std::function<void()> onInterrupt_;
  std::atomic<uint64_t> taken_{0}, written_{0};
};

using PipePtr = std::shared_ptr<Pipe>;

struct Link {
  PipePtr reader;
  PipePtr writer;

  // Interrupts both directions.
  void interrupt(const Error& why = {}) const {
    if (reader) reader->interrupt(why);
    if (writer) writer->interrupt(why);
  }
};

// Two ends of one flow: first is the caller's end, second the outbound's.
// Each pipe holds up to limit bytes.
std::pair<Link, Link> newLinkPair(size_t uplinkLimit, size_t downlinkLimit);

}  // namespace lumarin::xray
