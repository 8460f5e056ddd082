#include "lumarin/core.h"

#include "lumarin/connectivity/connectivity.h"
#include "lumarin/split/split_tunnel.h"
#include "lumarin/tun2socks/tunnel.h"

namespace lumarin {

void registerCoreMethods() {
  // Methods answered by a subsystem outside InvokeMethod's own unit.
  tun2socks::registerTunnelMethods();
  connectivity::registerConnectivityMethods();
  split::registerSplitMethods();
  // Transport types beyond the basic ones: each in-core engine adds its
  // config::registerTransportPairType call here.
}

tun2socks::TunnelDeps coreTunnelDeps() {
  tun2socks::TunnelDeps deps;
  connectivity::addConnectivityTo(deps);
  split::addSplitTunnelTo(deps);
  return deps;
}

}  // namespace lumarin
