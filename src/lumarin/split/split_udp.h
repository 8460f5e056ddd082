// UDP of the split tunnel. A flow whose first datagram goes to a bypassed
// destination is relayed over a split UDP connection: a direct socket for
// bypassed destinations and, opened on demand, a tunnel socket for any
// other destination the same flow sends to (64 datagrams wait for it; while
// UDP through the tunnel is not usable they are dropped). Replies of both
// sockets come back merged. Every other flow goes to the tunnel's toggle.
#pragma once

#include <functional>
#include <memory>

#include "lumarin/split/split_session.h"
#include "lumarin/tun2socks/udp_relay_handler.h"

namespace lumarin::split {

inline constexpr size_t kTunnelLegQueue = 64;
inline constexpr size_t kReadQueue = 2;

// ListenPacket opens a direct socket and wraps it in a split UDP
// connection registered with the session. tunnelUsable: whether UDP through
// the tunnel is currently relayed.
PacketListenerPtr newSplitUDPListener(std::shared_ptr<AppleSplitSession> session, PacketListenerPtr tunnelListener,
                                      std::function<bool()> tunnelUsable);

class SplitUDPHandler final : public stack::UDPConnHandler {
 public:
  SplitUDPHandler(std::shared_ptr<stack::UDPConnHandler> toggle, std::shared_ptr<tun2socks::UDPRelayHandler> relayed);

  // A bypassed destination opens a split flow; any other goes to the toggle.
  Task<Error> connect(std::shared_ptr<stack::UDPConn> conn, HostPort target) override;
  // To the split flow when it owns the app's flow, else to the toggle.
  Error receiveTo(const std::shared_ptr<stack::UDPConn>& conn, std::span<const uint8_t> data,
                  const HostPort& target) override;

 private:
  const std::shared_ptr<stack::UDPConnHandler> toggle_;
  const std::shared_ptr<tun2socks::UDPRelayHandler> relayed_;
};

}  // namespace lumarin::split
