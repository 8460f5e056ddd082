// Clocks: wall time for ages that survive the process, monotonic time for
// timers. Everything that waits takes its time from a Clock so that tests can
// drive the long constants (15 s, 30 s, 300 s) without sleeping.
//
// `SystemClock` runs timers on the loop; `ManualClock` holds them until a
// test advances it, then posts the due callbacks to the loop in time order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lumarin {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

using namespace std::chrono_literals;

class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // Prevents the callback from running if it has not started; idempotent.
  virtual void cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual WallTime wallNow() const = 0;
  // Runs fn on the loop at or after `when`, unless cancelled first.
  virtual std::shared_ptr<TimerHandle> callAt(TimePoint when, std::function<void()> fn) = 0;

  std::shared_ptr<TimerHandle> callAfter(Duration d, std::function<void()> fn) {
    return callAt(now() + d, std::move(fn));
  }
  int64_t unixMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch()).count();
  }
};

// The real clock; timers run on the runtime's loop.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  std::shared_ptr<TimerHandle> callAt(TimePoint when, std::function<void()> fn) override;
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint now() const override;
  WallTime wallNow() const override;
  std::shared_ptr<TimerHandle> callAt(TimePoint when, std::function<void()> fn) override;

  // Moves time forward by d, posting every callback that falls due, in
  // order, to the loop.
  void advance(Duration d);
  void setWall(WallTime t);
  size_t pendingTimers() const;

 private:
  struct Entry;
  mutable std::mutex mu_;
  TimePoint now_;
  WallTime wall_;
  uint64_t seq_ = 0;
  std::multimap<std::pair<TimePoint, uint64_t>, std::shared_ptr<Entry>> timers_;
};

// Go's time.Duration.String(): "1h30m0s", "250ms", "1.5µs", "0s".
std::string formatDuration(Duration d);

}  // namespace lumarin
