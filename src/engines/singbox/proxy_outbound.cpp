#include "engines/singbox/proxy_outbound.h"

#include <mutex>
#include <set>

#include "base/format.h"
#include "engines/proto/common/http_head.h"
#include "engines/proto/httpconnect/http_connect_dialer.h"
#include "engines/proto/shadowsocks/packet_listener.h"
#include "engines/proto/shadowsocks/stream_dialer.h"
#include "engines/proto/socks5/socks5_dialer.h"
#include "engines/proto/stack/carrier_stack.h"
#include "engines/proto/trojan/trojan_dialer.h"
#include "engines/singbox/outbound_dialer.h"
#include "engines/singbox/proxy_parts.h"

namespace lumarin::singbox {

std::vector<std::string> networksOf(NetworkLimit n) {
  switch (n) {
    case NetworkLimit::Tcp: return {"tcp"};
    case NetworkLimit::Udp: return {"udp"};
    default: return {"tcp", "udp"};
  }
}

namespace {

// An outbound whose protocol comes from the library: dials go through the
// stream dialer, UDP through the packet listener; a part the options ask
// for but this build lacks fails with its error.
class ProxyOutboundImpl final : public Outbound {
 public:
  ProxyOutboundImpl(const OutboundOptions& o, EnvPtr env, ProxyParts parts)
      : Outbound(o.type, o.tag), env_(std::move(env)), parts_(std::move(parts)), detour_(o.dial.detour) {}

  std::vector<std::string> networks() const override { return parts_.networks; }

  Task<Result<EngineConnPtr>> dial(Context ctx, HostPort dest) override {
    ctx = withConnLogId(withCarrierSlot(ctx));
    Result<StreamConnPtr> c = fail(parts_.streamErr);
    if (parts_.streamErr) {
      // Said as it is.
    } else if (!supports("tcp")) c = fail(errorf("%s: TCP is disabled for this outbound", outboundName(*this)));
    else if (parts_.stream) {
      std::string address = dest.str();
      auto op = parts_.stream->dial(ctx, address);
      c = co_await guardDial(env_, std::move(op));
    }
    if (!c) {
      env_->log->log(LogLevel::Error, ctx,
                     format("%s: open connection to %s: %v", outboundName(*this), dest.str(), c.error()));
      co_return fail(c.error());
    }
    env_->log->log(LogLevel::Info, ctx, format("%s: outbound connection to %s", outboundName(*this), dest.str()));
    co_return std::make_unique<EngineConn>(std::move(*c), parts_.defersHeader, *ctx.value(kCarrierSocket), tag());
  }

  Task<Result<PacketConnPtr>> listenPacket(Context ctx, HostPort dest) override {
    ctx = withConnLogId(ctx);
    Result<PacketConnPtr> pc = fail(parts_.packetErr);
    if (parts_.packetErr) {
      // Said as it is.
    } else if (!supports("udp")) pc = fail(errorf("%s: UDP is disabled for this outbound", outboundName(*this)));
    else if (parts_.packets) {
      auto op = parts_.packets->listenPacket(ctx);
      pc = co_await guardDial(env_, std::move(op));
    }
    if (!pc) {
      env_->log->log(LogLevel::Error, ctx,
                     format("%s: open packet connection to %s: %v", outboundName(*this), dest.str(), pc.error()));
      co_return fail(pc.error());
    }
    env_->log->log(LogLevel::Info, ctx, format("%s: outbound packet connection to %s", outboundName(*this), dest.str()));
    co_return pc;
  }

  std::vector<std::string> dependencies() const override {
    if (detour_.empty()) return {};
    return {detour_};
  }

