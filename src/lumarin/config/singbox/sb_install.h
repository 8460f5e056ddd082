// The `singbox`, `vless` and `hysteria2` transport types: sub-parsers that
// build a singbox engine instance (a full options document, or one server
// described by a short record) and its transport, registered by an explicit
// call from the process that hosts the core.
//
//   installSingboxTransport();        // done by registerCoreMethods()
//
// Also registers the `singbox` first-hop reader of ParseTunnelConfig.
#pragma once

#include "base/context.h"
#include "base/net.h"
#include "configyaml/config_node.h"
#include "lumarin/config/singbox/sb_config.h"
#include "lumarin/config/singbox/sb_transport.h"

namespace lumarin::config {

struct SbInstallDeps {
  SbTransportDeps transport;
  // Resolves `vless` / `hysteria2` server names; null: the system resolver.
  SbResolveFn resolve;
};

// ctx may carry the parse-only mark or a cross-core build record; node is
// the transport's map without `$type`.
Task<Result<TransportPairPtr>> parseSingboxTransport(Context ctx, configyaml::ConfigNode node, SbInstallDeps deps);
Task<Result<TransportPairPtr>> parseVlessTransport(Context ctx, configyaml::ConfigNode node, SbInstallDeps deps);
Task<Result<TransportPairPtr>> parseHysteria2Transport(Context ctx, configyaml::ConfigNode node, SbInstallDeps deps);

void installSingboxTransport(SbInstallDeps deps = {});

}  // namespace lumarin::config
