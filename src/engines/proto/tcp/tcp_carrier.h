// The raw TCP carrier: the innermost stream layer of an outbound.
//
// Each connect() makes one TCP connection to the server, either directly
// (through the process's socket factory, so the socket carries the direct
// mark or bound device, then TCP_USER_TIMEOUT and the caller's controller
// hook, before the connect) or, for a chain, through another outbound's
// StreamDialer. A direct connection is shown to the carrier-dial hook once
// it is up, with the dial's context and the socket.
//
// The dial trace of the context (common/dial_trace.h) gets tcpConnected and
// firstHop, chainFirstHopUp for a chain, and firstDataAcked once the kernel
// reports that the peer acknowledged bytes we sent (TCP_INFO), checked as the
// connection reads and writes.
//
// Errors keep Go's texts ("dial tcp 127.0.0.1:1: connect: connection
// refused"); a connect that runs out of time or is cancelled reads as "dial
// tcp ADDR: i/o timeout" / "operation was canceled" and is of kind
// DialTimeout / DialCanceled.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/net.h"

namespace lumarin::proto {

// Runs on every outbound TCP socket before it connects (Go's Dialer.Control):
// setsockopt and the like. An error fails the dial.
using SocketController = std::function<Error(int fd)>;
// Sees every outbound TCP connection once it is up. It must not close fd.
using CarrierDialHook = std::function<void(const Context& ctx, int fd, const HostPort& server)>;

struct TcpCarrierOptions {
  // Limit of one connect (all addresses of a name); zero: only the context.
  Duration connectTimeout{};
  // TCP_USER_TIMEOUT: how long sent data may stay unacknowledged before the
  // kernel drops the connection; zero leaves the system's default.
  Duration userTimeout{};
  bool keepAlive = false;
  SocketController controller;
  CarrierDialHook onDial;
  // A chain: reach the server through this outbound. The hooks and socket
  // options then belong to that outbound's own carrier.
  StreamDialerPtr via;
};

// Info: ConnType Direct with the server as first hop; through `via`,
// ConnType Tunneled with via's first hop.
StreamEndpointPtr newTcpCarrier(HostPort server, TcpCarrierOptions opts = {});

}  // namespace lumarin::proto
