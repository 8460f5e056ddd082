// XrayTransport: the live `xray` transport. It carries the session's TCP
// flows and UDP sockets through one running instance of the xray engine
// and keeps itself rebuildable in place for the liveness supervisor.
//
//   dialStream         a flow dispatched by the engine (its router picks the
//                      outbound), as an XrayStreamConn
//   dialStreamNoSpread the same for liveness probes
//   directDial         the same forced to the outbound tagged "direct" (the
//                      traffic policy's direct path); none without one
//   listenPacket       an XrayPacketConn over the engine's UDP dispatcher
//   rebuild            a new instance from fresh or last-known-good bytes,
//                      swapped in only while the connection epoch it was
//                      asked for is current; kept when it answers a liveness
//                      probe, otherwise parked for a later look
//
// Outbound errors of flows are logged at most once per 30 s. Connections
// opened on an older instance keep it until they close; new dials use the
// current one. The swapped fields are guarded by one read-write lock held
// only for short sections.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/net.h"
#include "lumarin/config/supervise/live_transport.h"
#include "lumarin/config/supervise/traffic_policy.h"
#include "lumarin/config/xray/xray_build.h"
#include "lumarin/config/xray/xray_flow.h"

namespace lumarin::config {

inline constexpr Duration kXrayOutboundErrorEvery = std::chrono::seconds(30);
inline constexpr size_t kXrayFlowBuffer = 512 * 1024;

class XrayTransport final : public LiveTransport, public std::enable_shared_from_this<XrayTransport> {
 public:
  struct Init {
    std::string json;  // the normalized document that built the instance
    XrayTLSExtras extras;
    TrafficPolicy policy;
    XrayBuildDeps deps;
  };
  static std::shared_ptr<XrayTransport> create(Init init);
  ~XrayTransport() override;

  // Takes the instance of a build (the transport's current instance).
  void adopt(const XrayBuild& b);

  // ---- LiveTransport
  std::string coreKind() const override { return "xray"; }
  Task<Result<StreamConnPtr>> dialStream(Context ctx, std::string address) override;
  Task<Result<StreamConnPtr>> dialStreamNoSpread(Context ctx, std::string address) override;
  bool livenessVeto() override;
  std::string avoided() override { return {}; }
  bool maybeSwitchRoute(int) override { return false; }
  Task<bool> rebuild(std::string freshConfig, uint64_t epoch) override;

  // The dial forced to the outbound tagged "direct", or null when the
  // transport has no running instance or no such outbound.
  StreamDialFn directDialFn() const;
  // A dial forced to one outbound (the prober's and the direct path's).
  Task<Result<StreamConnPtr>> dialForced(Context ctx, std::string address, std::string tag);
  Task<Result<PacketConnPtr>> listenPacket(Context ctx);
  // A packet connection whose datagrams all take outbound tag.
  Task<Result<PacketConnPtr>> listenAs(Context ctx, std::string tag);

  // The pair over this transport: both halves tunneled, with firstHop.
  TransportPairPtr pair(const std::string& firstHop);

  // Why the running configuration never carries UDP ("" when it may).
  std::string udpNeverCarried() const;

  // Build facts and state, for the sub-parser and tests.
  XrayCorePtr core() const;
  std::string currentConfig() const;
  XrayTLSExtras currentExtras() const;
  bool hasDirect() const;
  bool isMuxed() const;
  bool isShared() const;
  bool hasParked() const;
  std::string firstHop() const;
  TrafficPolicy policy() const { return policy_; }
  void clearBittorrentDirect() { policy_.bittorrentDirect = false; }
  // The running instance and whether one runs.
  std::pair<std::shared_ptr<xray::Instance>, bool> snap() const;
  const XrayFlowHostPtr& flows() const { return host_; }

  // Ends the connections' background work.
  Task<void> shutdown();

  void noteOutboundError(const Error& e);

 private:
  explicit XrayTransport(Init init);
  static Task<Result<StreamConnPtr>> dialAs(std::shared_ptr<XrayTransport> t, Context ctx, std::string address,
                                            std::string forcedTag, bool noSpread);
  static Task<Result<PacketConnPtr>> listenOf(std::shared_ptr<XrayTransport> t, Context ctx, std::string tag);
  static Task<bool> rebuildOf(std::shared_ptr<XrayTransport> t, std::string fresh, uint64_t epoch);
  Task<bool> probe();
  void reassertGlobals(const XrayCorePtr& core);

  struct Parked {
    std::string json;
    XrayTLSExtras extras;
    XrayCorePtr core;
  };

  XrayBuildDeps deps_;
  TrafficPolicy policy_;
  XrayFlowHostPtr host_;

  mutable std::shared_mutex mu_;
  std::string json_;
  XrayTLSExtras extras_;
  XrayCorePtr core_;
  Context instCtx_;
  std::shared_ptr<xray::Dispatcher> dispatcher_;
  bool hasDirect_ = false, muxed_ = false, shared_ = false;
  std::map<std::string, XrayShape> shapes_;
  std::string firstHop_;
  std::string udpNever_;
  std::optional<Parked> parked_;

  std::atomic<int64_t> lastErrLog_{0};  // Unix seconds
};
using XrayTransportPtr = std::shared_ptr<XrayTransport>;

}  // namespace lumarin::config
