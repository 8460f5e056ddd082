#include "engines/xray/pipe.h"

#include <boost/asio/any_completion_handler.hpp>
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

// A suspended reader or writer: its completion, where to run it, and the
// cancellation slot of the awaiting coroutine (cleared before it resumes).
struct Pipe::Waiter {
  // Constructed from the handler itself: any_completion_handler in Boost
  // 1.81 wraps rather than moves when it is assigned.
  template <class Handler>
  explicit Waiter(Handler h)
      : slot(asio::get_associated_cancellation_slot(h)),
        ex(asio::get_associated_executor(h, Runtime::get().executor())),
        handler(std::move(h)) {}

  asio::cancellation_slot slot;
  asio::any_io_executor ex;
  asio::any_completion_handler<void(boost::system::error_code)> handler;
};

namespace {

void complete(std::shared_ptr<Pipe::Waiter> w, boost::system::error_code ec) {
  auto ex = w->ex;
  asio::post(ex, [w = std::move(w), ec]() mutable {
    if (w->slot.is_connected()) w->slot.clear();
    std::move(w->handler)(ec);
  });
}

}  // namespace

// The initiation of a wait: a named struct (not a capturing lambda), see
// RULES on g++ 12. The slot is assigned before the waiter is published, so a
// completion from another thread never races the assignment.
struct Pipe::WaitOp {
  Pipe* pipe;
  Side side;

  template <class Handler>
  void operator()(Handler&& h) const {
    auto w = std::make_shared<Waiter>(std::move(h));
    if (w->slot.is_connected())
      w->slot.assign([self = pipe->shared_from_this(), s = side](asio::cancellation_type) { self->cancelWait(s); });
    bool now;
    {
      std::lock_guard lk(pipe->mu_);
      now = pipe->readyLocked(side);
      if (!now) (side == Side::Reader ? pipe->readWaiter_ : pipe->writeWaiter_) = w;
    }
    if (now) complete(std::move(w), {});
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

std::shared_ptr<Pipe::Waiter> Pipe::takeWaiterLocked(Side side) {
  auto& slot = side == Side::Reader ? readWaiter_ : writeWaiter_;
  return std::move(slot);
}

void Pipe::cancelWait(Side side) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    w = takeWaiterLocked(side);
  }
  if (w) complete(std::move(w), asio::error::operation_aborted);
}

Task<Result<MultiBuffer>> Pipe::read() {
  for (;;) {
    MultiBuffer out;
    std::shared_ptr<Waiter> wake;
    Error err;
    bool eof = false;
    {
      std::lock_guard lk(mu_);
      if (interrupted_) {
        err = why_ ? why_ : closedPipeError();
      } else if (!queue_.empty()) {
        out.swap(queue_);
        taken_.fetch_add(queued_, std::memory_order_relaxed);
        queued_ = 0;
        wake = takeWaiterLocked(Side::Writer);
      } else if (closed_) {
        eof = true;
      }
    }
    if (wake) complete(std::move(wake), {});
    if (err) co_return fail(err);
    if (!out.empty()) co_return out;
    if (eof) co_return fail(eofError());
    bool ok = co_await wait(Side::Reader);
    if (!ok) co_return fail(canceledError());
  }
}

MultiBuffer Pipe::tryRead() {
  MultiBuffer out;
  std::shared_ptr<Waiter> wake;
  {
    std::lock_guard lk(mu_);
    if (interrupted_ || queue_.empty()) return out;
    out.swap(queue_);
    taken_.fetch_add(queued_, std::memory_order_relaxed);
    queued_ = 0;
    wake = takeWaiterLocked(Side::Writer);
  }
  if (wake) complete(std::move(wake), {});
  return out;
}

void Pipe::discard() {
  MultiBuffer drop;
  std::shared_ptr<Waiter> wake;
  {
    std::lock_guard lk(mu_);
    discarding_ = true;
    drop.swap(queue_);
    taken_.fetch_add(queued_, std::memory_order_relaxed);
    queued_ = 0;
    wake = takeWaiterLocked(Side::Writer);
  }
  if (wake) complete(std::move(wake), {});
}

Task<Error> Pipe::write(MultiBuffer mb) {
  size_t n = byteCount(mb);
  std::shared_ptr<Waiter> wake;
  bool refused = false, full = false;
  MultiBuffer drop;
  {
    std::lock_guard lk(mu_);
    if (interrupted_ || closed_) {
      refused = true;
      drop.swap(mb);
    } else {
      written_.fetch_add(n, std::memory_order_relaxed);
      if (discarding_) {
        taken_.fetch_add(n, std::memory_order_relaxed);
        drop.swap(mb);
      } else {
        for (auto& b : mb)
          if (!b->empty()) queue_.push_back(std::move(b));
        queued_ += n;
        if (!queue_.empty()) wake = takeWaiterLocked(Side::Reader);
        full = limit_ != 0 && queued_ > limit_;
      }
    }
  }
  drop.clear();
  if (wake) complete(std::move(wake), {});
  if (refused) co_return closedPipeError();
  while (full) {
    bool ok = co_await wait(Side::Writer);
    if (!ok) co_return canceledError();
    std::lock_guard lk(mu_);
    if (interrupted_) co_return closedPipeError();
    full = !readyLocked(Side::Writer);
  }
  co_return Error{};
}

bool Pipe::tryWrite(MultiBuffer& mb) {
  size_t n = byteCount(mb);
  std::shared_ptr<Waiter> wake;
  MultiBuffer drop;
  {
    std::lock_guard lk(mu_);
    if (interrupted_ || closed_) return false;
    if (discarding_) {
      written_.fetch_add(n, std::memory_order_relaxed);
      taken_.fetch_add(n, std::memory_order_relaxed);
      drop.swap(mb);
    } else {
      if (limit_ != 0 && queued_ >= limit_) return false;
      written_.fetch_add(n, std::memory_order_relaxed);
      for (auto& b : mb)
        if (!b->empty()) queue_.push_back(std::move(b));
      mb.clear();
      queued_ += n;
      if (!queue_.empty()) wake = takeWaiterLocked(Side::Reader);
    }
  }
  if (wake) complete(std::move(wake), {});
  return true;
}

void Pipe::close() {
  std::shared_ptr<Waiter> wake;
  {
    std::lock_guard lk(mu_);
    if (closed_ || interrupted_) return;
    closed_ = true;
    wake = takeWaiterLocked(Side::Reader);
  }
  if (wake) complete(std::move(wake), {});
}

void Pipe::interrupt(Error why) {
  MultiBuffer drop;
  std::shared_ptr<Waiter> r, w;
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
  if (r) complete(std::move(r), {});
  if (w) complete(std::move(w), {});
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
