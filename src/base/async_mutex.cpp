#include "base/async_mutex.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.h"

namespace lumarin {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto token = asio::use_awaitable;
  co_await asio::async_initiate<decltype(token), void()>(
      [this](auto handler) {
        auto ex = asio::get_associated_executor(handler, Runtime::get().executor());
        auto h = std::make_shared<asio::any_completion_handler<void()>>(std::move(handler));
        waiters_.push_back([h, ex] { asio::post(ex, [h] { std::move (*h)(); }); });
      },
      token);
  // Ownership was handed over by unlock(); locked_ stayed true.
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next();
}

}  // namespace lumarin
