#include "platform/tunnel_provider.h"

namespace lumarin::platform {

void PacketTunnelProviderBase::handleAppMessage(std::string, AppMessageReply completion) {
  if (completion) completion(std::nullopt);
}

void PacketTunnelProviderBase::cancelTunnelWithError(Error error) { platform_.cancelTunnel(std::move(error)); }

}  // namespace lumarin::platform
