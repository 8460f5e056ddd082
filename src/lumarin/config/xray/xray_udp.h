// Whether an xray configuration's routing can ever carry UDP. When every
// rule that could take a datagram sends it to a blackhole (and the default
// outbound is one), the tunnel answers UDP with the unsupported error at
// once instead of letting every datagram vanish.
#pragma once

#include <string>

#include "engines/xray/config.h"

namespace lumarin::config {

// The reason UDP is never carried, or "" when some route may carry it:
//   routing sends all UDP to the blackhole outbound "<tag>"
//   no routing rule carries UDP and the default (first) outbound is a blackhole
std::string xrayUDPNeverCarried(const xray::Config& cfg);

}  // namespace lumarin::config
