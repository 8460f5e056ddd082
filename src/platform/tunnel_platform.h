// The services the host's provider gets from the platform, in place of the
// original operating system's tunnel framework, network framework,
// dispatch, user settings and system calls. Two implementations: the Linux
// one (platform/linux/linux_platform.h) and the in-memory fake for tests
// (platform/fake/fake_platform.h).
//
// Threads: every method may be called from any thread. Completions and
// observer callbacks run on platform queues, never on the core's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/dispatch_queue.h"
#include "platform/log_sinks.h"
#include "platform/network_path.h"
#include "platform/network_settings.h"
#include "platform/packet_flow.h"
#include "platform/platform_paths.h"
#include "platform/settings_store.h"

namespace lumarin::platform {

// The tunnel profile the provider was started from.
struct TunnelProviderProtocol {
  // The provider configuration: a JSON object ("id", "transport", ...).
  std::string providerConfiguration = "{}";
  bool includeAllNetworks = false;
  bool excludeLocalNetworks = false;
};

struct InterfaceAddress {
  std::string name;
  IPFamily family = IPFamily::v4;
  std::string address;  // textual form
};

// Receives the previous default path (nothing before the first) and the new one.
using DefaultPathObserver =
    std::function<void(const std::optional<NetworkPath>& oldPath, const std::optional<NetworkPath>& newPath)>;

using AppMessageReply = std::function<void(std::optional<std::string> reply)>;
using AppMessageHandler = std::function<void(std::string message, AppMessageReply reply)>;

class TunnelPlatform {
 public:
  virtual ~TunnelPlatform() = default;

  // ---- tunnel framework ----
  virtual std::optional<TunnelProviderProtocol> protocolConfiguration() const = 0;
  // Applies settings, or removes every applied setting for nothing. The
  // settings are checked first (planTunnelSettings); bad ones change
  // nothing. The completion runs exactly once on a platform queue, with no
  // error on success.
  virtual void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                        std::function<void(Error)> completion) = 0;
  virtual PacketFlow& packetFlow() = 0;
  // The system's default path (the tunnel's own interface never counts);
  // nothing until it is known.
  virtual std::optional<NetworkPath> defaultPath() const = 0;
  // Observers run on a platform queue after every change of the default
  // path. The token removes the observer; removing an unknown token is an
  // error (which callers may swallow).
  virtual uint64_t addDefaultPathObserver(DefaultPathObserver observer) = 0;
  virtual Error removeDefaultPathObserver(uint64_t token) = 0;
  virtual bool reasserting() const = 0;
  virtual void setReasserting(bool on) = 0;
  // The framework's cancel: the tunnel is over; the runner tears it down.
  virtual void cancelTunnel(Error error) = 0;

  // ---- lifecycle plumbing for ProviderRunner ----
  // The queue on which the provider's start, stop and messages are called.
  virtual std::shared_ptr<DispatchQueue> providerQueue() = 0;
  virtual void setCancelHandler(std::function<void(Error)> handler) = 0;
  virtual void setAppMessageHandler(AppMessageHandler handler) = 0;
  // Removes everything the tunnel applied (routes, rules, addresses, DNS)
  // and closes the packet flow. Idempotent.
  virtual void teardown() = 0;

  // ---- network framework ----
  virtual std::unique_ptr<PathMonitor> makePathMonitor() = 0;

  // ---- dispatch ----
  virtual std::shared_ptr<DispatchQueue> mainQueue() = 0;
  virtual std::shared_ptr<DispatchQueue> globalQueue(QoS qos) = 0;
  virtual std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label) = 0;

  // ---- settings and files ----
  virtual SettingsStore& standardSettings() = 0;
  // Null when the app group's settings cannot be opened.
  virtual SettingsStore* appGroupSettings() = 0;
  virtual std::optional<std::string> appGroupContainer() const = 0;
  virtual const PlatformPaths& paths() const = 0;

  // ---- logging ----
  // The stand-in for the system's unified log (stderr or the journal here).
  virtual std::shared_ptr<FormattingSink> systemLogSink() = 0;

  // ---- system facts ----
  // Every interface address, in the order the system lists them.
  virtual Result<std::vector<InterfaceAddress>> interfaceAddresses() = 0;
  virtual Result<WallTime> bootTime() = 0;
};

}  // namespace lumarin::platform
