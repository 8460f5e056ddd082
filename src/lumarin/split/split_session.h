// The split-tunnel session of one tunnel: bypassed TCP connections and UDP
// flows are carried by direct sockets of the process (the userspace stack
// still terminates them), everything else goes through the transport.
//
// The session keeps every open direct connection and flow so that the
// tunnel's stop closes them: a direct path must not outlive the tunnel that
// stood for it. Its tasks (the legs of split UDP flows) belong to the
// tunnel's task group. Bypassed bytes are counted apart from the session
// traffic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "base/task_group.h"
#include "lumarin/split/bypass_set.h"
#include "lumarin/tun2socks/tunnel_deps.h"

namespace lumarin::split {

// Process-wide counters (monotonic).
struct SplitCounters {
  uint64_t directTCP = 0;         // direct TCP connections opened
  uint64_t directUDP = 0;         // direct UDP flows opened
  uint64_t bypassBytesUp = 0;     // bypassed packet bytes from the device
  uint64_t bypassBytesDown = 0;   // bypassed packet bytes to the device
  uint64_t closedAtStop = 0;      // direct connections and flows closed by a tunnel stop
  uint64_t revoked = 0;           // direct connections whose destination stopped bypassing
  uint64_t tunnelLegDropped = 0;  // datagrams of a bypassed flow to a tunneled destination, dropped
  uint64_t tunnelLegFlushed = 0;  // the same, sent once the flow's tunnel leg was open
};
SplitCounters splitCounters();

// Something open that the session closes at the tunnel's stop.
class LiveEntry {
 public:
  virtual ~LiveEntry() = default;
  // Closes it; may be called from any thread.
  virtual void closeAtStop() = 0;
};

class AppleSplitSession final : public tun2socks::SplitSession, public std::enable_shared_from_this<AppleSplitSession> {
 public:
  AppleSplitSession(tun2socks::SplitDirectPaths paths, std::shared_ptr<TaskGroup> tasks);

  StreamDialerPtr streamDialer(StreamDialerPtr tunnelDialer) override;
  std::shared_ptr<stack::UDPConnHandler> udpHandler(std::shared_ptr<stack::UDPConnHandler> toggle,
                                                    PacketListenerPtr tunnelListener,
                                                    std::function<bool()> udpUsable) override;
  // Closes every open direct connection and flow once and notes how many.
  void close() override;

  // Registers an open connection or flow: its id, or 0 when the session is
  // closed (the caller then closes it itself).
  uint64_t add(std::shared_ptr<LiveEntry> entry);
  void remove(uint64_t id);
  size_t liveCount() const;

  const StreamDialerPtr directTCP;
  const PacketListenerPtr listenDirect;
  // The tunnel's tasks: every task of this session runs here.
  const std::shared_ptr<TaskGroup> tasks;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<LiveEntry>> live_;  // mu_
  uint64_t nextID_ = 1;                                  // mu_
  bool closed_ = false;                                  // mu_
};

// The session factory the tunnel engine calls for every tunnel.
Result<std::shared_ptr<tun2socks::SplitSession>> newAppleSplitSession(tun2socks::SplitDirectPaths paths,
                                                                      std::shared_ptr<TaskGroup> tasks);

// The tunnel's packet classifier: whether an IPv4 packet belongs to a
// bypassed destination (toDevice: look at its source, else its destination);
// such packets are added to the bypass byte counters.
bool classifyDirectPacket(std::span<const uint8_t> packet, bool toDevice);

// ---- For the units of this folder --------------------------------------------

struct Counters {
  std::atomic<uint64_t> directTCP{0}, directUDP{0}, bypassUp{0}, bypassDown{0}, closedAtStop{0}, revoked{0},
      tunnelLegDropped{0}, tunnelLegFlushed{0};
};
Counters& counters();

// Notes in the route log the first traffic carried over set (kind: "TCP"
// or "UDP"); later traffic over the same set is not noted.
void noteFirstBypass(const BypassSet& set, const char* kind);

// Runs fn on the loop: at once on the loop thread, else posted to it.
void onLoop(std::function<void()> fn);

// Forgets the current set, the counters, the notes and the packet verdicts.
void resetSplitTunnelForTests();

}  // namespace lumarin::split
