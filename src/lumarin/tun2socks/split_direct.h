// The direct paths of a split-tunnel session: TCP connections and UDP
// sockets that leave through the device's own network (marked like every
// direct socket of the process), for destinations that bypass the tunnel.
#pragma once

#include "base/clock.h"
#include "base/error.h"

namespace lumarin::tun2socks {

// A direct dial's one deadline: the name lookup and every address tried.
inline constexpr Duration kSplitDialTimeout = 30s;
inline constexpr int kSplitKeepAliveIdleSec = 300;
inline constexpr int kSplitKeepAliveIntervalSec = 75;
inline constexpr int kSplitKeepAliveProbes = 4;

// Turns TCP keep-alive on with the split session's timing.
Error setSplitKeepAlive(int fd);

}  // namespace lumarin::tun2socks
