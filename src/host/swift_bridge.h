// The static operations the provider calls: client creation through the
// core (with the data directory, the engine log directory and the reconnect
// policy handed over first), the tunnel network settings, the split-tunnel
// session state, and the host's error objects and last disconnect error.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "host/tunnel_settings.h"
#include "lumarin/client.h"
#include "platform/tunnel_platform.h"

namespace lumarin::host {

class SwiftBridge {
 public:
  // Builds a client from the profile's identifier and transport text.
  static NewClientResult newClient(platform::TunnelPlatform& platform, const std::string& id,
                                   const std::string& transportConfig);

  static platform::TunnelNetworkSettings getTunnelNetworkSettings(platform::TunnelPlatform& platform) {
    return host::getTunnelNetworkSettings(platform);
  }

  // Stores the split-tunnel object (JSON object text) in the app group's
  // settings; whether the stored signature changed.
  static bool fkPersistSplitTunnel(platform::TunnelPlatform& platform, const std::string& objectJSON);
  static void stBeginSession(bool includeAllNetworks);
  static void stSessionConfigArrived();

  // The platform error objects of the host's error cases.
  static Error newInternalLumarinError(const std::string& message);
  static Error newInvalidConfigLumarinError(const std::string& message);
  // Nothing for nothing; otherwise the platform error case carrying pe.
  static Error newLumarinErrorFrom(const platerrors::PlatformErrorPtr& pe);
  // Nothing for nothing; otherwise the conversion of any error.
  static Error newLumarinErrorFrom(const Error& err);

  // Stores (or, for nothing, clears) the last disconnect error.
  static void saveLastError(platform::TunnelPlatform& platform, const Error& err);
};

}  // namespace lumarin::host
