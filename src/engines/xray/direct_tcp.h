// Direct TCP connections of the engine: every socket comes from the
// process's socket factory (its mark or bound device), gets TCP_USER_TIMEOUT
// and keep-alive as asked, then the instance's socket controller, before it
// connects; once up it is shown to the carrier-dial hook and recorded in the
// flow's carrier slot, and passed through the system-dialer wrapper. The
// dial trace of the context gets tcpConnected and firstHop.
//
// Errors keep Go's texts ("dial tcp 127.0.0.1:1: connect: connection
// refused"); a dial whose context ends reads "dial tcp ADDR: i/o timeout" or
// "... operation was canceled" (error kinds DialTimeout / DialCanceled).
#pragma once

#include "base/net.h"
#include "engines/xray/hooks.h"

namespace lumarin::xray {

struct DirectTcpOptions {
  Hooks hooks;
  Duration userTimeout{};  // zero: the system's default
  bool keepAlive = false;
};

Task<Result<StreamConnPtr>> dialDirectTcp(Context ctx, HostPort server, DirectTcpOptions opts);

// An endpoint for one server; info: ConnType Direct, first hop the server.
StreamEndpointPtr newDirectTcpEndpoint(HostPort server, DirectTcpOptions opts);

}  // namespace lumarin::xray
