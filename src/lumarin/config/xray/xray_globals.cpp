#include "lumarin/config/xray/xray_globals.h"

#include "base/runtime.h"
#include "engines/xray/hooks.h"

namespace lumarin::config {

namespace {

struct LiveSourceSlot {
  std::mutex mu;
  XrayLiveSource src;
};
LiveSourceSlot& liveSlot() { return Runtime::get().service<LiveSourceSlot>(); }

struct GlobalsLock {
  std::mutex mu;
};

}  // namespace

std::mutex& xrayGlobalsLock() { return Runtime::get().service<GlobalsLock>().mu; }

void xrayApplyExtrasLocked(const XrayTLSExtras& extras) {
  auto& g = xray::Globals::get();
  xray::Switches s = g.switches();
  s.rawClientHello = extras.clientHelloRaw;
  s.allowPQ = extras.allowPQ;
  // The extension's memory budget is not known on this platform: the XHTTP
  // window keeps the engine's default and the low-memory switch stays off.
  s.xhttpH2StreamWindow = 0;
  s.lowMemory = false;
  s.uplinkWatchPeriod = std::chrono::seconds(2);
  g.setSwitches(s);
}

void xrayAdoptGlobalsLocked(const std::shared_ptr<xray::Instance>& inst) {
  if (!inst) return;
  auto& g = xray::Globals::get();
  std::weak_ptr<xray::LogFeature> log = inst->log();
  g.setLogHandler([log](xray::LogSeverity s, std::string_view message) {
    if (auto l = log.lock()) l->write(s, message);
  });
  g.setSystemDialer(inst->dns(), inst->outbounds());
}

void setXrayLiveSource(XrayLiveSource src) {
  auto& s = liveSlot();
  std::lock_guard lk(s.mu);
  s.src = std::move(src);
}

void xrayRestoreLiveLocked() {
  XrayLiveSource src;
  {
    auto& s = liveSlot();
    std::lock_guard lk(s.mu);
    src = s.src;
  }
  std::optional<XrayLiveSettings> live = src ? src() : std::nullopt;
  if (live && live->instance && !live->instance->closed()) {
    xrayAdoptGlobalsLocked(live->instance);
    xrayApplyExtrasLocked(live->extras);
    return;
  }
  xrayApplyExtrasLocked({});
}

void xrayRestoreLive() {
  std::lock_guard lk(xrayGlobalsLock());
  xrayRestoreLiveLocked();
}

}  // namespace lumarin::config
