// The tunnel engine's process-wide state and its one tunnel implementation.
// The host uses tunnel.h; this header is for the engine and its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/task_group.h"
#include "lumarin/tun2socks/session_traffic.h"
#include "lumarin/tun2socks/tunnel.h"
#include "lumarin/tun2socks/tunnel_deps.h"
#include "stack/lwip_stack.h"

namespace lumarin::tun2socks {

// How long a build waits for the previous stack to finish closing: 150
// checks 100 ms apart.
inline constexpr Duration kPreviousStackPoll = 100ms;
inline constexpr int kPreviousStackPolls = 150;
// How long Disconnect waits for the stack to close, and then for the
// tunnel's tasks to end.
inline constexpr Duration kStackCloseWait = 3s;
// A new tunnel sends DNS to the fallback this long while the UDP verdict of
// the connect-time check is pending.
inline constexpr Duration kDNSHold = 30s;
// IPv6 refusals are logged once, then at most once per this period.
inline constexpr Duration kIPv6LogPeriod = 60s;

struct EngineState {
  // Serialises tunnel builds against DiscardLeakedTunnel's writer check.
  std::mutex buildMu;
  TunWriterPtr currentWriter;  // buildMu; the writer of the last built tunnel
  // Set while a disconnected tunnel's stack is closing.
  std::atomic<bool> previousStackClosing{false};
  // Serialises every write to a TunWriter.
  std::mutex writeMu;
  SessionTraffic traffic;
  std::mutex startsMu;
  uint64_t tunnelStarts = 0;  // startsMu
  std::atomic<uint64_t> ipv6Refused{0};
  std::atomic<int64_t> ipv6LastLogged{0};  // monotonic ns; 0: never
};

// The process's engine state (one per runtime, replaced by a test reset;
// tunnels keep the one they were built with).
std::shared_ptr<EngineState> engineState();

class FaultLog;

class LumarinTunnel final : public Tunnel, public std::enable_shared_from_this<LumarinTunnel> {
 public:
  LumarinTunnel(std::shared_ptr<EngineState> engine, TunnelDeps deps, std::shared_ptr<TaskGroup> tasks,
                TunWriterPtr writer, std::shared_ptr<stack::LWIPStack> stack, std::shared_ptr<ToggleUDPHandler> udp,
                ClientPtr client, std::shared_ptr<SplitSession> split);

  Result<size_t> Write(std::span<const uint8_t> packet) override;
  void Disconnect() override;
  bool IsConnected() const override { return isConnected.load(); }
  bool UpdateUDPSupport() override;

  // UpdateUDPSupport on the loop.
  Task<bool> updateUDPSupport();
  // DiscardLeakedTunnel of a connected tunnel.
  void discard(bool keepWriter);

  const TunWriterPtr tunWriter;
  const std::shared_ptr<stack::LWIPStack> lwipStack;
  std::atomic<bool> isConnected{true};
  const std::shared_ptr<ToggleUDPHandler> udpHandler;
  const std::shared_ptr<SplitSession> appleSplit;
  // Every task this tunnel started.
  const std::shared_ptr<TaskGroup> tasks;

 private:
  void refuseIPv6Packet(std::span<const uint8_t> packet);
  void closeStackBounded();
  void endTasks();
  ClientPtr takeClient();
  ClientPtr currentClient() const;

  const std::shared_ptr<EngineState> engine_;
  const TunnelDeps deps_;
  mutable std::mutex clientMu_;
  ClientPtr client_;  // clientMu_; dropped when the tunnel ends
};

// Builds a tunnel on the loop (the steps of ConnectLumarinTunnel without the
// conversion of its error).
Task<Result<std::shared_ptr<LumarinTunnel>>> newTunnel(TunnelDeps deps, ClientPtr client, bool isUDPEnabled,
                                                       TunWriterPtr writer);

}  // namespace lumarin::tun2socks
