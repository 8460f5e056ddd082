#include "engines/xray/outbound_builder.h"

#include "base/format.h"
#include "engines/proto/common/uuid.h"
#include "engines/proto/httpconnect/http_connect_dialer.h"
#include "engines/proto/mux/mux_client.h"
#include "engines/proto/shadowsocks/packet_listener.h"
#include "engines/proto/shadowsocks/stream_dialer.h"
#include "engines/proto/socks5/socks5_dialer.h"
#include "engines/proto/trojan/trojan_dialer.h"
#include "engines/proto/vless/vless_dialer.h"
#include "engines/proto/vmess/vmess_dialer.h"
#include "engines/xray/handlers.h"
#include "engines/xray/loader_detail.h"

namespace lumarin::xray {

namespace {

RelayTimeouts timeoutsOf(const PolicyLevel& l) {
  return {std::chrono::seconds(l.connIdle), std::chrono::seconds(l.uplinkOnly), std::chrono::seconds(l.downlinkOnly)};
}

// Mux.Cool is spoken over VLESS and VMess only: another outbound that asks
// for it must not silently run without.
Error checkMux(const OutboundConfig& o) {
  if (o.mux.enabled && o.protocol != "vless" && o.protocol != "vmess") return notSupported(o.protocol + "/mux");
  return {};
}

// How long a VLESS or VMess request header (or a mux session's first frame)
// waits for the application's first bytes before it goes out alone.
constexpr Duration kFirstPayloadWait = std::chrono::milliseconds(100);

// The parts of a VLESS or VMess outbound: its own dialers, and over them a
// Mux.Cool pool for what the mux settings send there (TCP unless
// concurrency < 0, UDP as XUDP unless xudpConcurrency < 0).
ProxyParts vxParts(const OutboundConfig& o, StreamDialerPtr stream, PacketListenerPtr packets, StreamEndpointPtr muxCarrier) {
  ProxyParts p;
  p.stream = stream;
  p.packets = packets;
  if (!o.mux.enabled) return p;
  proto::MuxOptions m;
  m.concurrency = o.mux.concurrency > 0 ? o.mux.concurrency : 8;
  m.xudpConcurrency = o.mux.xudpConcurrency > 0 ? o.mux.xudpConcurrency : 0;
  m.timing.clientDataWait = kFirstPayloadWait;
  auto pool = std::make_shared<MuxPool>(std::move(muxCarrier), m);
  p.shared = pool;
  if (o.mux.concurrency >= 0) {
    p.stream = newMuxPoolStreamDialer(pool);
    p.streamOwn = stream;
  }
  if (o.mux.xudpConcurrency >= 0) p.packets = newMuxPoolPacketListener(pool, o.mux.xudpProxyUDP443, packets);
  return p;
}

Result<ProxyParts> vlessParts(const OutboundConfig& o, const VlessSettings& s, const BuildDeps& deps) {
  if (!s.flow.empty()) return fail(notSupported("vless/" + s.flow));
  if (detail::lower(s.encryption) != "none") return fail(notSupported("vless/encryption " + s.encryption));
  auto id = proto::parseUuid(s.id);
  if (!id) return fail(errorf("vless: %w", id.error()));
  auto carrier = buildStreamCarrier(o, s.server, deps);
  if (!carrier) return fail(carrier.error());
  proto::VlessOptions v;
  v.id = *id;
  v.timing.clientDataWait = kFirstPayloadWait;
  return vxParts(o, proto::newVlessStreamDialer(*carrier, v), proto::newVlessPacketListener(*carrier, v),
                 proto::newVlessMuxEndpoint(*carrier, v));
}

Result<ProxyParts> vmessParts(const OutboundConfig& o, const VmessSettings& s, const BuildDeps& deps) {
  if (s.alterId != 0) return fail(notSupported(format("vmess/alterId %d (only AEAD, alterId 0)", s.alterId)));
  auto id = proto::parseUuid(s.id);
  if (!id) return fail(errorf("vmess: %w", id.error()));
  auto sec = proto::vmess::parseSecurity(s.security);
  if (!sec) return fail(sec.error());  // it names vmess itself
  auto carrier = buildStreamCarrier(o, s.server, deps);
  if (!carrier) return fail(carrier.error());
  proto::VmessOptions v;
  v.id = *id;
  v.security = *sec;
  v.timing.clientDataWait = kFirstPayloadWait;
  return vxParts(o, proto::newVmessStreamDialer(*carrier, v), proto::newVmessPacketListener(*carrier, v),
                 proto::newVmessMuxEndpoint(*carrier, v));
}

Result<ProxyParts> shadowsocksParts(const OutboundConfig& o, const ShadowsocksSettings& s, const BuildDeps& deps) {
  std::string method = detail::lower(s.method);
  if (method.starts_with("2022-")) return fail(notSupported("shadowsocks/" + method));
  if (method == "none" || method == "plain") return fail(notSupported("shadowsocks/" + method));
  auto key = ss::newShadowsocksKey(method, s.password);
  if (!key) return fail(errorf("shadowsocks: %w", key.error()));
  if (s.uot) return fail(notSupported("shadowsocks/udp-over-tcp"));
  auto carrier = buildStreamCarrier(o, s.server, deps);
  if (!carrier) return fail(carrier.error());
  ProxyParts p;
  p.stream = ss::newShadowsocksStreamDialer(*carrier, *key);
  ss::StreamDialerOptions silent;
  silent.clientDataWait = Duration::zero();
  p.streamSilent = ss::newShadowsocksStreamDialer(*carrier, *key, silent);
  auto udp = buildPacketCarrier(o, s.server, deps);
  if (udp) p.packets = ss::newShadowsocksPacketListener(*udp, *key);
  else p.noUdpWhy = udp.error().text();
  return p;
}

Result<ProxyParts> trojanParts(const OutboundConfig& o, const TrojanSettings& s, const BuildDeps& deps) {
  if (!s.flow.empty()) return fail(notSupported("trojan/" + s.flow));
  auto carrier = buildStreamCarrier(o, s.server, deps);
  if (!carrier) return fail(carrier.error());
  proto::TrojanOptions t;
  t.password = s.password;
  ProxyParts p;
  // The dialer reads the client-silent mark itself.
  p.stream = proto::newTrojanStreamDialer(*carrier, t);
  p.packets = proto::newTrojanPacketListener(*carrier, t);
  return p;
}

Result<ProxyParts> socksParts(const OutboundConfig& o, const ProxyServerSettings& s, const BuildDeps& deps) {
  auto carrier = buildStreamCarrier(o, s.server, deps);
  if (!carrier) return fail(carrier.error());
  proto::Socks5Options so;
  so.username = s.user;
  so.password = s.pass;
  // Datagrams to the server's relay go the way the control connection went.
  if (!o.viaTag().empty()) so.udpDialer = chainPacketDialer(deps.hops, o.viaTag());
  ProxyParts p;
  p.stream = proto::newSocks5StreamDialer(*carrier, so);
  if (o.stream.network == "tcp" && o.stream.security == "none") p.packets = proto::newSocks5PacketListener(*carrier, so);
  else p.noUdpWhy = format("UDP is not carried over %s/%s", o.stream.network, o.stream.security);
  return p;
}

Result<ProxyParts> httpParts(const OutboundConfig& o, const ProxyServerSettings& s, const BuildDeps& deps) {
  auto carrier = buildStreamCarrier(o, s.server, deps);
  if (!carrier) return fail(carrier.error());
  proto::HttpConnectOptions h;
  h.username = s.user;
  h.password = s.pass;
  h.headers = s.headers;
  ProxyParts p;
  p.stream = proto::newHttpConnectStreamDialer(*carrier, h);
  p.noUdpWhy = "HTTP CONNECT carries no UDP";
  return p;
}

}  // namespace

Result<OutboundHandlerPtr> buildOutbound(const Config& cfg, const OutboundConfig& o, const BuildDeps& deps) {
  PolicyLevel level = cfg.level(o.level);
  RelayTimeouts to = timeoutsOf(level);
  Duration handshake = std::chrono::seconds(level.handshake);

  if (const auto* b = std::get_if<BlackholeSettings>(&o.settings))
    return std::make_shared<BlackholeHandler>(o.tag, b->httpResponse);
  // DNS is the tunnel's business in this client: the dns outbound drops.
  if (std::holds_alternative<DnsOutboundSettings>(o.settings)) return std::make_shared<BlackholeHandler>(o.tag, false);

  if (const auto* f = std::get_if<FreedomSettings>(&o.settings)) {
    if (!o.viaTag().empty()) return fail(errorf("freedom dials directly and cannot go through %q", o.viaTag()));
    ProxyParts p;
    p.stream = newFreedomStreamDialer(*f, o.stream.sockopt, deps);
    p.packets = newFreedomPacketListener(*f, deps);
    return std::make_shared<ProxyHandler>(o.tag, std::move(p), to, handshake, deps.log);
  }

  if (Error e = checkMux(o)) return fail(e);

  Result<ProxyParts> parts = fail(notSupported(o.protocol));
  if (const auto* s = std::get_if<ShadowsocksSettings>(&o.settings)) parts = shadowsocksParts(o, *s, deps);
  else if (const auto* t = std::get_if<TrojanSettings>(&o.settings)) parts = trojanParts(o, *t, deps);
  else if (const auto* v = std::get_if<VlessSettings>(&o.settings)) parts = vlessParts(o, *v, deps);
  else if (const auto* m = std::get_if<VmessSettings>(&o.settings)) parts = vmessParts(o, *m, deps);
  else if (const auto* p = std::get_if<ProxyServerSettings>(&o.settings))
    parts = o.protocol == "socks" ? socksParts(o, *p, deps) : httpParts(o, *p, deps);
  if (!parts) return fail(parts.error());
  return std::make_shared<ProxyHandler>(o.tag, std::move(*parts), to, handshake, deps.log);
}

}  // namespace lumarin::xray
