// Notifier: a condition for coroutines, notified from any thread.
//
// A waiter reads generation() while it holds the lock that guards its
// condition, releases the lock, then awaits wait(seen): the wait completes at
// once when a notification came in between, so no wake-up is lost. Waiters
// resume on their own executor, never inside notifyAll().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "base/async.h"

namespace lumarin::stack::detail {

class Notifier {
 public:
  Notifier() : s_(std::make_shared<Shared>()) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  uint64_t generation() const;
  // Wakes every waiter.
  void notifyAll();
  // True when a notification came after `seen`; false when the awaiting
  // operation was cancelled first.
  Task<bool> wait(uint64_t seen);

 private:
  struct Waiter;
  struct Shared {
    mutable std::mutex mu;
    uint64_t gen = 0;
    uint64_t nextId = 0;
    std::vector<std::shared_ptr<Waiter>> waiters;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace lumarin::stack::detail
