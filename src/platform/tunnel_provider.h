// The provider base class the host derives from, in the shape of the
// original framework's packet-tunnel provider: the platform calls start,
// stop and app messages on it; it offers the tunnel services (settings,
// packet flow, default path, reasserting, cancel) to the subclass.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/tunnel_platform.h"

namespace lumarin::platform {

// Why the platform stops a tunnel; the numbers are the original platform's,
// which the host logs ("ne:%ld").
enum class StopReason : long {
  none = 0,
  userInitiated = 1,
  providerFailed = 2,
  noNetworkAvailable = 3,
  unrecoverableNetworkChange = 4,
  providerDisabled = 5,
  authenticationCanceled = 6,
  configurationFailed = 7,
  idleTimeout = 8,
  configurationDisabled = 9,
  configurationRemoved = 10,
  superceded = 11,
  userLogout = 12,
  userSwitch = 13,
  connectionFailed = 14,
  sleep = 15,
  appUpdate = 16,
};

class PacketTunnelProviderBase {
 public:
  explicit PacketTunnelProviderBase(TunnelPlatform& platform) : platform_(platform) {}
  virtual ~PacketTunnelProviderBase() = default;
  PacketTunnelProviderBase(const PacketTunnelProviderBase&) = delete;
  PacketTunnelProviderBase& operator=(const PacketTunnelProviderBase&) = delete;

  // Called on the provider queue. options: the start options as a JSON
  // object text, or nothing. The completion must run exactly once.
  virtual void startTunnelWithOptions(std::optional<std::string> options, std::function<void(Error)> completion) = 0;
  virtual void stopTunnelWithReason(StopReason reason, std::function<void()> completion) = 0;
  // One message in, at most one reply out; the default replies nothing.
  virtual void handleAppMessage(std::string message, AppMessageReply completion);
  // The framework's cancel: ends the tunnel with error (or none). A subclass
  // that overrides it calls this one at the end.
  virtual void cancelTunnelWithError(Error error);

  TunnelPlatform& platform() const { return platform_; }
  std::optional<TunnelProviderProtocol> protocolConfiguration() const { return platform_.protocolConfiguration(); }
  void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> s, std::function<void(Error)> completion) {
    platform_.setTunnelNetworkSettings(std::move(s), std::move(completion));
  }
  PacketFlow& packetFlow() const { return platform_.packetFlow(); }
  std::optional<NetworkPath> defaultPath() const { return platform_.defaultPath(); }
  bool reasserting() const { return platform_.reasserting(); }
  void setReasserting(bool on) { platform_.setReasserting(on); }

 private:
  TunnelPlatform& platform_;
};

}  // namespace lumarin::platform
