// The relayed UDP handler: every UDP flow of the device gets its own packet
// socket from a packet listener (normally the client), and datagrams are
// relayed both ways until the flow has been idle for the timeout (30 s) in
// both directions.
//
// The handler's tasks (one reader per flow, the sender of each flow's
// queue) belong to the task group it is given, the tunnel's; datagrams the
// relayed path drops are counted (udpDrops() in tunnel.h), never reported as
// sent and forgotten.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "base/net.h"
#include "base/task_group.h"
#include "stack/lwip_stack.h"

namespace lumarin::tun2socks {

class UDPRelayHandler final : public stack::UDPConnHandler, public std::enable_shared_from_this<UDPRelayHandler> {
 public:
  static constexpr Duration kDefaultTimeout = 30s;
  // Receive buffers are pooled, one per flow for its lifetime.
  static constexpr size_t kReceiveBuffer = 8192;
  // Datagrams from the app waiting for the socket, per flow; more are
  // dropped, as a congested network would.
  static constexpr size_t kSendQueue = 64;
  // Opening a flow's socket gives up after this long.
  static constexpr Duration kOpenTimeout = 60s;

  UDPRelayHandler(PacketListenerPtr listener, std::shared_ptr<TaskGroup> tasks, Duration timeout = kDefaultTimeout);

  // Opens the flow's socket under the group's context with kOpenTimeout and
  // starts relaying its replies.
  Task<Error> connect(std::shared_ptr<stack::UDPConn> conn, HostPort target) override;
  // Sends one datagram of a known flow; "connection %v->%v does not exist"
  // for any other. The send itself runs on the loop, in order per flow.
  Error receiveTo(const std::shared_ptr<stack::UDPConn>& conn, std::span<const uint8_t> data,
                  const HostPort& target) override;
  // Whether the flow has a socket here.
  bool owns(const std::shared_ptr<stack::UDPConn>& conn) const;
  size_t flowCount() const;

 private:
  struct Flow;
  static Task<void> relayReplies(std::shared_ptr<UDPRelayHandler> self, std::shared_ptr<Flow> flow);
  static Task<void> sendQueued(std::shared_ptr<Flow> flow);

  const PacketListenerPtr listener_;
  const std::shared_ptr<TaskGroup> tasks_;
  const Duration timeout_;
  mutable std::mutex mu_;
  std::map<stack::UDPConn*, std::shared_ptr<Flow>> conns_;
};

}  // namespace lumarin::tun2socks
