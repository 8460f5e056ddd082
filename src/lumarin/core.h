// The wiring every process that hosts the core does once, explicitly: the
// named methods and transport types of every subsystem built into it, and
// the collaborators a tunnel gets.
//
//   registerCoreMethods();                      // lumarin-tunnel, lumarin, tests
//   auto r = ConnectLumarinTunnel(coreTunnelDeps(), writer, client, udp);
//
// Nothing registers itself: a static library drops a unit that nobody
// references, and with it any registration by static initializer. A new
// subsystem adds its line to registerCoreMethods() (methods, and the
// `$type` parsers of its transports with config::registerTransportPairType)
// and, when a tunnel must call it, a member to tun2socks::TunnelDeps that
// coreTunnelDeps() fills.
#pragma once

#include "lumarin/tun2socks/tunnel_deps.h"

namespace lumarin {

// Registers every named method and transport type this build has. Safe to
// call more than once (later calls register the same functions again).
void registerCoreMethods();

// The tunnel collaborators of this build: connectivity (deferred UDP
// verdict, UDP check and its resolver) and the split-tunnel bypass.
tun2socks::TunnelDeps coreTunnelDeps();

}  // namespace lumarin
