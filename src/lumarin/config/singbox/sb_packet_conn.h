// SbPacketConn: every UDP session through the `singbox` transport. It is
// returned at once and opens the engine's UDP socket in the background on
// the first datagram written, so that a slow open never blocks the tunnel:
//
//  - up to 32 datagrams written before the open finishes are queued (each a
//    private copy) and sent in order once it does; more are dropped while
//    the write still reports success, as a lossy path would;
//  - a failed open fails later reads and writes with its error;
//  - reads before the open wait for it, bounded by the read deadline;
//    deadlines set before the open apply to the socket once it opens;
//  - an open that took 2 s or more shortly after the route log was reset is
//    noted there (at most once per 30 s), since the connect-time UDP probe
//    counts that time against its budget.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/net.h"
#include "base/task_group.h"

namespace lumarin::config {

inline constexpr size_t kSbUDPQueue = 32;
inline constexpr size_t kSbUDPPooledSize = 2048;
inline constexpr Duration kSbSlowOpen = std::chrono::seconds(2);
inline constexpr Duration kSbSlowOpenWindow = std::chrono::seconds(60);
inline constexpr Duration kSbSlowOpenEvery = std::chrono::seconds(30);

// Opens the engine's socket for the first destination.
using SbOpenFn = std::function<Task<Result<PacketConnPtr>>(Context, HostPort first)>;

// The route log was reset now (the slow-open note's window starts).
void sbNoteRouteLogReset(TimePoint at);

struct SbPacketDeps {
  SbOpenFn open;
  // Starts the open and the send loop as tasks (of the transport, which a
  // session may outlive: false once it is gone).
  std::function<bool(Task<void> op, const char* what)> spawn;
  // The context the open derives from (the transport's tasks').
  Context parent;
  Clock* clock = nullptr;
  std::function<void(const std::string&)> log;
};

class SbPacketConn final : public PacketConn {
 public:
  explicit SbPacketConn(SbPacketDeps deps);
  ~SbPacketConn() override;

  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override;
  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override;
  Error close() override;
  void setReadDeadline(std::optional<TimePoint> t) override;
  void setWriteDeadline(std::optional<TimePoint> t) override;
  HostPort localAddr() const override;

  // For tests: datagrams queued or being sent, and whether the open ended.
  size_t pending() const;
  bool opened() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace lumarin::config
