// SOCKS5 client (RFC 1928, RFC 1929): CONNECT streams and UDP ASSOCIATE
// packets through a SOCKS5 server reached over a carrier endpoint.
//
// Authentication is "no authentication" or username/password, offered as
// the options say; a server that refuses every offered method or rejects
// the credentials fails the dial with kind AuthRefused. A failure reply
// reads as "socks connect tcp SERVER->TARGET: unknown error host
// unreachable" (Go's proxy package words).
//
// UDP ASSOCIATE keeps the TCP control connection open for the life of the
// packet socket; datagrams go to the relay address the server names (the
// server's own address when it names an unspecified one) through
// `udpDialer`, the direct UDP dialer by default.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/net.h"

namespace lumarin::proto {

struct Socks5Options {
  std::string username, password;  // both empty: no authentication
  PacketDialerPtr udpDialer;       // null: direct (the socket factory's)
  Duration handshakeTimeout = std::chrono::seconds(15);
};

StreamDialerPtr newSocks5StreamDialer(StreamEndpointPtr server, Socks5Options opts);
PacketListenerPtr newSocks5PacketListener(StreamEndpointPtr server, Socks5Options opts);

}  // namespace lumarin::proto
