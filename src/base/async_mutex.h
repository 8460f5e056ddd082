// AsyncMutex: a mutex for coroutines on the loop. lock() suspends instead of
// blocking, so one coroutine can hold it across co_await (for example to
// keep whole frames of two writers from interleaving on one connection).
// Waiters are served in order. Not for use across threads.
#pragma once

#include <deque>
#include <functional>

#include "base/net.h"

namespace lumarin {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  Task<Guard> lock();
  bool locked() const { return locked_; }

 private:
  void unlock();
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace lumarin
