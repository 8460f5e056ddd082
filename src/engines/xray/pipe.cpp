#include "engines/xray/pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.h"

namespace lumarin::xray {

const Error& closedPipeError() {
  static const Error e = Error::make("io: read/write on closed pipe");
  return e;
}

namespace {

// Resumes a waiter on its executor; its cancellation slot is cleared first,
// there, where the slot is used.
void complete(Pipe::Waiter&& w, boost::system::error_code ec) {
  auto ex = w.ex;
  asio::post(ex, [h = std::move(w.handler), slot = w.slot, ec]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(h)(ec);
  });
}

void complete(std::optional<Pipe::Waiter>& w, boost::system::error_code ec = {}) {
  if (w) complete(std::move(*w), ec);
  w.reset();
}

}  // namespace

struct Pipe::Appended {
  std::optional<Waiter> wake;
  bool refused = false;
  bool full = false;
};

// The initiation of a wait: a named struct (not a capturing lambda), see
// RULES on g++ 12. The slot is assigned before the waiter is published, so a
// completion from another thread never races the assignment.
struct Pipe::WaitOp {
  Pipe* pipe;
  Side side;

  template <class Handler>
  void operator()(Handler&& h) const {
    auto slot = asio::get_associated_cancellation_slot(h);
    auto ex = asio::get_associated_executor(h, Runtime::get().executor());
    // The handler is wrapped first: wrapping takes over the handler's
    // cancellation slot, so ours is assigned after.
    Waiter w{slot, ex, asio::any_completion_handler<void(boost::system::error_code)>(std::move(h))};
    if (slot.is_connected())
      slot.assign([self = pipe->shared_from_this(), s = side](asio::cancellation_type) { self->cancelWait(s); });
    std::optional<Waiter> now;
    {
      std::lock_guard lk(pipe->mu_);
      auto& place = side == Side::Reader ? pipe->readWaiter_ : pipe->writeWaiter_;
      if (pipe->readyLocked(side)) now.emplace(std::move(w));
      else place.emplace(std::move(w));
    }
    complete(now);
  }
};

Task<bool> Pipe::wait(Side side) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(WaitOp{this, side}, token);
  co_return !ec;
}

bool Pipe::readyLocked(Side side) const {
  if (side == Side::Reader) return interrupted_ || closed_ || !queue_.empty();
  return interrupted_ || discarding_ || limit_ == 0 || queued_ <= limit_;
}

std::optional<Pipe::Waiter> Pipe::takeWaiterLocked(Side side) {
  auto& slot = side == Side::Reader ? readWaiter_ : writeWaiter_;
  std::optional<Waiter> w = std::move(slot);
  slot.reset();
  return w;
}

void Pipe::cancelWait(Side side) {
  std::optional<Waiter> w;
  {
    std::lock_guard lk(mu_);
    w = takeWaiterLocked(side);
  }
  complete(w, asio::error::operation_aborted);
}

Task<Error> Pipe::readInto(MultiBuffer& out) {
  out.clear();
  for (;;) {
    std::optional<Waiter> wake;
    Error err;
    bool eof = false, got = false;
    {
      std::lock_guard lk(mu_);
      if (interrupted_) {
        err = why_ ? why_ : closedPipeError();
      } else if (!queue_.empty()) {
        out.swap(queue_);
        taken_.fetch_add(queued_, std::memory_order_relaxed);
        queued_ = 0;
        wake = takeWaiterLocked(Side::Writer);
        got = true;
      } else if (closed_) {
        eof = true;
      }
    }
    complete(wake);
    if (err) co_return err;
    if (got) co_return Error{};
    if (eof) co_return eofError();
    bool ok = co_await wait(Side::Reader);
    if (!ok) co_return canceledError();
  }
}

Task<Result<MultiBuffer>> Pipe::read() {
  MultiBuffer out;
  Error e = co_await readInto(out);
  if (e) co_return fail(e);
  co_return out;
}

MultiBuffer Pipe::tryRead() {
  MultiBuffer out;
  std::optional<Waiter> wake;
  {
    std::lock_guard lk(mu_);
    if (interrupted_ || queue_.empty()) return out;
    out.swap(queue_);
    taken_.fetch_add(queued_, std::memory_order_relaxed);
    queued_ = 0;
    wake = takeWaiterLocked(Side::Writer);
  }
  complete(wake);
  return out;
}

