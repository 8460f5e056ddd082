// XrayPacketConn: one UDP socket of the device through the xray engine.
//
// Datagrams written go into an outbound queue of 32 without waiting (a full
// queue drops the datagram and the write still succeeds); a sender task of
// the transport dispatches them through the engine's UDP dispatcher, each
// routed by its own destination. Replies go into an inbound queue of 32
// (full: dropped) that readFrom() takes from, honouring the read deadline.
// On close the sender keeps dispatching what is queued for 200 ms, then drops
// the rest.
//
//   "xray: invalid udp destination %v"      port 0 or no host
//   "xray: udp payload too large (%d > %d)" above 8192 bytes
#pragma once

#include <memory>

#include "base/net.h"
#include "engines/xray/dispatcher.h"
#include "lumarin/config/xray/xray_flow.h"

namespace lumarin::config {

class XrayPacketConn final : public PacketConn {
 public:
  static constexpr size_t kQueue = 32;
  static constexpr size_t kMaxPayload = 8192;
  static constexpr Duration kCloseDrain = std::chrono::milliseconds(200);

  // ctx: the flow context (derived from the instance's); forcedTag routes
  // every datagram to that outbound (empty: the router decides).
  static PacketConnPtr open(std::shared_ptr<xray::Dispatcher> dispatcher, Context ctx, CancelFunc cancel,
                            XrayFlowHostPtr host);
  ~XrayPacketConn() override;

  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override;
  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override;
  Error close() override;
  void setReadDeadline(std::optional<TimePoint> t) override;
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {"0.0.0.0", 0}; }

  // Counters (tests, evidence): datagrams dispatched, replies queued, drops.
  struct Counts {
    uint64_t sent = 0, received = 0, droppedOut = 0, droppedIn = 0;
  };
  Counts counts() const;

  struct State;

 private:
  explicit XrayPacketConn(std::shared_ptr<State> s) : st_(std::move(s)) {}
  std::shared_ptr<State> st_;
};

}  // namespace lumarin::config
