#include "stack/notifier.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumarin::stack::detail {

struct Notifier::Waiter {
  uint64_t id = 0;
  asio::any_io_executor ex;
  std::optional<asio::any_completion_handler<void(boost::system::error_code)>> handler;

  // Completes the wait on its executor; only the first call counts.
  // Called with Shared::mu held or after the waiter left the list.
  void finish(boost::system::error_code ec) {
    if (!handler) return;
    auto h = std::move(*handler);
    handler.reset();
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
};

uint64_t Notifier::generation() const {
  std::lock_guard lk(s_->mu);
  return s_->gen;
}

void Notifier::notifyAll() {
  std::lock_guard lk(s_->mu);
  ++s_->gen;
  for (auto& w : s_->waiters) w->finish({});
  s_->waiters.clear();
}

Task<bool> Notifier::wait(uint64_t seen) {
  // g++ 12 may destroy a temporary with a non-trivial destructor inside a
  // co_await expression twice: the initiation below captures only a pointer
  // to this frame's reference and the generation.
  std::shared_ptr<Shared> keep = s_;
  const std::shared_ptr<Shared>* sp = &keep;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [sp, seen](auto h) {
        const std::shared_ptr<Shared>& s = *sp;
        auto w = std::make_shared<Waiter>();
        auto slot = asio::get_associated_cancellation_slot(h);
        w->ex = asio::get_associated_executor(h, Runtime::get().executor());
        w->handler.emplace(std::move(h));
        std::lock_guard lk(s->mu);
        if (s->gen != seen) {
          w->finish({});
          return;
        }
        w->id = s->nextId++;
        s->waiters.push_back(w);
        if (slot.is_connected()) {
          slot.assign([s2 = s, weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
            std::lock_guard lk2(s2->mu);
            auto w2 = weak.lock();
            if (!w2) return;
            std::erase(s2->waiters, w2);
            w2->finish(asio::error::operation_aborted);
          });
        }
      },
      token);
  co_return !ec;
}

}  // namespace lumarin::stack::detail
