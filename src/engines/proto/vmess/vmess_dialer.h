// VMess client with AEAD headers (alterId 0): TCP streams, UDP to one target
// per connection, and the carrier connections of Mux.Cool, each over a new
// connection of the server's carrier endpoint.
//
// The sealed request header goes out as HeaderTiming says: by default with
// the first write. closeWrite() sends the body's end chunk (the stream's
// end); with security "zero", which has no chunks, it only ends our writing
// (a half-closed carrier would make the server cut the whole connection). A server that rejects the user id
// closes the connection without a response, as it does when the target sends
// nothing before the server gives up on it: a read then fails with "vmess:
// the server closed the connection without a response (user id rejected, or
// nothing came from the target)", of kind TransportClosed. (An unreachable
// target shows as a response cut short.) A stream that stops without its end
// chunk (a server killed mid-stream) fails with an "unexpected EOF" error
// rather than ending cleanly. The first byte back is stamped in the dial's
// trace.
//
// Datagrams travel one per chunk; an empty datagram cannot be sent (an empty
// chunk ends the body), so writing one sends nothing.
#pragma once

#include <functional>
#include <span>

#include "base/net.h"
#include "engines/proto/common/header_timing.h"
#include "engines/proto/common/uuid.h"
#include "engines/proto/vmess/header.h"

namespace lumarin::proto {

struct VmessOptions {
  Uuid id;
  vmess::Security security = vmess::Security::Aes128Gcm;  // "auto" is resolved by parseSecurity
  HeaderTiming timing;
  // Source of body keys, nonces and padding; null: the system's generator.
  // Tests make it repeatable to decode a recorded stream.
  std::function<void(std::span<uint8_t>)> random;
};

// ConnType Tunneled; the first hop is the endpoint's.
StreamDialerPtr newVmessStreamDialer(StreamEndpointPtr server, VmessOptions opts);
PacketDialerPtr newVmessPacketDialer(StreamEndpointPtr server, VmessOptions opts);
// Datagrams to any target: one VMess UDP connection per destination.
PacketListenerPtr newVmessPacketListener(StreamEndpointPtr server, VmessOptions opts);
// Streams that carry Mux.Cool to the server (the mux client's carrier).
StreamEndpointPtr newVmessMuxEndpoint(StreamEndpointPtr server, VmessOptions opts);

}  // namespace lumarin::proto
