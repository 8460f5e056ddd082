// A PacketListener over a PacketDialer: packet sockets that reach any
// destination through one connected packet connection per destination,
// opened on the first datagram to it (the per-destination UDP of VLESS,
// VMess and Mux.Cool sessions, whose connections carry one target each).
//
// Replies are reported as coming from the destination they were sent to.
// Bounds: at most maxDestinations connections (the least recently used one
// is closed to make room) and queueLimit received datagrams waiting for
// readFrom (later ones are dropped and counted, as a socket buffer drops
// them). Each destination's reader belongs to the packet socket's task
// group and ends with it.
#pragma once

#include <cstddef>

#include "base/clock.h"
#include "base/net.h"

namespace lumarin::proto {

struct FanoutOptions {
  size_t maxDestinations = 256;
  size_t queueLimit = 512;
  // Bound of one destination's dial (the write that triggers it waits).
  Duration dialTimeout = std::chrono::seconds(30);
};

// Info is the dialer's.
PacketListenerPtr newFanoutPacketListener(PacketDialerPtr dialer, FanoutOptions opts = {});

}  // namespace lumarin::proto
