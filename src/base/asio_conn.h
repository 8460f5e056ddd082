// Connections over Asio sockets, for code that already holds a socket (the
// direct dialers, test servers). Includes Asio: keep it out of wide headers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/net.h"

namespace lumarin {

HostPort toHostPort(const boost::asio::ip::address& a, uint16_t port);
template <class Endpoint>
HostPort toHostPort(const Endpoint& ep) {
  return toHostPort(ep.address(), ep.port());
}

StreamConnPtr makeTcpConn(boost::asio::ip::tcp::socket sock);
ConnPtr makeConnectedUdpConn(boost::asio::ip::udp::socket sock);
PacketConnPtr makeUdpPacketConn(boost::asio::ip::udp::socket sock);

// Applies the process's direct-socket settings (mark, bound device).
Error applyDirectSocketSettings(int fd);

}  // namespace lumarin
