// What the core transports (xray, singbox, awg) ask of the subsystems around
// them: the liveness supervisor, the memory guard, the core switch, the core
// log files and the leg selector's route refusal. Each hook is optional; an
// absent one does what the system does without that subsystem, so a
// transport runs complete on its own:
//
//   startSupervisor        nothing is supervised
//   start/stopMemoryGuard  no memory guard
//   armCoreSwitch          the pair is returned as built (no in-place swap)
//   coreSwitchReuse        the reused pair is returned as made
//   rotateCoreLog          the core log is not rotated
//   resetRouteLog          the route log keeps its lines
//   requiredRouteRefusal   nothing is refused
//
// The hooks are one process-wide record (the subsystems behind them are
// process-wide), installed by whoever assembles the process and read when a
// transport is built.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/net.h"
#include "lumarin/config/supervise/core_slots.h"
#include "lumarin/config/supervise/live_transport.h"

namespace lumarin::config {

// A build made by the core switch to replace a running core of another kind:
// the builder records its transport and instance here instead of retaining
// and registering them itself.
struct CrossCoreBuild {
  LiveTransportPtr transport;
  CoreInstancePtr instance;
};
inline const ContextKey<std::shared_ptr<CrossCoreBuild>> kCrossCoreBuild{"cross-core build"};

inline CrossCoreBuild* crossCoreBuild(const Context& ctx) {
  const auto* p = ctx.value(kCrossCoreBuild);
  return p ? p->get() : nullptr;
}

struct CoreHooks {
  std::function<void(uint64_t epoch, LiveTransportPtr transport)> startSupervisor;
  std::function<void()> startMemoryGuard;
  std::function<void()> stopMemoryGuard;
  std::function<TransportPairPtr(uint64_t epoch, LiveTransportPtr transport, CoreInstancePtr instance,
                                 TransportPairPtr pair)>
      armCoreSwitch;
  std::function<TransportPairPtr(CoreInstancePtr instance, TransportPairPtr pair)> coreSwitchReuse;
  std::function<void()> rotateCoreLog;
  std::function<void()> resetRouteLog;
  // The leg selector's refusal of a transport type while a required route is
  // served elsewhere; nil to build.
  std::function<Error(const Context& ctx, std::string_view type)> requiredRouteRefusal;
};

void setCoreHooks(CoreHooks hooks);
CoreHooks coreHooks();

// The hooks with their absent behaviour.
void startSupervisor(uint64_t epoch, LiveTransportPtr transport);
void startMemoryGuard();
void stopMemoryGuard();
TransportPairPtr armCoreSwitch(uint64_t epoch, LiveTransportPtr transport, CoreInstancePtr instance,
                               TransportPairPtr pair);
TransportPairPtr coreSwitchReuse(CoreInstancePtr instance, TransportPairPtr pair);
void rotateCoreLog();
void resetRouteLog();
Error requiredRouteRefusal(const Context& ctx, std::string_view type);

}  // namespace lumarin::config
