// AWGPacketConn: the unconnected UDP socket of the `awg` transport, on the
// device's stack, bound to the tunnel's first IPv4 address (or, with none,
// its first IPv6 address).
//
// Deadlines are lazy: the tunnel engine moves a datagram socket's deadline
// forward on every packet, and re-arming the stack's timer each time costs
// more than the datagram. A later deadline (or none) is only remembered; the
// socket keeps the earlier one, and when that one fires the operation looks
// at what is wanted now: a passed deadline is a real timeout, anything else
// is armed and the operation goes on.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/net.h"
#include "engines/awg/netstack/netstack.h"

namespace lumarin::config {

// The deadline wanted by the user and the one armed on the socket.
class AWGLazyDeadline {
 public:
  using Apply = std::function<void(std::optional<TimePoint>)>;
  // Records t as wanted; arms it at once only when nothing is armed or t
  // is earlier than the armed deadline.
  void set(std::optional<TimePoint> t, const Apply& apply);
  // After a timeout at now: true (and the wanted deadline armed) when the
  // operation should go on; false when the wanted deadline has passed.
  bool rearm(TimePoint now, const Apply& apply);
  std::optional<TimePoint> wanted() const;
  std::optional<TimePoint> armed() const;

 private:
  mutable std::mutex mu_;
  std::optional<TimePoint> want_, armed_;
};

class AWGPacketConn final : public PacketConn {
 public:
  // Fails with "awg: open UDP socket on %s: %w", or "awg: the tunnel has no
  // usable local address for UDP" when it has no address at all.
  static Result<PacketConnPtr> open(std::shared_ptr<awg::netstack::Netstack> stack,
                                    const std::vector<boost::asio::ip::address>& locals);
  ~AWGPacketConn() override;

  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override;
  // IPv4 and IPv4-mapped destinations use the IPv4 socket, all others the
  // IPv6 one: "awg: no IPv4 address on the tunnel for %s" when it is not open.
  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override;
  Error close() override;
  void setReadDeadline(std::optional<TimePoint> t) override;
  void setWriteDeadline(std::optional<TimePoint> t) override;
  HostPort localAddr() const override;

  struct State;

 private:
  explicit AWGPacketConn(std::shared_ptr<State> s) : st_(std::move(s)) {}
  std::shared_ptr<State> st_;
};

}  // namespace lumarin::config
