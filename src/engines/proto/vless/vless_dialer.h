// VLESS client (no flow): TCP streams, UDP to one target per connection,
// and the carrier connections of Mux.Cool, each over a new connection of
// the server's carrier endpoint (TCP, TLS, WebSocket...).
//
// The request header goes out as HeaderTiming says: by default with the
// first write. The server's response header is stripped from the front of
// what it sends. A server that rejects the user id closes the connection
// without any response, exactly as it does when the target cannot be
// reached: a read then fails with "vless: the server closed the connection
// without a response (user id rejected or target unreachable)", of kind
// TransportClosed. closeWrite() ends our writing but tells the server
// nothing (VLESS has no end marker, and a half-closed carrier only makes the
// servers cut the whole connection). The first byte back is stamped in the
// dial's trace.
#pragma once

#include "base/net.h"
#include "engines/proto/common/header_timing.h"
#include "engines/proto/common/uuid.h"

namespace lumarin::proto {

struct VlessOptions {
  Uuid id;
  HeaderTiming timing;
};

// ConnType Tunneled; the first hop is the endpoint's.
StreamDialerPtr newVlessStreamDialer(StreamEndpointPtr server, VlessOptions opts);
// Connected datagrams to one target, over one stream per dial.
PacketDialerPtr newVlessPacketDialer(StreamEndpointPtr server, VlessOptions opts);
// Datagrams to any target: one VLESS UDP connection per destination.
PacketListenerPtr newVlessPacketListener(StreamEndpointPtr server, VlessOptions opts);
// Streams that carry Mux.Cool to the server (the mux client's carrier).
StreamEndpointPtr newVlessMuxEndpoint(StreamEndpointPtr server, VlessOptions opts);

}  // namespace lumarin::proto
