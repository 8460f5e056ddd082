// Trojan client: TCP streams and UDP packets through a Trojan server
// reached over a carrier endpoint (TLS in practice).
//
// A stream's first write carries the request (the password's SHA-224 in
// hex, CRLF, CONNECT and the target address, CRLF) together with the
// application's first bytes; if the application writes nothing within the
// client-data wait (at once for a dial marked client-silent,
// common/dial_marks.h), the request goes out alone. The server sends no answer:
// a wrong password shows only as a closed connection (the server hands the
// connection to its fallback or drops it), reported as "trojan: connection
// closed by the server before any reply" of kind TransportClosed.
//
// UDP ASSOCIATE carries packets over one stream, each framed as address,
// length, CRLF and payload.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/net.h"

namespace lumarin::proto {

struct TrojanOptions {
  std::string password;
  Duration clientDataWait = std::chrono::milliseconds(10);
};

// ConnType Tunneled; first hop is the endpoint's.
StreamDialerPtr newTrojanStreamDialer(StreamEndpointPtr server, TrojanOptions opts);
// Unconnected packet sockets: each listenPacket opens one UDP ASSOCIATE stream.
PacketListenerPtr newTrojanPacketListener(StreamEndpointPtr server, TrojanOptions opts);
// Connected packet sockets to one target.
PacketDialerPtr newTrojanPacketDialer(StreamEndpointPtr server, TrojanOptions opts);

}  // namespace lumarin::proto
