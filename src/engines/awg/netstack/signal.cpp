#include "engines/awg/netstack/signal.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.h"

namespace lumarin::awg::netstack {

using Handler = asio::any_completion_handler<void(Signal::Wake)>;

struct Signal::Waiter {
  std::mutex mu;
  std::optional<Handler> handler;
  asio::any_io_executor ex;
  std::shared_ptr<TimerHandle> timer;
  Context::Registration reg;
  std::weak_ptr<Shared> owner;

  // Completes the wait once, on the waiter's executor; later calls do
  // nothing. The timer and the context registration die with it.
  bool finish(Wake why) {
    std::optional<Handler> h;
    std::shared_ptr<TimerHandle> t;
    Context::Registration r;
    {
      std::lock_guard lk(mu);
      if (!handler) return false;
      h = std::move(handler);
      handler.reset();
      t = std::move(timer);
      r = std::move(reg);
    }
    if (t) t->cancel();
    asio::post(ex, [h = std::move(*h), why]() mutable { std::move(h)(why); });
    return true;
  }
};

struct Signal::Shared {
  mutable std::mutex mu;
  uint64_t gen = 0;
  std::vector<std::shared_ptr<Waiter>> waiters;

  void drop(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(mu);
    std::erase(waiters, w);
  }
};

namespace {

// A wait that ended by anything but a notification leaves the list at once,
// so that a reader that times out again and again leaves nothing behind.
void finishAside(const std::shared_ptr<Signal::Waiter>& w, Signal::Wake why) {
  if (!w->finish(why)) return;
  if (auto s = w->owner.lock()) s->drop(w);
}

struct WaitInit {
  std::shared_ptr<Signal::Shared> shared;
  uint64_t seen;
  std::optional<TimePoint> deadline;
  Context ctx;

  template <class H>
  void operator()(H h) const {
    auto w = std::make_shared<Signal::Waiter>();
    auto slot = asio::get_associated_cancellation_slot(h);
    w->ex = asio::get_associated_executor(h, Runtime::get().executor());
    w->handler.emplace(std::move(h));
    w->owner = shared;
    {
      std::lock_guard lk(shared->mu);
      if (shared->gen != seen) {
        w->finish(Signal::Wake::Notified);
        return;
      }
      shared->waiters.push_back(w);
    }
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Signal::Waiter>(w)](asio::cancellation_type) {
        if (auto w2 = weak.lock()) finishAside(w2, Signal::Wake::Cancelled);
      });
    }
    if (deadline) {
      auto t = Runtime::get().clock().callAt(*deadline, [weak = std::weak_ptr<Signal::Waiter>(w)] {
        if (auto w2 = weak.lock()) finishAside(w2, Signal::Wake::Deadline);
      });
      std::lock_guard lk(w->mu);
      if (w->handler)
        w->timer = std::move(t);
      else
        t->cancel();
    }
    if (ctx.cancellable()) {
      // onDone runs the function at once when ctx is already done.
      auto reg = ctx.onDone([weak = std::weak_ptr<Signal::Waiter>(w)] {
        if (auto w2 = weak.lock()) finishAside(w2, Signal::Wake::Done);
      });
      std::lock_guard lk(w->mu);
      if (w->handler) w->reg = std::move(reg);
    }
  }
};

}  // namespace

Signal::Signal() : s_(std::make_shared<Shared>()) {}

uint64_t Signal::generation() const {
  std::lock_guard lk(s_->mu);
  return s_->gen;
}

void Signal::notifyAll() {
  std::vector<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard lk(s_->mu);
    ++s_->gen;
    wake.swap(s_->waiters);
  }
  for (auto& w : wake) w->finish(Wake::Notified);
}

Task<Signal::Wake> Signal::wait(uint64_t seen, std::optional<TimePoint> deadline, Context ctx) {
  // Named initiation and values: g++ 12 may destroy temporaries inside a
  // co_await expression twice.
  WaitInit init{s_, seen, deadline, std::move(ctx)};
  auto token = asio::use_awaitable;
  Wake why = co_await asio::async_initiate<decltype(token), void(Wake)>(std::move(init), token);
  co_return why;
}

}  // namespace lumarin::awg::netstack
