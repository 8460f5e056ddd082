// Pieces of the proxy outbounds: the dialers a protocol offers, and the
// carrier (TCP, TLS, WebSocket / HTTP upgrade / HTTP/2) built from the
// outbound's `tls` and `transport`.
#pragma once

#include <string>
#include <vector>

#include "base/net.h"
#include "engines/singbox/engine_env.h"
#include "engines/singbox/options.h"
#include "engines/singbox/outbound_dialer.h"

namespace lumarin::singbox {

struct ProxyParts {
  std::vector<std::string> networks;
  // The protocol holds its request header until the first write.
  bool defersHeader = false;
  StreamDialerPtr stream;
  Error streamErr;  // why there is no stream dialer
  PacketListenerPtr packets;
  Error packetErr;  // why there is no packet listener
};

struct Carrier {
  StreamEndpointPtr endpoint;
  // A layer this build does not speak: the outbound's dials fail with it.
  Error unsupported;
};

// The carrier to the outbound's server. Fails on options a layer refuses;
// a layer this build lacks (REALITY, ECH, gRPC, QUIC, a raw ClientHello,
// certificates given in the document) comes back as `unsupported`.
Result<Carrier> buildCarrier(const OutboundOptions& o, const OutboundDialer& d, const EngineEnv& env, bool allowTls,
                             bool allowTransport);

Result<ProxyParts> vlessParts(const OutboundOptions& o, const OutboundDialer& d, const EngineEnv& env);
Result<ProxyParts> vmessParts(const OutboundOptions& o, const OutboundDialer& d, const EngineEnv& env);

}  // namespace lumarin::singbox
