#include "engines/proto/common/async_event.h"

#include <algorithm>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumarin::proto {

struct AsyncEvent::Waiter {
  asio::any_io_executor ex;
  std::optional<asio::any_completion_handler<void(Woken)>> handler;
  std::shared_ptr<TimerHandle> timer;
  AsyncEvent* owner = nullptr;  // null once the waiter left the list

  // Completes the wait on its executor; only the first call counts.
  void finish(Woken why) {
    if (timer) timer->cancel();
    timer.reset();
    if (owner) {
      std::erase_if(owner->waiters_, [this](const std::shared_ptr<Waiter>& w) { return w.get() == this; });
      owner = nullptr;
    }
    if (!handler) return;
    auto h = std::move(*handler);
    handler.reset();
    asio::post(ex, [h = std::move(h), why]() mutable { std::move(h)(why); });
  }
};

AsyncEvent::~AsyncEvent() {
  auto ws = std::move(waiters_);
  for (auto& w : ws) {
    w->owner = nullptr;
    w->finish(Woken::Cancelled);
  }
}

void AsyncEvent::notifyAll() {
  auto ws = std::move(waiters_);
  waiters_.clear();
  for (auto& w : ws) {
    w->owner = nullptr;
    w->finish(Woken::Notified);
  }
}

Task<AsyncEvent::Woken> AsyncEvent::wait(std::optional<TimePoint> deadline) {
  if (deadline && Runtime::get().clock().now() >= *deadline) co_return Woken::Deadline;
  // The initiation captures plain values only (g++ 12 may destroy captured
  // temporaries of a co_await expression twice).
  AsyncEvent* self = this;
  const std::optional<TimePoint>* dl = &deadline;
  auto token = asio::use_awaitable;
  co_return co_await asio::async_initiate<decltype(token), void(Woken)>(
      [self, dl](auto h) {
        auto w = std::make_shared<Waiter>();
        auto slot = asio::get_associated_cancellation_slot(h);
        w->ex = asio::get_associated_executor(h, Runtime::get().executor());
        w->handler.emplace(std::move(h));
        w->owner = self;
        self->waiters_.push_back(w);
        std::weak_ptr<Waiter> weak = w;
        if (*dl)
          w->timer = Runtime::get().clock().callAt(**dl, [weak] {
            if (auto live = weak.lock()) live->finish(Woken::Deadline);
          });
        if (slot.is_connected())
          slot.assign([weak](asio::cancellation_type) {
            if (auto live = weak.lock()) live->finish(Woken::Cancelled);
          });
      },
      token);
}

}  // namespace lumarin::proto
