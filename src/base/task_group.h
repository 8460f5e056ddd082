// TaskGroup: the owner of a set of coroutines on the loop.
//
// Every long-lived task belongs to a group held by the object that started
// it (a tunnel, a transport, a stack, a device). Stopping the owner cancels
// the group and waits for its members, so no task runs on into freed state:
//
//   TaskGroup tasks_{"udp relay"};
//   tasks_.spawn(relay(flow), "the UDP relay");      // runs under tasks_.context()
//   ...
//   co_await tasks_.shutdown();   // on the loop: cancel, then wait for every member
//   tasks_.join();                // from a host thread: the same, blocking
//
// Cancelling a group cancels its Context (so withContext() and every dial that
// takes it end with "context canceled") and emits a terminal cancellation to
// each member, so a member parked in a socket read, a timer or sleepFor() wakes
// at once. After cancel() the group refuses new members (spawn returns false
// and drops the task unstarted). A member's escaping exception is a fault,
// logged as "recovered panic in <what>"; the group carries on.
//
// Thread safety: spawn, cancel and size may be called from any thread; the
// cancellation signals themselves are emitted on the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>

#include "base/async.h"
#include "base/context.h"

namespace lumarin {

class TaskGroup {
 public:
  // The group's context derives from parent: cancelling the parent cancels
  // the members' context too (but only cancel() refuses new members).
  explicit TaskGroup(const char* name = "task group", Context parent = {});
  // Cancels what still runs. It cannot wait: an owner whose members touch its
  // state must shutdown() or join() before it is destroyed.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The members' context; pass it to every dial and wait a member makes.
  const Context& context() const { return ctx_; }

  // Starts op on the loop as a member, on a later turn of the loop (never
  // inside this call, so a caller may hold locks the member wants). False
  // (and op never runs) once the group is cancelled.
  bool spawn(Task<void> op, const char* what);

  // Cancels every member and refuses new ones. Idempotent.
  void cancel();
  bool cancelled() const;

  // Completes when no member runs (at once when there are none).
  Task<void> wait();
  // cancel() then wait().
  Task<void> shutdown();
  // cancel() then blocks until no member runs. Not on the loop thread (it
  // would wait for itself): there it only cancels.
  void join();
  // The same, waiting at most limit (real time): whether no member runs.
  // Owners whose members wait on something that ignores cancellation use
  // this and say so when it runs out.
  bool join(std::chrono::milliseconds limit);

  // Members still running.
  size_t size() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  Context ctx_;
};

// Whether an exception a member caught is the cancellation of its group (an
// operation aborted at a wait), not a fault: a member that catches faults to
// log them lets this one pass quietly.
bool isCancellation(const std::exception& e);

}  // namespace lumarin
