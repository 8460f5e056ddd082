// VLESS and VMess outbounds. The protocol library's VLESS and VMess clients
// are not part of this build yet: both types load and their dials say so.
#include "engines/singbox/outbound.h"
#include "engines/singbox/proxy_outbound.h"
#include "engines/singbox/proxy_parts.h"

namespace lumarin::singbox {

Result<ProxyParts> vlessParts(const OutboundOptions& o, const OutboundDialer&, const EngineEnv&) {
  ProxyParts p;
  p.networks = networksOf(std::get<VlessOutbound>(o.settings).network);
  p.defersHeader = true;
  p.streamErr = p.packetErr = notSupported("vless");
  return p;
}

Result<ProxyParts> vmessParts(const OutboundOptions& o, const OutboundDialer&, const EngineEnv&) {
  ProxyParts p;
  p.networks = networksOf(std::get<VmessOutbound>(o.settings).network);
  p.defersHeader = true;
  p.streamErr = p.packetErr = notSupported("vmess");
  return p;
}

}  // namespace lumarin::singbox
