// What this subsystem gives a tunnel and the named methods it answers.
#include "base/log.h"
#include "lumarin/connectivity/connectivity.h"
#include "lumarin/methods.h"

namespace lumarin::connectivity {

void addConnectivityTo(tun2socks::TunnelDeps& deps) {
  deps.attachDeferredUDPVerdict = [](const PacketListenerPtr& listener, std::function<void(Error)> apply) {
    return AttachDeferredUDPVerdict(listener, std::move(apply));
  };
  deps.resetDeferredUDPVerdict = [] { deferredUDPReset(); };
  deps.udpCheck = CheckUDPConnectivityWithDNS;
  // Every UDP check of the host asks the one configured resolver.
  deps.udpCheckResolver = [] { return dnsProbeResolver(); };
}

void registerConnectivityMethods() {
  registerMethod("DeferredUDPVerdict", [](const std::string&) {
    return InvokeMethodResult{DeferredUDPVerdictState(), nullptr};
  });
  registerMethod("SetDevicePathDenied", [](const std::string& input) {
    SetDevicePathDenied(input);
    return InvokeMethodResult{};
  });
}

}  // namespace lumarin::connectivity
