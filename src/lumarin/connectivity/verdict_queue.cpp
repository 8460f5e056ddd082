#include "lumarin/connectivity/verdict_queue.h"

#include "base/async.h"

namespace lumarin::connectivity {

std::shared_ptr<VerdictQueue> VerdictQueue::make() { return std::make_shared<VerdictQueue>(); }

VerdictQueue::VerdictQueue() { std::tie(ready_, fire_) = withCancel(Context::background()); }

void VerdictQueue::finish(Received r) {
  {
    std::lock_guard lk(mu_);
    if (got_) return;
    got_ = std::move(r);
  }
  fire_();
}

void VerdictQueue::send(Error verdict) { finish({false, std::move(verdict)}); }

void VerdictQueue::close() { finish({true, {}}); }

std::optional<VerdictQueue::Received> VerdictQueue::poll() const {
  std::lock_guard lk(mu_);
  return got_;
}

Task<std::optional<VerdictQueue::Received>> VerdictQueue::receive(Duration d) const {
  using namespace asio::experimental::awaitable_operators;
  if (auto r = poll()) co_return r;
  co_await (waitDone(ready_) || sleepFor(d));
  co_return poll();
}

}  // namespace lumarin::connectivity
