// The outbounds that are not groups: direct, block, the proxy protocols of
// the protocol library, and the types this build parses but does not speak.
// Groups (selector, urltest) are in groups.h.
#pragma once

#include "engines/singbox/engine_env.h"
#include "engines/singbox/options.h"
#include "engines/singbox/outbound.h"

namespace lumarin::singbox {

// Fails on options a layer refuses (an unknown TLS fingerprint, a bad
// header); a feature this build does not speak (REALITY, gRPC, QUIC, a
// Hysteria2 server, legacy VMess ...) builds an outbound whose dials fail
// with "protocol %s is not supported by this build".
Result<OutboundPtr> buildOutbound(const OutboundOptions& o, EnvPtr env);

}  // namespace lumarin::singbox
