// AWGTransport: the live `awg` transport. It carries the session's stream
// and packet connections through one AmneziaWG device and its own stack,
// and keeps itself rebuildable in place for the liveness supervisor.
//
//   dial            name resolution inside the tunnel (a 300 s cache, the
//                   tunnel's DNS servers, then DNS over HTTPS through the
//                   tunnel itself), a TCP connection of the stack, counted
//                   as a flow (buffers capped beyond 16 flows)
//   listenPacket    a UDP socket of the stack (AWGPacketConn)
//   directDial      a system TCP connection (the traffic policy's direct
//                   path; the process's own sockets never enter the tunnel)
//   rebuild         a new device from fresh or last-known-good settings,
//                   swapped in only while the connection epoch it was asked
//                   for is current; it counts as done once the peer shook
//                   hands within the settle time, otherwise the fresh
//                   settings are parked for a later look
//
// Connections opened on an older device keep it until they close; new
// dials use the current one. The fields a rebuild swaps are guarded by one
// read-write lock, held only for short sections.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/net.h"
#include "configyaml/config_node.h"
#include "lumarin/config/awg/awg_config.h"
#include "lumarin/config/awg/awg_device.h"
#include "lumarin/config/awg/awg_flows.h"
#include "lumarin/config/supervise/live_transport.h"
#include "lumarin/config/supervise/route_decision.h"

namespace lumarin::config {

inline constexpr Duration kAWGDialTimeout = std::chrono::seconds(15);
inline constexpr Duration kAWGNameTTL = std::chrono::seconds(300);
inline constexpr Duration kAWGUplinkRecent = std::chrono::seconds(10);
inline constexpr Duration kAWGDialErrorEvery = std::chrono::seconds(30);
inline constexpr Duration kAWGVetoFreshness = std::chrono::seconds(150);
inline constexpr Duration kAWGDirectDialTimeout = std::chrono::seconds(10);
inline constexpr Duration kAWGFirstHandshakeWait = std::chrono::seconds(3);
inline constexpr Duration kAWGHandshakePoll = std::chrono::milliseconds(150);
inline constexpr Duration kAWGKickWriteDeadline = std::chrono::seconds(2);

struct AWGTransportDeps {
  AWGBuildDeps build;
  // The address of a destination name by DNS over HTTPS through dial (the
  // device's own stack), empty when none answers. Null: the pre-tunnel
  // resolvers, asked through dial.
  std::function<Task<std::string>(Context, std::string name, StreamDialFn dial)> tunnelDoH;
};

// The first answer of the family the tunnel can use: IPv4 when it has an
// IPv4 address or no IPv6 one, else IPv6 when it has an IPv6 address; any
// first answer when it has no address at all; nothing otherwise.
std::optional<std::string> awgPickFamily(const std::vector<std::string>& answers,
                                         const std::vector<boost::asio::ip::address>& locals);

// The process-wide name cache of in-tunnel resolutions.
void awgNameCachePut(const std::string& host, const std::string& ip);
std::optional<std::string> awgNameCacheGet(const std::string& host);
void awgNameCacheDrop(const std::string& host);

class AWGTransport final : public LiveTransport, public std::enable_shared_from_this<AWGTransport> {
 public:
  struct Init {
    AWGCloserPtr closer;
    AWGConfig cfg;
    configyaml::ConfigNode rebuildCfg;  // the transport's node (last known good)
    std::string resolvedEndpoint, resolvedFromHost;
    AWGUplinkNotePtr uplink;
  };
  static std::shared_ptr<AWGTransport> create(Init init, AWGTransportDeps deps);
  ~AWGTransport() override;

  // ---- LiveTransport
  std::string coreKind() const override { return "awg"; }
  Task<Result<StreamConnPtr>> dialStream(Context ctx, std::string address) override;
  Task<Result<StreamConnPtr>> dialStreamNoSpread(Context ctx, std::string address) override;
  bool livenessVeto() override;
  std::string avoided() override { return {}; }
  bool maybeSwitchRoute(int) override { return false; }
  Task<bool> rebuild(std::string freshConfig, uint64_t epoch) override;
  std::string redialSeedConfig() override;
  bool retirableBeforeSwap() override;

  // The current device's closer (the retained instance while this
  // transport carries the session).
  CoreInstancePtr liveInstance() const;
  // The pair over this transport: both sides tunneled, with firstHop.
  TransportPairPtr pair(const std::string& firstHop);
  // The direct dial of the traffic policy (never null).
  StreamDialFn directDialFn() const;
  Task<Result<PacketConnPtr>> listenPacket(Context ctx);

  // One datagram from the tunnel's address towards an address the peer
  // routes: the device starts a handshake for it. True when it was sent.
  Task<bool> kickHandshake();
  // Waits until the current device reports a handshake, at most limit.
  Task<bool> waitHandshake(Duration limit, Duration poll = kAWGHandshakePoll);

  // For tests and the build: the current device, settings and flow host.
  AWGDevicePtr device() const;
  AWGConfig config() const;
  const AWGFlowHostPtr& flows() const { return host_; }
  bool hasParked() const;
  bool lastDialResolveFail() const { return lastDialResolveFail_.load(); }

  // The route selection block and the route decision of the current device.
  void logRouteSelection(const AWGBuild& b);

  // Stops the connections' background work (drains end by closing).
  Task<void> shutdown();

 private:
  AWGTransport(Init init, AWGTransportDeps deps);
  static Task<Result<StreamConnPtr>> dialOf(std::shared_ptr<AWGTransport> t, Context ctx, std::string address,
                                            bool noSpread);
  static Task<bool> rebuildOf(std::shared_ptr<AWGTransport> t, std::string fresh, uint64_t epoch);
  Task<Result<std::string>> resolveTarget(Context ctx, std::string host, std::shared_ptr<awg::netstack::Netstack> stack,
                                          std::vector<boost::asio::ip::address> locals);
  void noteDialError(const Error& e);
  void log(const std::string& line) const;
  Clock& clock() const;

  AWGTransportDeps deps_;
  AWGFlowHostPtr host_;

  mutable std::shared_mutex mu_;
  AWGCloserPtr closer_;
  AWGConfig cfg_;
  configyaml::ConfigNode rebuildCfg_;
  std::optional<configyaml::ConfigNode> pendingCfg_;
  std::string resolvedEndpoint_, resolvedFromHost_;
  AWGUplinkNotePtr uplink_;

  std::atomic<int64_t> lastErrLog_{0};  // Unix seconds
  std::atomic<bool> lastDialResolveFail_{false};
};
using AWGTransportPtr = std::shared_ptr<AWGTransport>;

// The route decision record of a build.
RouteDecision awgRouteDecision(const AWGBuild& b);

// A system TCP connection for the traffic policy's direct path: 10 s to
// connect, keep-alive on, wrapped without transport or send view.
Task<Result<StreamConnPtr>> awgDirectDial(Context ctx, std::string address);

}  // namespace lumarin::config
