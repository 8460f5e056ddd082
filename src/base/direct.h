// Direct dialers: connections that leave through the device's own network.
//
// One socket factory makes every direct socket of the process. When the host
// sets a firewall mark (or an interface to bind to), every direct socket
// carries it, so that the process's own traffic never loops back into its
// tunnel device: the host installs the policy-routing rule that sends marked
// traffic around the tunnel.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/net.h"

namespace lumarin {

struct DirectSocketSettings {
  uint32_t fwmark = 0;     // 0: no mark
  std::string bindDevice;  // empty: no binding
};

// Process-wide; read when each socket is made.
void setDirectSocketSettings(DirectSocketSettings s);
DirectSocketSettings directSocketSettings();

struct TcpDialOptions {
  bool keepAlive = false;  // the base dialer of the client keeps it off
  // Runs on each socket after the socket factory's settings and before its
  // connect (Go's Dialer.Control); an error skips that address.
  std::function<Error(int fd)> control;
};

// A direct TCP dialer: ConnType direct, no first hop. Addresses are
// host:port; names are resolved with the system resolver.
StreamDialerPtr newTcpDialer(TcpDialOptions opts = {});
// A direct UDP dialer: connected datagram sockets.
PacketDialerPtr newUdpDialer();
// A direct UDP listener: unconnected datagram sockets on an ephemeral port.
PacketListenerPtr newUdpListener();

Task<Result<StreamConnPtr>> dialTcp(Context ctx, std::string address, TcpDialOptions opts = {});
Task<Result<ConnPtr>> dialUdp(Context ctx, std::string address);
Task<Result<PacketConnPtr>> listenUdp(Context ctx);

// Go's net error for a cancelled or timed-out operation:
// "operation was canceled" (is canceledError) or "i/o timeout" (is
// timeoutError and deadlineExceededError).
Error netContextError(const Error& ctxErr);

}  // namespace lumarin
