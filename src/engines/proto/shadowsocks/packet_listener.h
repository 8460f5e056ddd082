// The Shadowsocks packet listener and packet dialer: UDP through a
// Shadowsocks server reached over a packet endpoint (a connected datagram
// connection to the server).
//
// Each writeTo(payload, dst) becomes one datagram to the server; each
// datagram from the server is authenticated and read as (payload, source).
// A datagram that fails to decode makes that readFrom fail and leaves the
// connection open for the next one. The packet dialer is the listener bound
// to one address: it writes there and reads only what comes from there.
#pragma once

#include "base/net.h"
#include "engines/proto/shadowsocks/cipher.h"
#include "engines/proto/shadowsocks/salt.h"

namespace lumarin::ss {

// The largest datagram read from the server.
inline constexpr size_t kMaxPacketSize = 65535;

// ConnType tunneled; FirstHop is the endpoint's. A null salt generator means
// fully random salts.
PacketListenerPtr newShadowsocksPacketListener(PacketEndpointPtr serverEndpoint, Key key,
                                               SaltGeneratorPtr salts = nullptr);

// Dialing "host:port" listens and binds the connection to that address (a
// name is resolved once, at dial time).
PacketDialerPtr newShadowsocksPacketDialer(PacketEndpointPtr serverEndpoint, Key key, SaltGeneratorPtr salts = nullptr);

}  // namespace lumarin::ss
