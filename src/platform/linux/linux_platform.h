// The platform on Linux: a real TUN device as the packet flow, settings
// programmed through route netlink and resolv.conf, the default path from
// route netlink events, settings stores and the app-group container under
// the state root, provider messages over the control socket, and the
// process's direct sockets marked so they bypass the tunnel.
//
//   LinuxPlatform::Options o;
//   o.stateRoot = "/var/lib/lumarin";
//   auto platform = LinuxPlatform::create(o);
//   if (!platform) { print platform.error(); exit }
//
// Everything that belongs to a network namespace (the device, the netlink
// sockets, the platform's threads) is made in the namespace of the thread
// that calls create().
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/tunnel_routing.h"
#include "platform/tunnel_platform.h"

namespace lumarin::platform::linuxos {

class TunDevice;
class PathSource;
class ResolvConf;
class ControlServer;
class RtnlSocket;

class LinuxPlatform final : public TunnelPlatform {
 public:
  struct Options {
    std::optional<std::string> stateRoot;  // default /var/lib/lumarin
    std::string deviceName;                // empty: the kernel picks one
    int mtu = 1500;                        // until settings set another
    RoutingOptions routing;
    // Where the tunnel's DNS servers go: resolv.conf at this path, or
    // nowhere when empty.
    std::string resolvConf = "/etc/resolv.conf";
    // Provider messages: a control socket owned by this user (and root).
    bool controlSocket = true;
    uid_t controlOwner = 0;
    std::optional<TunnelProviderProtocol> protocol;
    // Skips the CAP_NET_ADMIN check (for a caller that made its own).
    bool skipPrivilegeCheck = false;
  };

  static Result<std::unique_ptr<LinuxPlatform>> create(Options o);
  ~LinuxPlatform() override;

  const std::string& deviceName() const;
  int deviceIndex() const;
  const TunnelRouting::Applied& appliedRouting() const;

  // ---- TunnelPlatform ----
  std::optional<TunnelProviderProtocol> protocolConfiguration() const override { return opts_.protocol; }
  void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                std::function<void(Error)> completion) override;
  PacketFlow& packetFlow() override;
  std::optional<NetworkPath> defaultPath() const override;
  uint64_t addDefaultPathObserver(DefaultPathObserver observer) override;
  Error removeDefaultPathObserver(uint64_t token) override;
  bool reasserting() const override;
  void setReasserting(bool on) override;
  void cancelTunnel(Error error) override;
  std::shared_ptr<DispatchQueue> providerQueue() override { return providerQueue_; }
  void setCancelHandler(std::function<void(Error)> handler) override;
  void setAppMessageHandler(AppMessageHandler handler) override;
  void teardown() override;
  std::unique_ptr<PathMonitor> makePathMonitor() override;
  std::shared_ptr<DispatchQueue> mainQueue() override { return mainQueue_; }
  std::shared_ptr<DispatchQueue> globalQueue(QoS qos) override;
  std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label) override;
  SettingsStore& standardSettings() override { return *standard_; }
  SettingsStore* appGroupSettings() override { return group_.get(); }
  std::optional<std::string> appGroupContainer() const override { return paths_.appGroupContainer; }
  const PlatformPaths& paths() const override { return paths_; }
  std::shared_ptr<FormattingSink> systemLogSink() override { return console_; }
  Result<std::vector<InterfaceAddress>> interfaceAddresses() override;
  Result<WallTime> bootTime() override;

 private:
  LinuxPlatform() = default;
  Error applySettings(const std::optional<TunnelNetworkSettings>& s);

  Options opts_;
  PlatformPaths paths_;
  std::shared_ptr<DispatchQueue> mainQueue_, providerQueue_, settingsQueue_, eventQueue_, flowQueue_;
  std::map<QoS, std::shared_ptr<DispatchQueue>> globals_;
  std::unique_ptr<SettingsStore> standard_, group_;
  std::shared_ptr<FormattingSink> console_;
  std::unique_ptr<RtnlSocket> rtnl_;
  std::unique_ptr<TunDevice> tun_;
  std::unique_ptr<TunnelRouting> routing_;
  std::unique_ptr<ResolvConf> resolv_;
  std::shared_ptr<PathSource> pathSource_;
  std::unique_ptr<ControlServer> control_;
  uint64_t pathSubscription_ = 0;

  mutable std::mutex mu_;
  std::map<uint64_t, DefaultPathObserver> observers_;
  uint64_t nextToken_ = 1;
  bool reasserting_ = false;
  bool tornDown_ = false;
  std::function<void(Error)> cancelHandler_;
  AppMessageHandler messageHandler_;
};

}  // namespace lumarin::platform::linuxos
