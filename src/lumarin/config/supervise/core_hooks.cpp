#include "lumarin/config/supervise/core_hooks.h"

#include <mutex>

#include "base/runtime.h"

namespace lumarin::config {

namespace {
struct HookSlot {
  std::mutex mu;
  CoreHooks hooks;
};
HookSlot& slot() { return Runtime::get().service<HookSlot>(); }
}  // namespace

void setCoreHooks(CoreHooks hooks) {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  s.hooks = std::move(hooks);
}

CoreHooks coreHooks() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  return s.hooks;
}

void startSupervisor(uint64_t epoch, LiveTransportPtr transport) {
  if (auto h = coreHooks().startSupervisor) h(epoch, std::move(transport));
}
void startMemoryGuard() {
  if (auto h = coreHooks().startMemoryGuard) h();
}
void stopMemoryGuard() {
  if (auto h = coreHooks().stopMemoryGuard) h();
}
TransportPairPtr armCoreSwitch(uint64_t epoch, LiveTransportPtr transport, CoreInstancePtr instance,
                               TransportPairPtr pair) {
  if (auto h = coreHooks().armCoreSwitch) return h(epoch, std::move(transport), std::move(instance), std::move(pair));
  return pair;
}
TransportPairPtr coreSwitchReuse(CoreInstancePtr instance, TransportPairPtr pair) {
  if (auto h = coreHooks().coreSwitchReuse) return h(std::move(instance), std::move(pair));
  return pair;
}
void rotateCoreLog() {
  if (auto h = coreHooks().rotateCoreLog) h();
}
void resetRouteLog() {
  if (auto h = coreHooks().resetRouteLog) h();
}
Error requiredRouteRefusal(const Context& ctx, std::string_view type) {
  if (auto h = coreHooks().requiredRouteRefusal) return h(ctx, type);
  return {};
}

}  // namespace lumarin::config
