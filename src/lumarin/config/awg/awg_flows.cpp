#include "lumarin/config/awg/awg_flows.h"

#include "base/format.h"
#include "base/runtime.h"
#include "lumarin/config/awg/awg_device.h"
#include "lumarin/config/supervise/log_gate.h"

namespace lumarin::config {

AWGFlowHost::AWGFlowHost(std::function<void(const std::string&)> log, Clock* clock)
    : log_(std::move(log)), clock_(clock) {}

AWGFlowHost::~AWGFlowHost() { tasks_.cancel(); }

Clock& AWGFlowHost::clock() const { return clock_ ? *clock_ : Runtime::get().clock(); }

void AWGFlowHost::setStack(std::shared_ptr<awg::netstack::Netstack> stack) {
  std::lock_guard lk(stackMu_);
  stack_ = std::move(stack);
}

std::shared_ptr<awg::netstack::Netstack> AWGFlowHost::stack() const {
  std::lock_guard lk(stackMu_);
  return stack_;
}

void AWGFlowHost::admitFlow() {
  flows_.fetch_add(1);
  recap();
}

void AWGFlowHost::retireFlow() {
  int64_t n = flows_.load();
  while (n > 0 && !flows_.compare_exchange_weak(n, n - 1)) {
  }
  recap();
}

void AWGFlowHost::resetBucket() {
  std::lock_guard lk(capMu_);
  bucket_.store(flows_.load() > kAWGManyFlows ? 1 : 0);
}

void AWGFlowHost::recap() {
  std::lock_guard lk(capMu_);
  int64_t n = flows_.load();
  int want = n > kAWGManyFlows ? 1 : 0;
  if (want == bucket_.load()) return;
  auto s = stack();
  if (!s || s->setTCPBufferBounds(awgBufferBounds(n))) return;
  bucket_.store(want);
  if (want == 1 && !bucketLogged_.exchange(true) && log_)
    log_(format("[%s] [awg] %d flows open → per-connection buffer cap %d KiB (logged once per session)",
                clockText(clock().wallNow()), n, int(kAWGBufferMany / 1024)));
}

}  // namespace lumarin::config
