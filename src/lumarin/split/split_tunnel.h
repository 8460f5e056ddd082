// The in-core split-tunnel bypass, as the rest of the system sees it.
//
//   installSplitTunnel();   // once, at start: every tunnel gets a session
//   InvokeMethod("SetSplitTunnelBypass", "10.0.0.0/8,192.168.1.5");
//
// See bypass_set.h for the set and split_session.h for what a tunnel's
// session does with it.
#pragma once

#include "lumarin/split/bypass_set.h"
#include "lumarin/split/split_session.h"

namespace lumarin::split {

// Gives every tunnel built from now on a split-tunnel session, lets the
// tunnel's packet path tell bypassed packets apart, and registers the method
// "SetSplitTunnelBypass".
void installSplitTunnel();

}  // namespace lumarin::split
