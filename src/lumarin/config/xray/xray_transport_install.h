// The `xray` transport type: the transport-pair sub-parser that builds an
// instance of the xray engine from a served `xray` document, registered by
// an explicit call from the process that hosts the core.
//
//   installXrayTransport();            // done by registerCoreMethods()
//
// In order: the traffic policy and TLS extras, normalization ("invalid xray
// config: %w"), the 30 s reuse slot, the route-log notes, the build, the
// retained instance (a parse-only build closes it again), the live
// transport and its connection epoch, the BitTorrent-direct check, the pair
// with its traffic policy.
#pragma once

#include <string>

#include "base/context.h"
#include "base/net.h"
#include "configyaml/config_node.h"
#include "lumarin/config/xray/xray_build.h"

namespace lumarin::config {

// The TLS extras of a transport entry: `clientHelloRaw` (text) and
// `allowPQ` (true, "true" or "1").
XrayTLSExtras readXrayTLSExtras(const configyaml::ConfigNode& entry);

// "xray" NUL json NUL "chraw=" raw NUL "pq=" true|false
std::string xrayReuseKey(const std::string& json, const XrayTLSExtras& extras);

// The sub-parser itself: ctx may carry the parse-only mark or a cross-core
// build record; node is the transport's map without `$type`.
Task<Result<TransportPairPtr>> parseXrayTransport(Context ctx, configyaml::ConfigNode node, XrayBuildDeps deps);

// Registers the `xray` transport type with deps for every transport built.
void installXrayTransport(XrayBuildDeps deps = {});

}  // namespace lumarin::config
