// Wires the AmneziaWG configuration into the core, by an explicit call from
// the process that hosts it (and from tests):
//  - ParseTunnelConfig's `awg` first-hop reader, so a configuration of that
//    type is answered without building anything;
//  - an `awg` transport-pair type that parses and checks the configuration
//    (its errors masked, as "invalid awg config: ...") and then refuses with
//    "protocol awg is not supported by this build", an unsupported error.
//    The device transport registers the same name when it is linked in and
//    replaces this one; install it after this call.
#pragma once

namespace lumarin::config {

void installAWGConfig();

}  // namespace lumarin::config
