// SbTransport: the live `singbox` transport. It carries the session's
// streams and datagrams through one engine instance and keeps itself
// rebuildable in place for the liveness supervisor.
//
//   dialStream      through the selected outbound; when that is a URL-test
//                   group, a failed dial falls back to the group's live
//                   members (fastest first), and a selected route that
//                   fails three dials in a row while a member carries them
//                   is avoided for 45 s
//   background      liveness dials (no spreading) use the group's current
//                   leaf, then the members tested within 180 s, staggered
//                   over the dial's deadline
//   listenPacket    a lazily opened UDP session (SbPacketConn)
//   rebuild         a new instance from fresh or last-known-good options,
//                   installed only while the connection epoch it was asked
//                   for is current, and verified by a liveness probe; a
//                   fresh one that does not answer is parked for a later
//                   re-dial to adopt
//
// Connections keep the instance they were opened on; new dials use the
// current one. The fields a rebuild swaps are guarded by one read-write
// lock held for short sections; the failure streak has a lock of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/task_group.h"
#include "engines/singbox/groups.h"
#include "lumarin/config/singbox/sb_core.h"
#include "lumarin/config/supervise/live_transport.h"

namespace lumarin::config {

inline constexpr Duration kSbAvoidAfterFailures = std::chrono::seconds(45);
inline constexpr int kSbFailuresToAvoid = 3;
inline constexpr Duration kSbSwitchAvoid = std::chrono::seconds(300);
inline constexpr Duration kSbRecentlyTested = std::chrono::seconds(180);
inline constexpr Duration kSbStaggerMin = std::chrono::seconds(2);
inline constexpr Duration kSbFirstSelectionWait = std::chrono::seconds(15);
inline constexpr Duration kSbSwitchProbeTimeout = std::chrono::seconds(5);

// Context flags of a dial: no spreading over members, and a background
// (liveness) dial.
inline const ContextKey<bool> kSbNoSpread{"singbox no spread"};
inline const ContextKey<bool> kSbBackgroundDial{"singbox background dial"};
// The flow is known to need its request header sent at open (the client
// stays silent until the server speaks).
inline const ContextKey<bool> kSbEarlyHeader{"singbox early header"};
Context sbAsBackgroundDial(const Context& ctx);

// The spread picker (per-connection spreading over live members); absent:
// no spreading. Given the live members in stable order, returns one or null.
using SbSpreadPick = std::function<singbox::OutboundPtr(const Context&, const HostPort& target,
                                                        const std::vector<singbox::OutboundPtr>& alive)>;

struct SbTransportDeps {
  singbox::InstanceDeps engine;
  // Route-log lines; null: the route log.
  std::function<void(const std::string&)> log;
  // The state log file the engine writes to; null or empty: no engine log.
  std::function<std::string()> coreLogPath;
  Duration firstSelectionWait = kSbFirstSelectionWait;
  SbSpreadPick spreadTCP, spreadUDP;
  // The route-switch probe's target; empty host: the connectivity check
  // endpoint.
  HostPort switchProbe;
};

class SbTransport final : public LiveTransport, public std::enable_shared_from_this<SbTransport> {
 public:
  static std::shared_ptr<SbTransport> create(SbState state, std::string rebuildJSON, SbTransportDeps deps);
  ~SbTransport() override;

  // ---- LiveTransport
  std::string coreKind() const override { return "singbox"; }
  Task<Result<StreamConnPtr>> dialStream(Context ctx, std::string address) override;
  Task<Result<StreamConnPtr>> dialStreamNoSpread(Context ctx, std::string address) override;
  bool livenessVeto() override { return false; }
  std::string avoided() override;
  bool maybeSwitchRoute(int rttMs) override;
  Task<bool> rebuild(std::string freshConfig, uint64_t epoch) override;
  std::string redialSeedConfig() override;

  // Records the route decision of the current instance.
  void reportRoute() const;

  // The route switch with its probe; true when new connections moved.
  Task<bool> maybeSwitchRouteAsync(int rttMs);

  TransportPairPtr pair(const std::string& firstHop);
  Task<Result<PacketConnPtr>> listenPacket(Context ctx);
  // The direct outbound's dial for the traffic policy; null without one.
  StreamDialFn directDialFn() const;
  // Why no member of the selected URL-test group carries UDP; empty
  // otherwise.
  std::string udpNeverCarried() const;

  SbState state() const;
  CoreInstancePtr liveInstance() const;
  bool hasParked() const;
  int failureStreak() const;
  TaskGroup& tasks() { return tasks_; }
  Clock& clock() const;
  void log(const std::string& line) const;
  const SbTransportDeps& deps() const { return deps_; }

  // The failure streak of the selected route: a group dial through `tag`
  // failed while a live member carried it; the third in a row starts a 45 s
  // avoidance of it (never extending one that runs). A successful group
  // dial clears the streak.
  void countFailure(const std::string& tag);
  void clearStreak();

  // Live members of the selected group: with a history entry, by ascending
  // delay (stable).
  std::vector<singbox::OutboundPtr> aliveMembersSorted() const;

  // A configuration to build from JSON (also for tests).
  Result<SbState> rebuildSingboxState(const std::string& json);

  Task<void> shutdown();

 private:
  SbTransport(SbState state, std::string rebuildJSON, SbTransportDeps deps);
  static Task<Result<StreamConnPtr>> dialOf(std::shared_ptr<SbTransport> t, Context ctx, std::string address,
                                            bool background);
  static Task<bool> rebuildOf(std::shared_ptr<SbTransport> t, std::string fresh, uint64_t epoch);
  static Task<Result<singbox::EngineConnPtr>> dialAliveExcept(std::shared_ptr<SbTransport> t, Context ctx,
                                                              HostPort dest, std::string except, bool background);
  // Wraps a connection and arms its early header write.
  static Task<Result<StreamConnPtr>> finish(std::shared_ptr<SbTransport> t, singbox::EngineConnPtr c, SbCorePtr core,
                                            HostPort dest, Context ctx);
  std::string avoidedNow() const;

  SbTransportDeps deps_;
  TaskGroup tasks_{"singbox transport"};

  mutable std::shared_mutex mu_;
  SbState st_;
  std::string rebuildJSON_;
  std::string pendingJSON_;
  SbCorePtr pendingCore_;
  std::string avoidTag_;
  TimePoint avoidUntil_{};

  mutable std::mutex dialFailMu_;
  std::string dialFailTag_;
  int dialFailCount_ = 0;
};
using SbTransportPtr = std::shared_ptr<SbTransport>;

// The staggered dial over members (ctx must carry a deadline): the first
// member at once, the next when its turn comes (the time left divided by
// the members not yet started, at least 2 s, never past the deadline) or
// at once when a dial fails. The first success wins and cancels the rest
// (connections delivered later are closed). Returns the winner, or the
// first error, with the real tags of the members that failed while the
// dial was still wanted. Attempts run in tasks.
struct SbStaggeredResult {
  Result<singbox::EngineConnPtr> conn = fail(Error::make("singbox: no member to dial"));
  std::vector<std::string> failed;
};
Task<SbStaggeredResult> sbStaggeredDial(TaskGroup& tasks, Context ctx, HostPort dest,
                                        std::vector<singbox::OutboundPtr> members);

// The route-switch probe: GET /generate_204 over conn (5 s); true when the
// answer begins with "HTTP/".
Task<bool> sbProbeGenerate204(StreamConnPtr conn, std::string host);

}  // namespace lumarin::config
