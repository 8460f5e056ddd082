#include "platform/fake/manual_queue.h"

#include "base/runtime.h"

namespace lumarin::platform::fake {

namespace {
thread_local const ManualQueue* tCurrent = nullptr;

struct Scope {
  const ManualQueue* saved;
  explicit Scope(const ManualQueue* q) : saved(tCurrent) { tCurrent = q; }
  ~Scope() { tCurrent = saved; }
};
}  // namespace

void ManualQueue::async(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  blocks_.push_back(std::move(fn));
}

void ManualQueue::asyncAfter(Duration d, std::function<void()> fn) {
  std::weak_ptr<ManualQueue> weak = weak_from_this();
  Runtime::get().clock().callAfter(d, [weak, fn = std::move(fn)]() mutable {
    if (auto q = weak.lock()) q->async(std::move(fn));
  });
}

bool ManualQueue::runOne() {
  std::lock_guard run(running_);
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    if (blocks_.empty()) return false;
    fn = std::move(blocks_.front());
    blocks_.pop_front();
  }
  Scope scope(this);
  runBlock(label_, fn);
  return true;
}

void ManualQueue::sync(std::function<void()> fn) {
  if (isCurrent()) {
    fn();
    return;
  }
  std::lock_guard run(running_);
  size_t earlier;
  {
    std::lock_guard lk(mu_);
    earlier = blocks_.size();
  }
  while (earlier-- > 0 && runOne()) {
  }
  Scope scope(this);
  fn();
}

bool ManualQueue::isCurrent() const { return tCurrent == this; }

size_t ManualQueue::pending() const {
  std::lock_guard lk(mu_);
  return blocks_.size();
}

}  // namespace lumarin::platform::fake
