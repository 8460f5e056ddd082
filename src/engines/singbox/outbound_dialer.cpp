#include "engines/singbox/outbound_dialer.h"

#include <net/if.h>
#include <sys/socket.h>

#include "base/async.h"
#include "base/direct.h"
#include "base/format.h"
#include "engines/proto/stack/bound_packet.h"
#include "engines/singbox/outbound.h"

namespace lumarin::singbox {

namespace {

using Impl = OutboundDialer::Impl;

Result<std::shared_ptr<Outbound>> detourOf(const Impl& d) {
  auto via = d.env->outbound(d.dial.detour);
  if (!via) return fail(errorf("%s: detour %q is gone", d.owner, d.dial.detour));
  return via;
}

proto::TcpCarrierOptions carrierOptions(const Impl& d) {
  proto::TcpCarrierOptions o;
  o.connectTimeout = d.dial.connectTimeout > Duration::zero() ? d.dial.connectTimeout : d.env->deps.connectTimeout;
  o.userTimeout = d.env->deps.tcpUserTimeout;
  uint32_t mark = d.dial.routingMark != 0 ? d.dial.routingMark : d.env->defaultMark;
  std::string iface = !d.dial.bindInterface.empty() ? d.dial.bindInterface : d.env->defaultInterface;
  o.controller = [mark, iface, hook = d.env->deps.socketController](int fd) -> Error {
    if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return errorf("setsockopt SO_MARK: %w", systemError(errno));
    if (!iface.empty() &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.data(), static_cast<socklen_t>(iface.size())) != 0)
      return errorf("setsockopt SO_BINDTODEVICE %s: %w", iface, systemError(errno));
    return hook ? hook(fd) : Error{};
  };
  o.onDial = [hook = d.env->deps.carrierDialHook](const Context& ctx, int fd, const HostPort& server) {
    if (const auto* slot = ctx.value(kCarrierSocket); slot && *slot) (*slot)->record(fd);
    if (hook) hook(ctx, fd, server);
  };
  return o;
}

Task<Result<StreamConnPtr>> connectTcpImpl(std::shared_ptr<const Impl> d, Context ctx, HostPort dest) {
  if (d->env->closed) co_return fail(instanceClosedError());
  if (!d->dial.detour.empty()) {
    auto via = detourOf(*d);
    if (!via) co_return fail(via.error());
    auto c = co_await (*via)->dial(ctx, dest);
    if (!c) co_return fail(c.error());
    co_return StreamConnPtr(std::move(*c));
  }
  auto addrs = co_await d->env->dns->lookup(ctx, dest.host, d->dial.domainStrategy, d->dial.domainResolver);
  if (!addrs) co_return fail(errorf("dial tcp %s: %w", dest.str(), addrs.error()));
  auto opts = carrierOptions(*d);
  Error first;
  for (const auto& a : *addrs) {
    StreamEndpointPtr carrier = proto::newTcpCarrier(HostPort{a, dest.port}, opts);
    auto c = co_await carrier->connect(ctx);
    if (c) co_return std::move(*c);
    if (!first) first = c.error();
    if (ctx.done()) break;
  }
  co_return fail(first);
}

Task<Result<PacketConnPtr>> listenUdpImpl(std::shared_ptr<const Impl> d, Context ctx, HostPort dest) {
  if (d->env->closed) co_return fail(instanceClosedError());
  if (!d->dial.detour.empty()) {
    auto via = detourOf(*d);
    if (!via) co_return fail(via.error());
    co_return co_await (*via)->listenPacket(ctx, dest);
  }
  co_return co_await listenUdp(ctx);
}

Task<Result<ConnPtr>> udpToServer(std::shared_ptr<const Impl> d, Context ctx, HostPort server) {
  if (!d->dial.detour.empty()) {
    auto pc = co_await listenUdpImpl(d, ctx, server);
    if (!pc) co_return fail(pc.error());
    co_return proto::bindPacketConn(std::move(*pc), server);
  }
  if (d->env->closed) co_return fail(instanceClosedError());
  auto addrs = co_await d->env->dns->lookup(ctx, server.host, d->dial.domainStrategy, d->dial.domainResolver);
  if (!addrs) co_return fail(errorf("dial udp %s: %w", server.str(), addrs.error()));
  std::string address = HostPort{addrs->front(), server.port}.str();
  co_return co_await dialUdp(ctx, address);
}

Task<Result<ConnPtr>> udpDial(std::shared_ptr<const Impl> d, Context ctx, std::string address) {
  auto hp = parseHostPort(address);
  if (!hp) co_return fail(hp.error());
  co_return co_await udpToServer(std::move(d), std::move(ctx), std::move(*hp));
}

}  // namespace

const Error& instanceClosedError() {
  static const Error e = Error::wrap("singbox instance closed", {closedConnError()});
  return e;
}

OutboundDialer::OutboundDialer(EnvPtr env, std::string ownerTag, DialOptions dial)
    : impl_(std::make_shared<const Impl>(Impl{std::move(env), std::move(ownerTag), std::move(dial)})) {}

Task<Result<StreamConnPtr>> OutboundDialer::connectTcp(Context ctx, HostPort dest) const {
  return connectTcpImpl(impl_, std::move(ctx), std::move(dest));
}

StreamEndpointPtr OutboundDialer::tcpEndpoint(HostPort server) const {
  ConnectionProviderInfo info{direct() ? ConnType::Direct : ConnType::Tunneled, server.str()};
  return std::make_shared<const StreamEndpoint>(
      StreamEndpoint{info, [d = impl_, server](Context ctx) { return connectTcpImpl(d, std::move(ctx), server); }});
}

Task<Result<PacketConnPtr>> OutboundDialer::listenUdp(Context ctx, HostPort dest) const {
  return listenUdpImpl(impl_, std::move(ctx), std::move(dest));
}

PacketEndpointPtr OutboundDialer::udpEndpoint(HostPort server) const {
  ConnectionProviderInfo info{direct() ? ConnType::Direct : ConnType::Tunneled, server.str()};
  return std::make_shared<const PacketEndpoint>(
      PacketEndpoint{info, [d = impl_, server](Context ctx) { return udpToServer(d, std::move(ctx), server); }});
}

PacketDialerPtr OutboundDialer::udpDialer() const {
  ConnectionProviderInfo info{direct() ? ConnType::Direct : ConnType::Tunneled, ""};
  return std::make_shared<const PacketDialer>(PacketDialer{
      info, [d = impl_](Context ctx, std::string address) { return udpDial(d, std::move(ctx), std::move(address)); }});
}

}  // namespace lumarin::singbox
