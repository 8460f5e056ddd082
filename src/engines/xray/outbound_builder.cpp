#include "engines/xray/outbound_builder.h"

#include "base/format.h"
#include "engines/proto/httpconnect/http_connect_dialer.h"
#include "engines/proto/shadowsocks/packet_listener.h"
#include "engines/proto/shadowsocks/stream_dialer.h"
#include "engines/proto/socks5/socks5_dialer.h"
#include "engines/proto/trojan/trojan_dialer.h"
#include "engines/xray/handlers.h"
#include "engines/xray/loader_detail.h"

namespace lumarin::xray {

namespace {

RelayTimeouts timeoutsOf(const PolicyLevel& l) {
  return {std::chrono::seconds(l.connIdle), std::chrono::seconds(l.uplinkOnly), std::chrono::seconds(l.downlinkOnly)};
}

// Mux.Cool sessions are not spoken by this build yet: an outbound that asks
// for them must not silently run without.
Error checkMux(const OutboundConfig& o) {
  if (o.mux.enabled) return notSupported("mux");
  return {};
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
  else if (const auto* p = std::get_if<ProxyServerSettings>(&o.settings))
    parts = o.protocol == "socks" ? socksParts(o, *p, deps) : httpParts(o, *p, deps);
  if (!parts) return fail(parts.error());
  return std::make_shared<ProxyHandler>(o.tag, std::move(*parts), to, handshake, deps.log);
}

}  // namespace lumarin::xray
