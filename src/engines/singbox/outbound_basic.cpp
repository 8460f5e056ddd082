// direct, block, and the outbounds of types this build does not speak.
#include "base/async.h"
#include "base/format.h"
#include "engines/singbox/outbound_dialer.h"
#include "engines/singbox/outbound_kinds.h"
#include "engines/singbox/proxy_outbound.h"

namespace lumarin::singbox {

bool Outbound::supports(std::string_view network) const {
  for (const auto& n : networks())
    if (n == network) return true;
  return false;
}

std::string outboundName(std::string_view type, std::string_view tag) { return format("outbound/%s[%s]", type, tag); }
std::string outboundName(const Outbound& o) { return outboundName(o.type(), o.tag()); }

Error notSupported(std::string_view what) {
  return Error::wrap(format("protocol %s is not supported by this build", what), {unsupportedError()});
}

namespace {

class DirectOutboundImpl final : public Outbound {
 public:
  DirectOutboundImpl(const OutboundOptions& o, EnvPtr env)
      : Outbound(o.type, o.tag), env_(env), dialer_(env, outboundName(o.type, o.tag), o.dial),
        settings_(std::get<DirectOutbound>(o.settings)), detour_(o.dial.detour) {}

  std::vector<std::string> networks() const override { return {"tcp", "udp"}; }

  Task<Result<EngineConnPtr>> dial(Context ctx, HostPort dest) override {
    ctx = withConnLogId(withCarrierSlot(ctx));
    dest = redirect(std::move(dest));
    auto op = dialer_.connectTcp(ctx, dest);
    auto c = co_await guardDial(env_, std::move(op));
    if (!c) {
      env_->log->log(LogLevel::Error, ctx, format("%s: open connection to %s: %v", outboundName(*this), dest.str(), c.error()));
      co_return fail(c.error());
    }
    env_->log->log(LogLevel::Info, ctx, format("%s: outbound connection to %s", outboundName(*this), dest.str()));
    co_return std::make_unique<EngineConn>(std::move(*c), false, *ctx.value(kCarrierSocket), tag());
  }

  Task<Result<PacketConnPtr>> listenPacket(Context ctx, HostPort dest) override {
    HostPort to = redirect(std::move(dest));
    auto op = dialer_.listenUdp(std::move(ctx), std::move(to));
    co_return co_await guardDial(env_, std::move(op));
  }

  std::vector<std::string> dependencies() const override {
    if (detour_.empty()) return {};
    return {detour_};
  }

 private:
  HostPort redirect(HostPort dest) const {
    if (!settings_.overrideAddress.empty()) dest.host = settings_.overrideAddress;
    if (settings_.overridePort != 0) dest.port = settings_.overridePort;
    return dest;
  }

  EnvPtr env_;
  OutboundDialer dialer_;
  DirectOutbound settings_;
  std::string detour_;
};

// Refuses everything: the peer of a blocked flow sees it closed at once.
class BlockOutboundImpl final : public Outbound {
 public:
  explicit BlockOutboundImpl(const OutboundOptions& o) : Outbound(o.type, o.tag) {}
  std::vector<std::string> networks() const override { return {"tcp", "udp"}; }
  Task<Result<EngineConnPtr>> dial(Context, HostPort) override { co_return fail(blocked()); }
  Task<Result<PacketConnPtr>> listenPacket(Context, HostPort) override { co_return fail(blocked()); }

 private:
  Error blocked() const { return Error::wrap(outboundName(*this) + ": blocked", {closedConnError()}); }
};

// A type parsed but not spoken: every dial says so.
class UnspokenOutbound final : public Outbound {
 public:
  UnspokenOutbound(const OutboundOptions& o, std::vector<std::string> networks)
      : Outbound(o.type, o.tag), networks_(std::move(networks)), detour_(o.dial.detour) {}
  std::vector<std::string> networks() const override { return networks_; }
  Task<Result<EngineConnPtr>> dial(Context, HostPort) override { co_return fail(notSupported(type())); }
  Task<Result<PacketConnPtr>> listenPacket(Context, HostPort) override { co_return fail(notSupported(type())); }
  std::vector<std::string> dependencies() const override {
    if (detour_.empty()) return {};
    return {detour_};
  }

 private:
  std::vector<std::string> networks_;
  std::string detour_;
};

}  // namespace

Result<OutboundPtr> buildOutbound(const OutboundOptions& o, EnvPtr env) {
  if (std::holds_alternative<DirectOutbound>(o.settings)) return OutboundPtr(std::make_shared<DirectOutboundImpl>(o, env));
  if (std::holds_alternative<BlockOutbound>(o.settings)) return OutboundPtr(std::make_shared<BlockOutboundImpl>(o));
  if (const auto* h = std::get_if<Hysteria2Outbound>(&o.settings))
    return OutboundPtr(std::make_shared<UnspokenOutbound>(o, networksOf(h->network)));
  if (std::holds_alternative<ForeignOutbound>(o.settings))
    return OutboundPtr(std::make_shared<UnspokenOutbound>(o, std::vector<std::string>{"tcp", "udp"}));
  return buildProxyOutbound(o, std::move(env));
}

}  // namespace lumarin::singbox
