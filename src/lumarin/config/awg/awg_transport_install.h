// The `awg` transport type: the transport-pair sub-parser that builds an
// AmneziaWG device with its own stack for a configuration of `$type` "awg",
// registered by an explicit call from the process that hosts the core.
//
//   installAWGTransport();            // done by registerCoreMethods()
//
// It replaces the configuration-only `awg` type of installAWGConfig (which
// it installs first, for the parse-only first-hop reader).
#pragma once

#include "base/context.h"
#include "base/net.h"
#include "configyaml/config_node.h"
#include "lumarin/config/awg/awg_transport.h"

namespace lumarin::config {

// The sub-parser itself: ctx may carry the parse-only mark or a cross-core
// build record; node is the transport's map without `$type`.
Task<Result<TransportPairPtr>> parseAWGTransport(Context ctx, configyaml::ConfigNode node, AWGTransportDeps deps);

// Registers the `awg` transport type with deps for every transport built.
void installAWGTransport(AWGTransportDeps deps = {});

}  // namespace lumarin::config
