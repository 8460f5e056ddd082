#include "lumarin/core.h"

#include "base/async.h"
#include "lumarin/config/awg/awg_transport_install.h"
#include "lumarin/config/singbox/sb_install.h"
#include "lumarin/config/supervise/live_transport.h"
#include "lumarin/config/xray/xray_transport_install.h"
#include "lumarin/connectivity/connectivity.h"
#include "lumarin/methods.h"
#include "lumarin/split/split_tunnel.h"
#include "lumarin/tun2socks/tunnel.h"

namespace lumarin {

namespace {

Task<Result<int>> probeOnce() { co_return co_await config::ProbeLiveTunnel(); }

// "1" alive, "0" dead, "-1" when no in-core transport is live. The probe
// runs on the loop; a caller on the loop itself gets the refusal as an error.
InvokeMethodResult tunnelLivenessProbe(const std::string&) {
  Result<int> r = runSync(probeOnce());
  if (!r) return {"", platerrors::ToPlatformError(r.error())};
  return {std::to_string(*r), nullptr};
}

}  // namespace

void registerCoreMethods() {
  // Methods answered by a subsystem outside InvokeMethod's own unit.
  tun2socks::registerTunnelMethods();
  connectivity::registerConnectivityMethods();
  split::registerSplitMethods();
  registerMethod("TunnelLivenessProbe", tunnelLivenessProbe);
  // Transport types beyond the basic ones: each in-core engine adds its
  // config::registerTransportPairType call here, after the configuration
  // readers it builds on. The `awg` transport (the device with its own
  // stack) installs its configuration reader first.
  config::installAWGTransport();
  // The `singbox`, `vless` and `hysteria2` types (the singbox engine).
  config::installSingboxTransport();
  // The `xray` transport (an instance of the xray engine).
  config::installXrayTransport();
}

tun2socks::TunnelDeps coreTunnelDeps() {
  tun2socks::TunnelDeps deps;
  connectivity::addConnectivityTo(deps);
  split::addSplitTunnelTo(deps);
  return deps;
}

}  // namespace lumarin
