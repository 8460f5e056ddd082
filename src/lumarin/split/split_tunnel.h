// The in-core split-tunnel bypass, as the rest of the system sees it.
//
//   addSplitTunnelTo(deps);   // every tunnel built with deps gets a session
//   registerSplitMethods();   // done by registerCoreMethods()
//   InvokeMethod("SetSplitTunnelBypass", "10.0.0.0/8,192.168.1.5");
//
// See bypass_set.h for the set and split_session.h for what a tunnel's
// session does with it.
#pragma once

#include "lumarin/split/bypass_set.h"
#include "lumarin/split/split_session.h"

namespace lumarin::split {

// Gives every tunnel built with deps a split-tunnel session and lets the
// tunnel's packet path tell bypassed packets apart.
void addSplitTunnelTo(tun2socks::TunnelDeps& deps);
// Registers the method "SetSplitTunnelBypass".
void registerSplitMethods();

}  // namespace lumarin::split
