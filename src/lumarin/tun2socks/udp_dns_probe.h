// The built-in UDP connectivity check: a DNS query for "com" sent through a
// packet listener to a resolver, answered from the resolver's address.
#pragma once

#include <array>
#include <cstdint>

#include "base/net.h"

namespace lumarin::tun2socks {

// The 21-byte query: ID 0, recursion desired, one question "com" A IN.
inline constexpr std::array<uint8_t, 21> kUDPProbeQuery = {0, 0, 1,   0,   0,   1, 0, 0, 0, 0, 0,
                                                           0, 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};

// Up to 4 attempts of 2 s each. Fails with a platform error
// ERR_PROXY_SERVER_UDP_NOT_SUPPORTED: "failed to listen for UDP packets" (with
// the listener's error as cause) or "UDP connectivity check timed out
// (nil-addr reads: %d of %d attempts)".
Task<Error> dnsProbeUDPCheck(PacketListenerPtr listener, HostPort resolver);

}  // namespace lumarin::tun2socks
