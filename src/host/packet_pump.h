// The packet pump between the platform's packet flow and the core tunnel.
//
// Device to core: a read loop asks the flow for a batch and, as it arrives on
// the serial packet queue, asks for the next one before it writes each packet,
// in order, into whichever tunnel is current at that moment. The loop ends once end() was called
// (the provider stopped) or the flow closed (its read handlers never run
// again), so the host process can outlive a tunnel without a loop spinning
// on a dead device. There is at most one loop: asking for one while a loop
// is alive (a rebuild arms a fresh read) leaves the running loop alone, as a
// second loop would split the device's batches between two readers.
//
// Each loop has a generation. end() closes the current one, so a later
// processPackets() (the provider started again in the same process) starts a
// fresh loop even though the old one still has a read out that may never
// come back. A batch that comes back to a loop of an older generation is
// still handed to the current tunnel while a loop runs (it was read from the
// device), but that loop does not re-arm. The current tunnel is asked for
// through a function the owner gives, which must hold its owner weakly.
//
// Core to device: PacketFlowWriter is the tunnel's writer. It hands each
// packet to the flow with its family; a write the device refuses is counted
// and the first one is logged, the tunnel is still told it succeeded (the
// stack must not stall on a full device queue).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "lumarin/tun2socks/tunnel.h"
#include "platform/dispatch_queue.h"
#include "platform/packet_flow.h"

namespace lumarin::host {

class PacketFlowWriter final : public tun2socks::TunWriter {
 public:
  explicit PacketFlowWriter(platform::PacketFlow& flow) : flow_(&flow) {}

  // Always success with no byte count (0).
  Result<size_t> Write(std::span<const uint8_t> packet) override;
  // Success; the device belongs to the platform.
  Error Close() override { return {}; }
  bool largeSegments() const override;

  // Packets the device refused.
  uint64_t writeFailures() const { return failures_.load(); }
  // The flow is going away: later writes are dropped (and counted).
  void detach();

 private:
  mutable std::mutex mu_;
  platform::PacketFlow* flow_;
  std::atomic<uint64_t> failures_{0};
  std::atomic<bool> logged_{false};
};

class PacketPump : public std::enable_shared_from_this<PacketPump> {
 public:
  using CurrentTunnel = std::function<tun2socks::TunnelPtr()>;

  PacketPump(platform::PacketFlow& flow, std::shared_ptr<platform::DispatchQueue> packetQueue,
             CurrentTunnel currentTunnel)
      : flow_(flow), queue_(std::move(packetQueue)), current_(std::move(currentTunnel)) {}

  // Starts a read loop (a new generation) unless one is alive.
  void processPackets();
  // One step of the current loop: nothing (the loop ends) when stop is set.
  void fkProcessPackets(bool stop);
  // Every loop ends at its next step; processPackets() may start another.
  void end();
  bool ended() const;
  // A loop is alive: a read is out or its re-arm is queued.
  bool looping() const;
  // The current loop's generation (0 before the first).
  uint64_t generation() const;

  uint64_t packetsIn() const { return packets_.load(); }

 private:
  void arm(uint64_t gen);
  void step(uint64_t gen, bool stop);
  void onBatch(uint64_t gen, std::vector<platform::Packet> packets);

  platform::PacketFlow& flow_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  const CurrentTunnel current_;
  mutable std::mutex mu_;
  uint64_t generation_ = 0;  // mu_
  bool ended_ = false;       // mu_
  bool looping_ = false;     // mu_
  std::atomic<uint64_t> packets_{0};
};

}  // namespace lumarin::host
