// When a protocol's request header goes out (VLESS, VMess, a Mux.Cool
// session). By default it waits for the application's first write and
// travels in the same segment as those bytes; a zero-length write sends it
// alone. "Client-silent" sends it as soon as the connection is made, for
// applications that wait for the server to speak first; a dial asks for it
// through the options or the context mark kClientSilent (dial_marks.h). A positive
// clientDataWait sends the header alone once the connection has been quiet
// that long.
#pragma once

#include <functional>
#include <memory>

#include "base/async.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "engines/proto/common/dial_marks.h"

namespace lumarin::proto {

struct HeaderTiming {
  bool clientSilent = false;
  Duration clientDataWait{};  // zero: wait for the first write however long

  // Client-silent by the options or by the dial's context.
  bool silentFor(const Context& ctx) const { return clientSilent || proto::clientSilent(ctx); }
};

// Runs `flush` once, `wait` from now, unless cancelled first. The flush runs
// in a task group of this timer, so destroying the timer cancels it; the
// flush must hold (by shared pointer) whatever state it touches.
class HeaderFlushTimer {
 public:
  HeaderFlushTimer(Duration wait, std::function<Task<void>()> flush);
  ~HeaderFlushTimer();
  HeaderFlushTimer(const HeaderFlushTimer&) = delete;
  HeaderFlushTimer& operator=(const HeaderFlushTimer&) = delete;

  // Stops a flush that has not started; one under way completes.
  void cancel();

 private:
  std::shared_ptr<TimerHandle> timer_;
  std::shared_ptr<TaskGroup> tasks_;
};

}  // namespace lumarin::proto