void Pipe::discard() {
  MultiBuffer drop;
  std::optional<Waiter> wake;
  {
    std::lock_guard lk(mu_);
    discarding_ = true;
    drop.swap(queue_);
    taken_.fetch_add(queued_, std::memory_order_relaxed);
    queued_ = 0;
    wake = takeWaiterLocked(Side::Writer);
  }
  complete(wake);
}

template <class Add>
Pipe::Appended Pipe::appendLocked(size_t n, Add add) {
  Appended a;
  if (interrupted_ || closed_) {
    a.refused = true;
    return a;
  }
  written_.fetch_add(n, std::memory_order_relaxed);
  if (discarding_) {
    taken_.fetch_add(n, std::memory_order_relaxed);
    return a;
  }
  add();
  queued_ += n;
  if (!queue_.empty()) a.wake = takeWaiterLocked(Side::Reader);
  a.full = limit_ != 0 && queued_ > limit_;
  return a;
}

Task<Error> Pipe::waitWritable(bool full) {
  while (full) {
    bool ok = co_await wait(Side::Writer);
    if (!ok) co_return canceledError();
    std::lock_guard lk(mu_);
    if (interrupted_) co_return closedPipeError();
    full = !readyLocked(Side::Writer);
  }
  co_return Error{};
}

Task<Error> Pipe::write(MultiBuffer mb) {
  Appended a;
  {
    std::lock_guard lk(mu_);
    a = appendLocked(byteCount(mb), [&] {
      for (auto& b : mb)
        if (!b->empty()) queue_.push_back(std::move(b));
    });
  }
  mb.clear();  // what was not taken is released outside the lock
  complete(a.wake);
  if (a.refused) co_return closedPipeError();
  co_return co_await waitWritable(a.full);
}

Task<Error> Pipe::write(BufferPtr b) {
  Appended a;
  {
    std::lock_guard lk(mu_);
    a = appendLocked(b->size(), [&] {
      if (!b->empty()) queue_.push_back(std::move(b));
    });
  }
  b.reset();
  complete(a.wake);
  if (a.refused) co_return closedPipeError();
  co_return co_await waitWritable(a.full);
}

bool Pipe::tryWrite(MultiBuffer& mb) {
  size_t n = byteCount(mb);
  Appended a;
  {
    std::lock_guard lk(mu_);
    if (!interrupted_ && !closed_ && !discarding_ && limit_ != 0 && queued_ >= limit_) return false;
    a = appendLocked(n, [&] {
      for (auto& b : mb)
        if (!b->empty()) queue_.push_back(std::move(b));
    });
  }
  if (a.refused) return false;
  mb.clear();
  complete(a.wake);
  return true;
}

void Pipe::close() {
  std::optional<Waiter> wake;
  {
    std::lock_guard lk(mu_);
    if (closed_ || interrupted_) return;
    closed_ = true;
    wake = takeWaiterLocked(Side::Reader);
  }
  complete(wake);
}

void Pipe::interrupt(Error why) {
  MultiBuffer drop;
  std::optional<Waiter> r, w;
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    if (interrupted_) return;
    interrupted_ = true;
    why_ = std::move(why);
    drop.swap(queue_);
    queued_ = 0;
    r = takeWaiterLocked(Side::Reader);
    w = takeWaiterLocked(Side::Writer);
    fn = std::move(onInterrupt_);
  }
  complete(r);
  complete(w);
  if (fn) fn();
}

void Pipe::onInterrupt(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!interrupted_) {
      onInterrupt_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

size_t Pipe::pending() const {
  std::lock_guard lk(mu_);
  return queued_;
}

bool Pipe::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool Pipe::interrupted() const {
  std::lock_guard lk(mu_);
  return interrupted_;
}

std::pair<Link, Link> newLinkPair(size_t uplinkLimit, size_t downlinkLimit) {
  auto up = std::make_shared<Pipe>(uplinkLimit);
  auto down = std::make_shared<Pipe>(downlinkLimit);
  return {Link{down, up}, Link{up, down}};
}

}  // namespace lumarin::xray
