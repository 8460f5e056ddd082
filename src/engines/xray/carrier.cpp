#include "engines/xray/carrier.h"

#include <boost/asio/ip/address.hpp>

#include "base/direct.h"
#include "base/format.h"
#include "base/runtime.h"
#include "engines/proto/common/dial_trace.h"
#include "engines/xray/direct_tcp.h"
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

DirectTcpOptions tcpOptions(const SockoptConfig& so, const BuildDeps& deps) {
  DirectTcpOptions o;
  o.hooks = deps.hooks;
  o.userTimeout = std::chrono::milliseconds(so.tcpUserTimeoutMs);
  o.keepAlive = so.tcpKeepAlive;
  return o;
}

Task<Result<StreamConnPtr>> dialThroughHop(ChainHops hops, std::string via, std::string server, Context ctx) {
  StreamDialerPtr d = hops.stream ? hops.stream(via) : nullptr;
  if (!d) co_return fail(errorf("xray: the outbound %q to dial through carries no TCP or is not there", via));
  auto r = co_await d->dial(ctx, server);
  if (r)
    if (auto* trace = proto::dialTrace(ctx)) proto::DialTrace::mark(trace->chainFirstHopUp, Runtime::get().clock().now());
  co_return r;
}

Task<Result<ConnPtr>> packetThroughHop(ChainHops hops, std::string via, std::string server, Context ctx) {
  PacketDialerPtr d = hops.packet ? hops.packet(via) : nullptr;
  if (!d) co_return fail(errorf("xray: the outbound %q to dial through carries no UDP or is not there", via));
  co_return co_await d->dial(ctx, server);
}

Task<Result<ConnPtr>> directUdp(std::string server, Context ctx) { return dialUdp(std::move(ctx), std::move(server)); }

}  // namespace

Result<StreamEndpointPtr> buildStreamCarrier(const OutboundConfig& o, const ServerAddr& server, const BuildDeps& deps) {
  const StreamConfig& s = o.stream;
  if (s.network != "tcp") return fail(notSupported(s.network));
  if (s.tcpHeaderType != "none") return fail(notSupported("tcp/" + s.tcpHeaderType + "-header"));
  if (s.security != "none") return fail(notSupported(s.security));

  HostPort hp{server.address, server.port};
  const std::string& via = o.viaTag();
  if (via.empty()) return newDirectTcpEndpoint(hp, tcpOptions(s.sockopt, deps));
  return std::make_shared<const StreamEndpoint>(
      StreamEndpoint{{ConnType::Tunneled, ""}, [hops = deps.hops, via, text = hp.str()](Context ctx) {
                       return dialThroughHop(hops, via, text, std::move(ctx));
                     }});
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
  return std::make_shared<const PacketEndpoint>(PacketEndpoint{
      {ConnType::Tunneled, ""},
      [hops = deps.hops, via, text](Context ctx) { return packetThroughHop(hops, via, text, std::move(ctx)); }});
}

// ---- freedom ------------------------------------------------------------

namespace {

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// The families a domain strategy asks for; both false: leave names to the
// dial (AsIs).
void strategyFamilies(const std::string& strategy, bool& want4, bool& want6) {
  std::string l = detail::lower(strategy);
  want4 = want6 = false;
  if (l == "asis" || l.empty()) return;
  want4 = l.find("ipv6") == std::string::npos || l.find("ipv4") != std::string::npos;
  want6 = l.find("ipv4") == std::string::npos || l.find("ipv6") != std::string::npos;
}

Task<Result<StreamConnPtr>> freedomDial(FreedomSettings s, DirectTcpOptions opts, std::shared_ptr<DnsClient> dns, Context ctx,
                                        std::string address) {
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
  co_return co_await dialDirectTcp(std::move(ctx), *hp, std::move(opts));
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
    return inner_->writeTo(buf, to);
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
      StreamDialer{{ConnType::Direct, ""}, [s, opts = tcpOptions(so, deps), dns = deps.dns](Context ctx, std::string address) {
                     return freedomDial(s, opts, dns, std::move(ctx), std::move(address));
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
