#include "lumarin/methods.h"
#include "lumarin/split/split_tunnel.h"

namespace lumarin::split {

void installSplitTunnel() {
  tun2socks::setSplitSessionFactory(newAppleSplitSession);
  tun2socks::setDirectPacketClassifier(classifyDirectPacket);
  registerMethod("SetSplitTunnelBypass", [](const std::string& input) {
    SetSplitTunnelBypass(input);
    return InvokeMethodResult{};
  });
}

}  // namespace lumarin::split
