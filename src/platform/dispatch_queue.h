// Dispatch queues for the host, in the shape of the original platform's:
// serial queues that run blocks one at a time in order, concurrent global
// queues by quality of service, delayed blocks on the runtime clock, and a
// blocking `sync`.
//
// Queues run on threads of their own, never on the core's loop: the host
// calls synchronous core entry points (which run on the loop and wait) from
// them. Delays come from Runtime::get().clock(), so a test that installs a
// ManualClock decides when a delayed block becomes due.
//
//   auto q = SerialQueue::make("org.lumarin.tunnel.packets");
//   q->async([] { ... });
//   q->asyncAfter(1500ms, [] { ... });
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"

namespace lumarin::platform {

// Quality-of-service classes of the global queues.
enum class QoS { userInitiated, defaultQoS, utility, background };

class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  virtual const std::string& label() const = 0;
  // Runs fn on the queue after the blocks already queued.
  virtual void async(std::function<void()> fn) = 0;
  // Queues fn once d has passed on the runtime clock. A block whose queue is
  // gone by then is dropped.
  virtual void asyncAfter(Duration d, std::function<void()> fn) = 0;
  // Runs fn on the queue and waits for it. Called from a block of this very
  // queue it runs fn in place instead of waiting for itself.
  virtual void sync(std::function<void()> fn) = 0;
  // Whether the calling thread is running a block of this queue.
  virtual bool isCurrent() const = 0;
};

// A serial queue on a thread of its own. Destruction runs the block in
// progress to its end, drops the blocks not yet started and joins the thread.
class SerialQueue final : public DispatchQueue {
 public:
  static std::shared_ptr<SerialQueue> make(std::string label);
  ~SerialQueue() override;

  const std::string& label() const override;
  void async(std::function<void()> fn) override;
  void asyncAfter(Duration d, std::function<void()> fn) override;
  void sync(std::function<void()> fn) override;
  bool isCurrent() const override;

  struct State;

 private:
  explicit SerialQueue(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A concurrent queue: blocks start in order on a pool of threads that grows
// on demand up to maxThreads, so that a few blocking calls (a liveness probe,
// a UDP check) do not hold up each other.
class ConcurrentQueue final : public DispatchQueue {
 public:
  static std::shared_ptr<ConcurrentQueue> make(std::string label, int maxThreads = 8);
  ~ConcurrentQueue() override;

  const std::string& label() const override;
  void async(std::function<void()> fn) override;
  void asyncAfter(Duration d, std::function<void()> fn) override;
  void sync(std::function<void()> fn) override;
  bool isCurrent() const override;

  struct State;

 private:
  explicit ConcurrentQueue(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Label of the global queue of a class ("global.utility", ...).
std::string globalQueueLabel(QoS qos);

// Runs a queued block, turning an escaping exception into a logged
// "recovered panic in queue <label>" so that one faulty block does not end
// the queue.
void runBlock(const std::string& label, const std::function<void()>& fn);

}  // namespace lumarin::platform
