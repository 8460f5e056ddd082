// Signal: a condition for coroutines of the client stack, notified from any
// thread (lwIP's callbacks run under the stack lock on whichever thread fed
// the stack).
//
// A waiter reads generation() while it holds the lock that guards its
// condition, releases the lock, then awaits wait(seen, ...): the wait ends at
// once when a notification came in between, so no wake-up is lost. A wait
// also ends at a deadline (on the runtime's clock), when a context is done,
// or when the awaiting operation is cancelled. Waiters resume on their own
// executor, never inside notifyAll().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/net.h"

namespace lumarin::awg::netstack {

class Signal {
 public:
  enum class Wake : int { Notified, Deadline, Done, Cancelled };

  Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  uint64_t generation() const;
  // Wakes every waiter.
  void notifyAll();
  // Waits for a notification after `seen`, the deadline or ctx's end.
  Task<Wake> wait(uint64_t seen, std::optional<TimePoint> deadline = std::nullopt, Context ctx = {});

  struct Waiter;
  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace lumarin::awg::netstack
