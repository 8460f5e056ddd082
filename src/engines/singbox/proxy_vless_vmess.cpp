// VLESS and VMess outbounds over the protocol library. Their request
// headers wait for the first write (or a zero-length write); UDP goes one
// connection per destination (the plain packet encoding).
#include "base/format.h"
#include "engines/proto/common/uuid.h"
#include "engines/proto/vless/vless_dialer.h"
#include "engines/proto/vmess/vmess_dialer.h"
#include "engines/singbox/outbound.h"
#include "engines/singbox/proxy_outbound.h"
#include "engines/singbox/proxy_parts.h"

namespace lumarin::singbox {

namespace {

Result<proto::Uuid> userId(const OutboundOptions& o, const std::string& text) {
  auto id = proto::parseUuid(text);
  if (!id) return fail(errorf("%s: uuid: %w", outboundName(o.type, o.tag), id.error()));
  return *id;
}

// The plain encoding is one connection per destination; the others are
// framings this build does not speak.
Error packetEncoding(const std::string& protocol, const std::string& encoding) {
  if (encoding.empty() || encoding == "none") return {};
  return notSupported(protocol + " packet_encoding " + encoding);
}

void warn(const EngineEnv& env, const OutboundOptions& o, std::string_view what) {
  env.log->log(LogLevel::Warn, format("%s: %s is not supported by this build and is ignored", outboundName(o.type, o.tag), what));
}

}  // namespace

Result<ProxyParts> vlessParts(const OutboundOptions& o, const OutboundDialer& d, const EngineEnv& env) {
  const auto& v = std::get<VlessOutbound>(o.settings);
  ProxyParts p;
  p.networks = networksOf(v.network);
  p.defersHeader = true;
  auto id = userId(o, v.uuid);
  if (!id) return fail(id.error());
  auto carrier = buildCarrier(o, d, env, true, true);
  if (!carrier) return fail(carrier.error());
  if (carrier->unsupported) {
    p.streamErr = p.packetErr = carrier->unsupported;
    return p;
  }
  if (!v.flow.empty()) {
    p.streamErr = p.packetErr = notSupported("vless flow " + v.flow);
    return p;
  }
  proto::VlessOptions vo;
  vo.id = *id;
  p.stream = proto::newVlessStreamDialer(carrier->endpoint, vo);
  if (Error e = packetEncoding("vless", v.packetEncoding)) p.packetErr = e;
  else p.packets = proto::newVlessPacketListener(carrier->endpoint, vo);
  return p;
}

Result<ProxyParts> vmessParts(const OutboundOptions& o, const OutboundDialer& d, const EngineEnv& env) {
  const auto& v = std::get<VmessOutbound>(o.settings);
  ProxyParts p;
  p.networks = networksOf(v.network);
  p.defersHeader = true;
  auto id = userId(o, v.uuid);
  if (!id) return fail(id.error());
  auto carrier = buildCarrier(o, d, env, true, true);
  if (!carrier) return fail(carrier.error());
  if (carrier->unsupported) {
    p.streamErr = p.packetErr = carrier->unsupported;
    return p;
  }
  if (v.alterId > 0) {
    p.streamErr = p.packetErr = notSupported("vmess with alter_id (the legacy header)");
    return p;
  }
  auto security = proto::vmess::parseSecurity(v.security);
  if (!security) {
    p.streamErr = p.packetErr = notSupported("vmess security " + v.security);
    return p;
  }
  if (v.globalPadding) warn(env, o, "vmess global_padding");
  if (v.authenticatedLength) warn(env, o, "vmess authenticated_length");
  proto::VmessOptions vo;
  vo.id = *id;
  vo.security = *security;
  p.stream = proto::newVmessStreamDialer(carrier->endpoint, vo);
  if (Error e = packetEncoding("vmess", v.packetEncoding)) p.packetErr = e;
  else p.packets = proto::newVmessPacketListener(carrier->endpoint, vo);
  return p;
}

}  // namespace lumarin::singbox
