#include "engines/xray/outbound_builder.h"

#include "base/format.h"
#include "engines/proto/shadowsocks/packet_listener.h"
#include "engines/proto/shadowsocks/stream_dialer.h"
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
    return std::make_shared<ProxyHandler>(o.tag, std::move(p), to, handshake);
  }

  if (Error e = checkMux(o)) return fail(e);

  if (const auto* s = std::get_if<ShadowsocksSettings>(&o.settings)) {
    auto parts = shadowsocksParts(o, *s, deps);
    if (!parts) return fail(parts.error());
    return std::make_shared<ProxyHandler>(o.tag, std::move(*parts), to, handshake);
  }
  return fail(notSupported(o.protocol));
}

}  // namespace lumarin::xray
