#include "engines/xray/carrier.h"

#include <set>

#include <boost/asio/ip/address.hpp>

#include "base/direct.h"
#include "base/format.h"
#include "base/runtime.h"
#include "engines/proto/h2/h2_carrier.h"
#include "engines/proto/httpupgrade/http_upgrade_carrier.h"
#include "engines/proto/tcp/tcp_carrier.h"
#include "engines/proto/tls/tls_carrier.h"
#include "engines/proto/websocket/ws_carrier.h"
#include "engines/xray/context_slots.h"
#include "engines/xray/dns_client.h"
#include "engines/xray/loader_detail.h"

namespace lumarin::xray {

const Error& notSupportedByBuildError() {
  static const Error e = Error::make("not supported by this build");
  return e;
}

Error notSupported(std::string_view what) {
  return Error::wrap(format("protocol %s is not supported by this build", what), {notSupportedByBuildError()});
}

namespace {

// The fd of the connection a dial made, for the system-dialer wrapper.
struct DialFd {
  int fd = -1;
};
const ContextKey<std::shared_ptr<DialFd>> kDialFd{"xray dial fd"};

proto::TcpCarrierOptions tcpOptions(const SockoptConfig& so, const Hooks& hooks) {
  proto::TcpCarrierOptions o;
  o.userTimeout = std::chrono::milliseconds(so.tcpUserTimeoutMs);
  o.keepAlive = so.tcpKeepAlive;
  o.controller = hooks.socketController;
  o.onDial = [hook = hooks.carrierDial](const Context& ctx, int fd, const HostPort& server) {
    if (const auto* slot = ctx.value(kCarrierSlot); slot && *slot) (*slot)->record(fd, server);
    if (const auto* rec = ctx.value(kDialFd); rec && *rec) (*rec)->fd = fd;
    if (hook) hook(ctx, fd, server);
  };
  return o;
}

Task<Result<StreamConnPtr>> connectWrapped(StreamEndpointPtr inner, Hooks hooks, Context ctx) {
  auto rec = std::make_shared<DialFd>();
  auto conn = co_await inner->connect(ctx.withValue(kDialFd, rec));
  if (!conn || rec->fd < 0) co_return conn;
  co_return hooks.systemDialerWrapper(ctx, rec->fd, std::move(*conn));
}

// A TCP carrier whose direct connections pass the system-dialer wrapper.
StreamEndpointPtr tcpCarrier(HostPort server, const SockoptConfig& so, const Hooks& hooks, StreamDialerPtr via) {
  auto opts = tcpOptions(so, hooks);
  opts.via = std::move(via);
  bool chained = static_cast<bool>(opts.via);
  StreamEndpointPtr inner = proto::newTcpCarrier(std::move(server), std::move(opts));
  if (chained || !hooks.systemDialerWrapper) return inner;
  ConnectionProviderInfo info = inner->info;
  return std::make_shared<const StreamEndpoint>(
      StreamEndpoint{info, [inner, hooks](Context ctx) { return connectWrapped(inner, hooks, std::move(ctx)); }});
}

Task<Result<StreamConnPtr>> dialThroughHop(ChainHops hops, std::string via, Context ctx, std::string address) {
  StreamDialerPtr d = hops.stream ? hops.stream(via) : nullptr;
  if (!d) co_return fail(errorf("xray: the outbound %q to dial through carries no TCP or is not there", via));
  co_return co_await d->dial(std::move(ctx), std::move(address));
}

Task<Result<ConnPtr>> packetThroughHop(ChainHops hops, std::string via, Context ctx, std::string address) {
  PacketDialerPtr d = hops.packet ? hops.packet(via) : nullptr;
  if (!d) co_return fail(errorf("xray: the outbound %q to dial through carries no UDP or is not there", via));
  co_return co_await d->dial(std::move(ctx), std::move(address));
}

Task<Result<ConnPtr>> directUdp(std::string server, Context ctx) { return dialUdp(std::move(ctx), std::move(server)); }

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// The Host a layer above TLS names: its own setting, a Host header, the
// TLS server name, else the layer's default (the server address).
std::string hostFor(const std::string& own, const Headers& headers, const StreamConfig& s) {
  if (!own.empty()) return own;
  for (const auto& [k, v] : headers)
    if (detail::lower(k) == "host") return v;
  if (s.security == "tls" && !s.tls.serverName.empty()) return s.tls.serverName;
  return "";
}

Headers withoutHost(const Headers& h) {
  Headers out;
  for (const auto& kv : h)
    if (detail::lower(kv.first) != "host") out.push_back(kv);
  return out;
}

}  // namespace

StreamDialerPtr chainDialer(const ChainHops& hops, const std::string& via) {
  return std::make_shared<const StreamDialer>(
      StreamDialer{{ConnType::Tunneled, ""}, [hops, via](Context ctx, std::string address) {
                     return dialThroughHop(hops, via, std::move(ctx), std::move(address));
                   }});
}

PacketDialerPtr chainPacketDialer(const ChainHops& hops, const std::string& via) {
  return std::make_shared<const PacketDialer>(
      PacketDialer{{ConnType::Tunneled, ""}, [hops, via](Context ctx, std::string address) {
                     return packetThroughHop(hops, via, std::move(ctx), std::move(address));
                   }});
}

Result<StreamEndpointPtr> buildStreamCarrier(const OutboundConfig& o, const ServerAddr& server, const BuildDeps& deps) {
  const StreamConfig& s = o.stream;
  static const std::set<std::string> kSpoken = {"tcp", "ws", "h2", "httpupgrade"};
  if (!kSpoken.contains(s.network)) return fail(notSupported(s.network));
  if (s.tcpHeaderType != "none") return fail(notSupported("tcp/" + s.tcpHeaderType + "-header"));
  if (s.security != "none" && s.security != "tls") return fail(notSupported(s.security));

  HostPort hp{server.address, server.port};
  const std::string& via = o.viaTag();
  StreamEndpointPtr ep = tcpCarrier(hp, s.sockopt, deps.hooks, via.empty() ? nullptr : chainDialer(deps.hops, via));

  if (s.security == "tls") {
    proto::TlsOptions t;
    t.serverName = s.tls.serverName.empty() && !isIpLiteral(server.address) ? server.address : s.tls.serverName;
    t.alpn = s.tls.alpn;
    // HTTP/2 needs its ALPN; xray offers it for the h2 transport.
    if (s.network == "h2" && t.alpn.empty()) t.alpn = {"h2"};
    t.allowInsecure = s.tls.allowInsecure;
    t.fingerprint = detail::lower(s.tls.fingerprint);
    for (const auto& d : s.tls.pinnedPeerCertificateChainSha256) {
      auto digest = proto::parseCertDigest(d);
      if (!digest) return fail(errorf("tlsSettings.pinnedPeerCertificateChainSha256: %w", digest.error()));
      t.pinnedCertSha256.push_back(*digest);
    }
    auto tls = proto::newTlsCarrier(ep, std::move(t));
    if (!tls) return fail(errorf("tls: %w", tls.error()));
    ep = *tls;
  }

  Result<StreamEndpointPtr> layer = ep;
  if (s.network == "ws") {
    proto::WsOptions w;
    w.host = hostFor(s.ws.host, s.ws.headers, s);
    w.path = s.ws.path.empty() ? "/" : s.ws.path;
    w.headers = withoutHost(s.ws.headers);
    w.maxEarlyData = s.ws.maxEarlyData;
    if (!s.ws.earlyDataHeaderName.empty()) w.earlyDataHeader = s.ws.earlyDataHeaderName;
    layer = proto::newWebSocketCarrier(ep, std::move(w));
  } else if (s.network == "h2") {
    proto::H2Options h;
    h.hosts = s.http.host;
    if (h.hosts.empty()) {
      std::string host = hostFor("", s.http.headers, s);
      if (!host.empty()) h.hosts = {host};
    }
    h.path = s.http.path.empty() ? "/" : s.http.path;
    h.method = s.http.method.empty() ? "PUT" : s.http.method;
    h.headers = withoutHost(s.http.headers);
    layer = proto::newH2Carrier(ep, std::move(h));
  } else if (s.network == "httpupgrade") {
    proto::HttpUpgradeOptions u;
    u.host = hostFor(s.httpUpgrade.host, s.httpUpgrade.headers, s);
    u.path = s.httpUpgrade.path.empty() ? "/" : s.httpUpgrade.path;
    u.headers = withoutHost(s.httpUpgrade.headers);
    layer = proto::newHttpUpgradeCarrier(ep, std::move(u));
  }
  if (!layer) return fail(errorf("%s: %w", s.network, layer.error()));
  return *layer;
}

Result<PacketEndpointPtr> buildPacketCarrier(const OutboundConfig& o, const ServerAddr& server, const BuildDeps& deps) {
  const StreamConfig& s = o.stream;
  if (s.network != "tcp" || s.security != "none" || s.tcpHeaderType != "none")
    return fail(errorf("UDP is not carried over %s/%s", s.network, s.security));
  std::string text = HostPort{server.address, server.port}.str();
  const std::string& via = o.viaTag();
  if (via.empty())
    return std::make_shared<const PacketEndpoint>(
        PacketEndpoint{{ConnType::Direct, text}, [text](Context ctx) { return directUdp(text, std::move(ctx)); }});
  PacketDialerPtr hop = chainPacketDialer(deps.hops, via);
  return std::make_shared<const PacketEndpoint>(PacketEndpoint{
      {ConnType::Tunneled, ""}, [hop, text](Context ctx) { return hop->dial(std::move(ctx), text); }});
}

// ---- freedom ------------------------------------------------------------

namespace {

// The families a domain strategy asks for; both false: leave names to the
// dial (AsIs).
void strategyFamilies(const std::string& strategy, bool& want4, bool& want6) {
  std::string l = detail::lower(strategy);
  want4 = want6 = false;
  if (l == "asis" || l.empty()) return;
  want4 = l.find("ipv6") == std::string::npos || l.find("ipv4") != std::string::npos;
  want6 = l.find("ipv4") == std::string::npos || l.find("ipv6") != std::string::npos;
}

Task<Result<StreamConnPtr>> freedomDial(FreedomSettings s, SockoptConfig so, Hooks hooks, std::shared_ptr<DnsClient> dns,
                                        Context ctx, std::string address) {
  auto hp = parseHostPort(address);
  if (!hp) co_return fail(errorf("xray: invalid address %q", address));
  if (s.redirect) {
    if (!s.redirect->address.empty()) hp->host = s.redirect->address;
    if (s.redirect->port) hp->port = s.redirect->port;
  }
  bool want4, want6;
  strategyFamilies(s.domainStrategy, want4, want6);
  if ((want4 || want6) && dns && !isIpLiteral(hp->host)) {
    auto ips = co_await dns->lookup(hp->host, want4, want6);
    if (!ips) co_return fail(ips.error());
    hp->host = ips->front();
  }
  StreamEndpointPtr carrier = tcpCarrier(*hp, so, hooks, nullptr);
  co_return co_await carrier->connect(std::move(ctx));
}

// freedom's datagrams: redirected, names from dns.hosts, the rest resolved
// by the socket.
class FreedomPacketConn final : public PacketConn {
 public:
  FreedomPacketConn(PacketConnPtr inner, FreedomSettings s, std::shared_ptr<DnsClient> dns)
      : inner_(std::move(inner)), s_(std::move(s)), dns_(std::move(dns)) {}
  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override { return inner_->readFrom(buf); }
  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override {
    HostPort to = dst;
    if (s_.redirect) {
      if (!s_.redirect->address.empty()) to.host = s_.redirect->address;
      if (s_.redirect->port) to.port = s_.redirect->port;
    }
    if (dns_ && !isIpLiteral(to.host))
      if (auto st = dns_->lookupStatic(to.host); st && !st->empty()) to.host = st->front();
    // A coroutine, so that `to` outlives the inner write that refers to it.
    co_return co_await inner_->writeTo(buf, to);
  }
  Error close() override { return inner_->close(); }
  void setReadDeadline(std::optional<TimePoint> t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { inner_->setWriteDeadline(t); }
  HostPort localAddr() const override { return inner_->localAddr(); }

 private:
  PacketConnPtr inner_;
  FreedomSettings s_;
  std::shared_ptr<DnsClient> dns_;
};

Task<Result<PacketConnPtr>> freedomListen(FreedomSettings s, std::shared_ptr<DnsClient> dns, Context ctx) {
  auto pc = co_await listenUdp(std::move(ctx));
  if (!pc) co_return fail(pc.error());
  co_return std::make_unique<FreedomPacketConn>(std::move(*pc), std::move(s), std::move(dns));
}

// A listener's connection bound to one address.
class BoundPacketConn final : public Conn {
 public:
  BoundPacketConn(PacketConnPtr pc, HostPort to) : pc_(std::move(pc)), to_(std::move(to)) {}
  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    auto r = co_await pc_->readFrom(buf);
    if (!r) co_return fail(r.error());
    co_return r->first;
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override { return pc_->writeTo(buf, to_); }
  Error close() override { return pc_->close(); }
  void setReadDeadline(std::optional<TimePoint> t) override { pc_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { pc_->setWriteDeadline(t); }
  HostPort localAddr() const override { return pc_->localAddr(); }
  HostPort remoteAddr() const override { return to_; }

 private:
  PacketConnPtr pc_;
  HostPort to_;
};

Task<Result<ConnPtr>> bindListener(PacketListenerPtr l, Context ctx, std::string address) {
  auto hp = parseHostPort(address);
  if (!hp) co_return fail(errorf("xray: invalid address %q", address));
  auto pc = co_await l->listenPacket(std::move(ctx));
  if (!pc) co_return fail(pc.error());
  co_return std::make_unique<BoundPacketConn>(std::move(*pc), *hp);
}

}  // namespace

StreamDialerPtr newFreedomStreamDialer(const FreedomSettings& s, const SockoptConfig& so, const BuildDeps& deps) {
  return std::make_shared<const StreamDialer>(
      StreamDialer{{ConnType::Direct, ""}, [s, so, hooks = deps.hooks, dns = deps.dns](Context ctx, std::string address) {
                     return freedomDial(s, so, hooks, dns, std::move(ctx), std::move(address));
                   }});
}

PacketListenerPtr newFreedomPacketListener(const FreedomSettings& s, const BuildDeps& deps) {
  return std::make_shared<const PacketListener>(
      PacketListener{{ConnType::Direct, ""}, [s, dns = deps.dns](Context ctx) { return freedomListen(s, dns, std::move(ctx)); }});
}

PacketDialerPtr packetDialerFromListener(PacketListenerPtr listener) {
  ConnectionProviderInfo info = listener->info;
  return std::make_shared<const PacketDialer>(PacketDialer{
      info, [l = std::move(listener)](Context ctx, std::string address) { return bindListener(l, std::move(ctx), std::move(address)); }});
}

}  // namespace lumarin::xray
