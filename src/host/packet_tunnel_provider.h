// The packet-tunnel provider: what the platform runs when the user connects.
//
//   auto provider = PacketTunnelProvider::make(platform);
//   ProviderRunner runner(platform, *provider);
//   runner.start(optionsJSON);     // startTunnelWithOptions on the provider queue
//   ...
//   runner.stop(StopReason::userInitiated);
//
// Start: profile keys, a client through the core, the connectivity check,
// the tunnel network settings, the core tunnel and the packet pump; the
// completion runs once, after "OnClientAbandoned" on a failure, and stores
// (or clears) the last disconnect error. Stop: "NoteTunnelStop", the default
// path observer goes, redials are cancelled, the tunnel is disconnected and
// the read loop ends, then the framework's cancel without an error.
//
// Network changes: a successful start that was not stopped meanwhile begins
// listening through the provider's NetworkChange (settings re-apply, the
// redial ladder, UDP re-probes); the stop path stops listening and cancels
// pending redials before the tunnel goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/network_change.h"
#include "host/packet_pump.h"
#include "lumarin/client.h"
#include "lumarin/connectivity/connectivity.h"
#include "lumarin/core.h"
#include "lumarin/tun2socks/tunnel.h"
#include "platform/log_sinks.h"
#include "platform/tunnel_provider.h"

namespace lumarin::host {

// Process-wide values of the provider (one per process; reset with the
// runtime in tests).
struct ProviderProcessState {
  std::mutex mu;
  bool loggingSetUp = false;          // mu
  bool formattersWrapped = false;     // mu
  bool routingStartedLogged = false;  // mu
  double lastSettingsApplyTime = 0;   // mu; seconds since 1970, 0 until the first apply
};
ProviderProcessState& providerProcessState();
double lastSettingsApplyTime();

// The provider's own answers beyond the app's messages.
struct ProviderStatus {
  std::string state;  // "idle", "starting", "running", "reasserting", "stopping", "stopped"
  std::string tunnelAddress;
  bool udpSupported = false;
  uint64_t bytesUp = 0, bytesDown = 0;
  uint64_t tunWriteFailures = 0;
  uint64_t udpDropped = 0;  // datagrams the relayed UDP path dropped
};

class PacketTunnelProvider final : public platform::PacketTunnelProviderBase,
                                   public std::enable_shared_from_this<PacketTunnelProvider> {
 public:
  // The core calls, replaceable so that the provider's own sequences can be
  // tested without a server.
  struct Core {
    std::function<NewClientResult(platform::TunnelPlatform&, const std::string& id, const std::string& text)> newClient;
    std::function<connectivity::TCPAndUDPConnectivityResult(const ClientPtr&)> checkConnectivity;
    std::function<tun2socks::ConnectLumarinTunnelResult(tun2socks::TunWriterPtr, ClientPtr, bool udp)> connectTunnel;
    // The real core; every tunnel it builds gets deps as its collaborators.
    static Core real(tun2socks::TunnelDeps deps);
  };
  struct Options {
    bool setUpLogging = true;  // install the host's log sinks (once per process)
    // The core with this build's collaborators (lumarin/core.h).
    Core core = Core::real(coreTunnelDeps());
  };

  static std::shared_ptr<PacketTunnelProvider> make(platform::TunnelPlatform& platform, Options o);
  static std::shared_ptr<PacketTunnelProvider> make(platform::TunnelPlatform& platform) {
    return make(platform, Options{});
  }
  ~PacketTunnelProvider() override;

  // ---- platform callbacks ----
  void startTunnelWithOptions(std::optional<std::string> options, std::function<void(Error)> completion) override;
  void stopTunnelWithReason(platform::StopReason reason, std::function<void()> completion) override;
  void handleAppMessage(std::string message, platform::AppMessageReply completion) override;
  void cancelTunnelWithError(Error error) override;

  // ---- operations for the other host units ----
  // Applies settings (nothing: clears them); completion gets the platform's
  // error or nothing, on a platform queue.
  void startRouting(std::optional<platform::TunnelNetworkSettings> settings, std::function<void(Error)> completion);
  // (Re)creates the client and the core tunnel.
  platerrors::PlatformErrorPtr startTun2Socks(bool isUdpSupported);
  void processPackets();

  tun2socks::TunnelPtr tunnel() const;
  void setTunnel(tun2socks::TunnelPtr t);
  const std::string& tunnelId() const { return tunnelId_; }
  const std::string& transportConfig() const { return transportConfig_; }
  bool isUdpSupported() const { return isUdpSupported_.load(); }
  void setUdpSupported(bool on) { isUdpSupported_ = on; }
  bool fkRedialStopped() const { return fkRedialStopped_.load(); }
  std::shared_ptr<platform::DispatchQueue> packetQueue() const { return packetQueue_; }
  std::shared_ptr<platform::RotatingFileSink> fileLogger() const { return fileLogger_; }
  const std::string& logDirectory() const { return logDir_; }

  // The network-change machinery this provider owns.
  NetworkChange& networkChange() { return *networkChange_; }
  // Called when the provider is cancelled, before the path log ends and the
  // framework's cancel runs.
  void setCancelHook(std::function<void()> hook);

  // The app's "stopTunnel" request: the handler (the runner's user stop)
  // or, without one, the stop sequence at once.
  void setStopRequestHandler(std::function<void()> handler);
  void requestStop();

  ProviderStatus status() const;
  PacketPump& pump() { return *pump_; }
  PacketFlowWriter& writer() { return *writer_; }

 private:
  PacketTunnelProvider(platform::TunnelPlatform& platform, Options o);
  class NetworkHost;
  void setUpLogging();

  Options opts_;
  std::shared_ptr<platform::DispatchQueue> packetQueue_;
  std::shared_ptr<platform::RotatingFileSink> fileLogger_;
  std::string logDir_;
  std::shared_ptr<PacketFlowWriter> writer_;
  std::shared_ptr<PacketPump> pump_;
  // The provider as the network-change machinery sees it; handed out through
  // an aliasing pointer, so holding it weakly holds the provider weakly.
  std::unique_ptr<NetworkHost> networkHost_;
  std::shared_ptr<NetworkChange> networkChange_;

  mutable std::mutex mu_;
  tun2socks::TunnelPtr tunnel_;        // mu_
  std::function<void()> cancelHook_;   // mu_
  std::function<void()> stopRequest_;  // mu_
  std::string state_ = "idle";         // mu_
  std::string tunnelAddress_;          // mu_

  std::string tunnelId_, transportConfig_;
  std::atomic<bool> isUdpSupported_{false};
  std::atomic<bool> fkRedialStopped_{false};
};

}  // namespace lumarin::host
