// Network changes, the redial ladder and UDP re-probes.
//
// The provider's default path is watched; a real change re-applies the tunnel
// settings at once and, unless our own settings apply caused it, starts a
// redial ladder: after the network settles (1.5 s) the core tunnel is rebuilt
// in-process and verified through the core's liveness probe, with up to four
// attempts (4, 8, 12 s apart). UDP support is re-measured after each change
// and after a ladder.
//
// One process-wide redial generation orders it all: every delayed step
// captures the generation it was started under and does nothing once a newer
// change or a stop has moved it on. Decisions run on the platform's main
// queue; blocking core calls (UDP checks, liveness probes) on global queues;
// every delay on the runtime clock, so a ManualClock drives the whole ladder.
//
//   auto nc = NetworkChange::make(provider);   // provider: a NetworkChangeHost
//   nc->listenForNetworkChanges();             // end of a successful start
//   ...
//   nc->stopListeningForNetworkChanges();      // stop path
//   nc->fkRedialCancel();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "lumarin/methods.h"
#include "lumarin/tun2socks/tunnel.h"
#include "platform/tunnel_platform.h"

namespace lumarin::host {

// What the network-change machinery needs from the provider. Called on the
// main queue unless noted.
class NetworkChangeHost {
 public:
  virtual ~NetworkChangeHost() = default;

  // Default path, observers, queues and the reasserting flag.
  virtual platform::TunnelPlatform& platform() = 0;
  // The serial queue of the packet read loop.
  virtual std::shared_ptr<platform::DispatchQueue> packetQueue() = 0;

  // The current core tunnel (null when none); compared by identity.
  virtual tun2socks::TunnelPtr tunnel() const = 0;
  // Whether the profile gave a transport configuration.
  virtual bool hasTransportConfig() const = 0;
  virtual bool isUdpSupported() const = 0;
  virtual void setUdpSupported(bool on) = 0;
  virtual bool fkRedialStopped() const = 0;
  virtual void setFkRedialStopped() = 0;
  // Seconds since 1970 of the last successful non-empty settings apply; 0
  // before the first.
  virtual double lastSettingsApplyTime() const = 0;

  // startRouting with the computed tunnel network settings, or with none to
  // clear them. The completion runs once, on a platform queue.
  virtual void applyTunnelSettings(std::function<void(Error)> completion) = 0;
  virtual void clearTunnelSettings(std::function<void(Error)> completion) = 0;
  // Disconnects the current tunnel and builds a fresh client and tunnel.
  virtual platerrors::PlatformErrorPtr startTun2Socks(bool isUdpSupported) = 0;
  // Arms a fresh packet read after a rebuild (called on packetQueue()). A
  // provider whose read loop survived the rebuild must not start a second
  // one: each rebuild would otherwise leave one more loop behind.
  virtual void processPackets() = 0;
  // The framework's cancel with the platform's error (any thread).
  virtual void cancelTunnelWithError(Error error) = 0;
  // The core's named methods (a background queue may call it).
  virtual InvokeMethodResult invokeMethod(const std::string& method, const std::string& input) = 0;
};

// The process-wide redial generation; every stop and every scheduled redial
// moves it on.
uint64_t redialGeneration();

class NetworkChange : public std::enable_shared_from_this<NetworkChange> {
 public:
  // The host is held weakly: steps that find it gone do nothing.
  static std::shared_ptr<NetworkChange> make(std::weak_ptr<NetworkChangeHost> host);
  explicit NetworkChange(std::weak_ptr<NetworkChangeHost> host) : host_(std::move(host)) {}
  ~NetworkChange();

  // Stops listening, begins a fresh path-log session (attaching the path log
  // to the host's platform on first use) and observes the default path.
  void listenForNetworkChanges();
  // Removes the observer; removing one that is gone is fine.
  void stopListeningForNetworkChanges();

  // The default-path observer (any thread): a real change goes to the main
  // queue, anything else becomes a path-log "ignored" line. A provider that
  // keeps its own observer calls this from it.
  void defaultPathChanged(const std::optional<platform::NetworkPath>& oldPath,
                          const std::optional<platform::NetworkPath>& newPath);

  // Main queue.
  void handleNetworkChange(const std::optional<platform::NetworkPath>& path);
  void reconnectTunnel();
  void scheduleTunnelRedial();
  void fkRedialAttempt(int attempt, uint64_t generation);
  void fkRedialRetryOrGiveUp(int attempt, uint64_t generation);
  void fkReprobeUdp(tun2socks::TunnelPtr tunnel, uint64_t generation, int retriesLeft);
  void fkReprobeUdpLater(tun2socks::TunnelPtr tunnel, uint64_t generation, double delaySeconds, int retriesLeft);

  // Any thread: marks the provider stopped and moves the generation on, so
  // that no pending step acts.
  void fkRedialCancel();

 private:
  enum class Verdict { verified, noInCoreTransport, notVerified };

  std::shared_ptr<NetworkChangeHost> host() const { return host_.lock(); }
  void verifyRebuild(int attempt, uint64_t generation);
  void finishAttempt(int attempt, uint64_t generation, Verdict v);

  std::weak_ptr<NetworkChangeHost> host_;
  std::mutex mu_;
  std::optional<uint64_t> observerToken_;  // mu_
};

}  // namespace lumarin::host