 private:
  EnvPtr env_;
  ProxyParts parts_;
  std::string detour_;
};

// Says once per outbound that a setting is ignored.
void ignored(const EngineEnv& env, const OutboundOptions& o, std::string_view what) {
  env.log->log(LogLevel::Warn, format("%s: %s is not supported by this build and is ignored", outboundName(o.type, o.tag), what));
}

Result<ProxyParts> trojanParts(const OutboundOptions& o, const OutboundDialer& d, const EngineEnv& env) {
  ProxyParts p;
  p.networks = networksOf(std::get<TrojanOutbound>(o.settings).network);
  p.defersHeader = true;
  auto carrier = buildCarrier(o, d, env, true, true);
  if (!carrier) return fail(carrier.error());
  if (carrier->unsupported) {
    p.streamErr = p.packetErr = carrier->unsupported;
    return p;
  }
  proto::TrojanOptions t;
  t.password = std::get<TrojanOutbound>(o.settings).password;
  p.stream = proto::newTrojanStreamDialer(carrier->endpoint, t);
  p.packets = proto::newTrojanPacketListener(carrier->endpoint, t);
  return p;
}

Result<ProxyParts> shadowsocksParts(const OutboundOptions& o, const OutboundDialer& d) {
  const auto& s = std::get<ShadowsocksOutbound>(o.settings);
  ProxyParts p;
  p.networks = networksOf(s.network);
  p.defersHeader = true;
  auto key = ss::newShadowsocksKey(s.method, s.password);
  if (!key) {
    p.streamErr = p.packetErr = notSupported("shadowsocks with method " + s.method);
    return p;
  }
  if (!s.plugin.empty()) {
    p.streamErr = p.packetErr = notSupported("shadowsocks plugin " + s.plugin);
    return p;
  }
  HostPort server{o.server, o.serverPort};
  ss::StreamDialerOptions so;
  so.holdHeaderForWrite = true;
  p.stream = ss::newShadowsocksStreamDialer(d.tcpEndpoint(server), *key, so);
  if (s.udpOverTcp) p.packetErr = notSupported("shadowsocks udp_over_tcp");
  else p.packets = ss::newShadowsocksPacketListener(d.udpEndpoint(server), *key);
  return p;
}

Result<ProxyParts> socksParts(const OutboundOptions& o, const OutboundDialer& d) {
  const auto& s = std::get<SocksOutbound>(o.settings);
  ProxyParts p;
  p.networks = networksOf(s.network);
  if (s.version != "5") {
    p.streamErr = p.packetErr = notSupported("socks" + s.version);
    return p;
  }
  proto::Socks5Options so;
  so.username = s.username;
  so.password = s.password;
  so.udpDialer = d.udpDialer();
  auto server = d.tcpEndpoint(HostPort{o.server, o.serverPort});
  p.stream = proto::newSocks5StreamDialer(server, so);
  if (s.udpOverTcp) p.packetErr = notSupported("socks udp_over_tcp");
  else p.packets = proto::newSocks5PacketListener(server, so);
  return p;
}

Result<ProxyParts> httpParts(const OutboundOptions& o, const OutboundDialer& d, const EngineEnv& env) {
  const auto& h = std::get<HttpOutbound>(o.settings);
  ProxyParts p;
  p.networks = {"tcp"};
  p.packetErr = errorf("%s: an HTTP proxy carries no UDP", outboundName(o.type, o.tag));
  auto carrier = buildCarrier(o, d, env, true, false);
  if (!carrier) return fail(carrier.error());
  if (carrier->unsupported) {
    p.streamErr = carrier->unsupported;
    return p;
  }
  proto::HttpConnectOptions ho;
  ho.username = h.username;
  ho.password = h.password;
  ho.headers = h.headers;
  if (Error e = proto::checkHeaders(ho.headers)) return fail(errorf("%s: %w", outboundName(o.type, o.tag), e));
  p.stream = proto::newHttpConnectStreamDialer(carrier->endpoint, ho);
  return p;
}

}  // namespace

Result<OutboundPtr> buildProxyOutbound(const OutboundOptions& o, EnvPtr env) {
  OutboundDialer d(env, outboundName(o.type, o.tag), o.dial);
  if (o.multiplex.enabled) ignored(*env, o, "multiplex");
  if (o.tls.disableSni) ignored(*env, o, "tls.disable_sni");
  Result<ProxyParts> parts = fail(Error{});
  if (o.type == "trojan") parts = trojanParts(o, d, *env);
  else if (o.type == "shadowsocks") parts = shadowsocksParts(o, d);
  else if (o.type == "socks") parts = socksParts(o, d);
  else if (o.type == "http") parts = httpParts(o, d, *env);
  else if (o.type == "vless") parts = vlessParts(o, d, *env);
  else if (o.type == "vmess") parts = vmessParts(o, d, *env);
  else return fail(errorf("%s: no builder for this type", outboundName(o.type, o.tag)));
  if (!parts) return fail(parts.error());
  return OutboundPtr(std::make_shared<ProxyOutboundImpl>(o, std::move(env), std::move(*parts)));
}

}  // namespace lumarin::singbox
