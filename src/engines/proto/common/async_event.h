// AsyncEvent: lets coroutines on the loop wait for a change of some state
// (bytes queued for a reader, room freed for a writer, a frame written).
//
// A waiter tests its condition and, if it does not hold, awaits wait();
// every state change calls notifyAll(). Everything runs on the loop, so no
// wake-up is lost between the test and the wait. A wait also ends when the
// awaiting operation is cancelled, at an optional deadline on the runtime
// clock, or when the event is destroyed. Waiters resume on a later turn of
// the loop, never inside notifyAll().
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/async.h"
#include "base/clock.h"

namespace lumarin::proto {

class AsyncEvent {
 public:
  enum class Woken { Notified, Cancelled, Deadline };

  AsyncEvent() = default;
  ~AsyncEvent();
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  Task<Woken> wait(std::optional<TimePoint> deadline = {});
  void notifyAll();
  size_t waiters() const { return waiters_.size(); }

  struct Waiter;

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace lumarin::proto
