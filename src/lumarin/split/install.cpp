#include "lumarin/methods.h"
#include "lumarin/split/split_tunnel.h"

namespace lumarin::split {

void addSplitTunnelTo(tun2socks::TunnelDeps& deps) {
  deps.splitSessions = newAppleSplitSession;
  deps.classifyDirectPacket = classifyDirectPacket;
}

void registerSplitMethods() {
  registerMethod("SetSplitTunnelBypass", [](const std::string& input) {
    SetSplitTunnelBypass(input);
    return InvokeMethodResult{};
  });
}

}  // namespace lumarin::split
