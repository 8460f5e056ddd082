// Start-up registration: the tunnel engine's deferred-verdict and UDP-check
// hooks, and the named methods of this subsystem.
#include "base/log.h"
#include "lumarin/connectivity/connectivity.h"
#include "lumarin/methods.h"
#include "lumarin/tun2socks/tunnel_hooks.h"

namespace lumarin::connectivity {

void installConnectivity() {
  tun2socks::setDeferredUDPVerdictAttacher([](const PacketListenerPtr& listener, std::function<void(Error)> apply) {
    return AttachDeferredUDPVerdict(listener, std::move(apply));
  });
  tun2socks::setDeferredUDPVerdictReset([] { deferredUDPReset(); });
  tun2socks::setUDPConnectivityCheck(CheckUDPConnectivityWithDNS);
  registerMethod("DeferredUDPVerdict", [](const std::string&) {
    return InvokeMethodResult{DeferredUDPVerdictState(), nullptr};
  });
  registerMethod("SetDevicePathDenied", [](const std::string& input) {
    SetDevicePathDenied(input);
    return InvokeMethodResult{};
  });
}

}  // namespace lumarin::connectivity
