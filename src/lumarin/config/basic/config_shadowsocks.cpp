// Shadowsocks sub-parsers: stream dialer, packet dialer, packet listener and
// the transport-pair fallback.
#include "lumarin/config/basic/basic.h"
#include "lumarin/config/basic/shadowsocks_config.h"

#include "engines/proto/shadowsocks/packet_listener.h"
#include "engines/proto/shadowsocks/stream_dialer.h"

namespace lumarin::config {

namespace {

struct Params {
  ShadowsocksConfig cfg;
  ss::Key key;
  ss::SaltGeneratorPtr salts;  // null without a prefix
};

Result<Params> shadowsocksParams(const ConfigNode& node) {
  auto cfg = parseShadowsocksConfig(node);
  if (!cfg) return fail(cfg.error());
  if (cfg->cipher.empty()) return fail(Error::make("cipher must not be empty"));
  if (cfg->secret.empty()) return fail(Error::make("secret must not be empty"));
  auto key = ss::newShadowsocksKey(cfg->cipher, cfg->secret);
  if (!key) return fail(errorf("invalid cipher: %w", key.error()));
  ss::SaltGeneratorPtr salts;
  if (cfg->prefix && !cfg->prefix->empty()) {
    auto prefix = parseShadowsocksPrefix(*cfg->prefix);
    if (!prefix) return fail(errorf("invalid prefix: %w", prefix.error()));
    salts = ss::newPrefixSaltGenerator(std::move(*prefix));
  }
  return Params{std::move(*cfg), std::move(*key), std::move(salts)};
}

Task<Result<StreamDialerPtr>> streamDialer(ProviderPtr p, Context ctx, const Params& params) {
  auto ep = co_await p->streamEndpoints->parse(ctx, params.cfg.endpoint);
  if (!ep) co_return fail(errorf("failed to create StreamEndpoint: %w", ep.error()));
  co_return ss::newShadowsocksStreamDialer(*ep, params.key, params.salts);
}

Task<Result<PacketListenerPtr>> packetListener(ProviderPtr p, Context ctx, const Params& params, bool prefixedSalts) {
  auto ep = co_await p->packetEndpoints->parse(ctx, params.cfg.endpoint);
  if (!ep) co_return fail(errorf("failed to create PacketEndpoint: %w", ep.error()));
  co_return ss::newShadowsocksPacketListener(*ep, params.key, prefixedSalts ? params.salts : nullptr);
}

}  // namespace

Task<Result<StreamDialerPtr>> parseShadowsocksStreamDialer(ProviderPtr p, Context ctx, ConfigNode node) {
  auto params = shadowsocksParams(node);
  if (!params) co_return fail(params.error());
  co_return co_await streamDialer(p, ctx, *params);
}

Task<Result<PacketListenerPtr>> parseShadowsocksPacketListener(ProviderPtr p, Context ctx, ConfigNode node) {
  auto params = shadowsocksParams(node);
  if (!params) co_return fail(params.error());
  co_return co_await packetListener(p, ctx, *params, true);
}

Task<Result<PacketDialerPtr>> parseShadowsocksPacketDialer(ProviderPtr p, Context ctx, ConfigNode node) {
  auto params = shadowsocksParams(node);
  if (!params) co_return fail(params.error());
  auto ep = co_await p->packetEndpoints->parse(ctx, params->cfg.endpoint);
  if (!ep) co_return fail(errorf("failed to create PacketEndpoint: %w", ep.error()));
  co_return ss::newShadowsocksPacketDialer(*ep, params->key, params->salts);
}

Task<Result<TransportPairPtr>> parseShadowsocksTransportPair(ProviderPtr p, Context ctx, ConfigNode node) {
  auto params = shadowsocksParams(node);
  if (!params) co_return fail(params.error());
  auto sd = co_await streamDialer(p, ctx, *params);
  if (!sd) co_return fail(sd.error());
  // Packets of the pair always use fully random salts; only the stream half
  // carries the prefix.
  auto pl = co_await packetListener(p, ctx, *params, false);
  if (!pl) co_return fail(pl.error());
  co_return std::make_shared<const TransportPair>(TransportPair{*sd, *pl});
}

}  // namespace lumarin::config
