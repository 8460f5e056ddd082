// AWGStreamConn: a stream connection of the `awg` transport (a TCP
// connection of the device's stack) or of its direct path (a system TCP
// connection), with the closing rules a tunnel needs:
//
//  - Half-closes never leak: after closeWrite() the connection is released
//    once the peer has been silent for 300 s (the idle reaper); after both
//    half-closes it is released at once.
//  - closeRead() does not refuse the peer's remaining data: a discard reader
//    consumes and acknowledges it, so the peer is never reset for sending.
//  - Release is a drain-close: the socket stays until our last bytes are
//    acknowledged (our FIN is), the peer is gone, acknowledgements stop for
//    30 s, or 300 s have passed; checks run at 5 ms, doubling to 250 ms, and
//    at every send-progress notification of the stack.
//  - close() is immediate and ends the flow's count in the transport.
//
// Direct connections (no send view) have none of this: their half-closes
// are forwarded and release is a plain close.
//
// All operations run on the loop. Background work (discard reader, drain)
// belongs to the transport's task group; a drain in progress outlives the
// object, which may be dropped once both sides are closed.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/net.h"
#include "engines/awg/netstack/netstack.h"
#include "lumarin/config/awg/awg_flows.h"

namespace lumarin::config {

// The stack's view of one TCP connection's sending side.
class AWGSendView {
 public:
  virtual ~AWGSendView() = default;
  virtual awg::netstack::SendState state() const = 0;
  // Calls fn on the loop whenever the send state changes, for as long as the
  // returned registration lives.
  virtual std::shared_ptr<void> watch(std::function<void()> fn) = 0;
};
using AWGSendViewPtr = std::shared_ptr<AWGSendView>;

// The view of the connection local -> remote on stack.
AWGSendViewPtr awgStackSendView(std::shared_ptr<awg::netstack::Netstack> stack, HostPort local, HostPort remote);

class AWGStreamConn final : public StreamConn {
 public:
  static constexpr Duration kIdleReap = std::chrono::seconds(300);
  static constexpr Duration kDiscardWait = std::chrono::seconds(5);
  static constexpr size_t kDiscardChunk = 16 * 1024;
  static constexpr Duration kDrainFirstTick = std::chrono::milliseconds(5);
  static constexpr Duration kDrainMaxTick = std::chrono::milliseconds(250);
  static constexpr Duration kDrainStall = std::chrono::seconds(30);
  static constexpr Duration kDrainLimit = std::chrono::seconds(300);

  // host and view are null for a direct connection.
  AWGStreamConn(StreamConnPtr inner, AWGFlowHostPtr host, AWGSendViewPtr view);
  ~AWGStreamConn() override;

  Task<Result<size_t>> read(std::span<uint8_t> buf) override;
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override;
  Error close() override;
  Task<Error> closeWrite() override;
  Error closeRead() override;
  void setReadDeadline(std::optional<TimePoint> t) override;
  void setWriteDeadline(std::optional<TimePoint> t) override;
  HostPort localAddr() const override;
  HostPort remoteAddr() const override;

  // Ends the connection gracefully: no more reads (a blocked one ends with
  // EOF), our data and FIN drained to the peer, then closed.
  void closeFlush();
  // The drain-close finished (or the connection was closed).
  bool drained() const;
  // Completes when drained() holds (true) or at `until` (whether it holds).
  Task<bool> waitDrained(TimePoint until) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace lumarin::config
