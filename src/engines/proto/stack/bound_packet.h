// Connected datagram connections made from unconnected packet sockets: what
// an engine needs when a protocol that wants a connection to its server
// (Shadowsocks over UDP) reaches that server through another outbound, which
// only offers packet sockets, or when a caller wants a packet dialer from a
// packet listener.
//
// The connection writes every datagram to its peer and reads only what
// comes from the peer. A peer given by name cannot be compared with the
// address a reply carries, so then every datagram is taken.
#pragma once

#include "base/net.h"

namespace lumarin::proto {

// Binds pc to peer.
ConnPtr bindPacketConn(PacketConnPtr pc, HostPort peer);

// Each dial listens through `listener` and binds the socket to the dialed
// address. Info is the listener's.
PacketDialerPtr packetDialerOver(PacketListenerPtr listener);

// Each connect listens through `listener` and binds the socket to server.
PacketEndpointPtr packetEndpointOver(PacketListenerPtr listener, HostPort server);

}  // namespace lumarin::proto
