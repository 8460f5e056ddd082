// WebSocket endpoints: a stream or packet connection inside a WebSocket that
// runs over another stream endpoint.
#include "base/url.h"
#include "engines/proto/websocket/ws_client.h"
#include "lumarin/config/basic/basic.h"
#include "lumarin/useragent.h"

namespace lumarin::config {

namespace {
struct WebsocketEndpointConfig {
  std::string url;
  ConfigNode endpoint;
};
}  // namespace
}  // namespace lumarin::config

namespace lumarin::configyaml {
template <>
struct RecordTraits<config::WebsocketEndpointConfig> {
  static constexpr const char* goType = "config.WebsocketEndpointConfig";
  static constexpr auto fields() {
    using C = config::WebsocketEndpointConfig;
    return std::make_tuple(field("url", &C::url), field("endpoint", &C::endpoint));
  }
};
}  // namespace lumarin::configyaml

namespace lumarin::config {

namespace {

struct Prepared {
  std::string url;  // normalised
  StreamEndpointPtr inner;
};

Task<Result<Prepared>> prepare(ProviderPtr p, Context ctx, ConfigNode node) {
  WebsocketEndpointConfig cfg;
  if (Error e = configyaml::MapToAny(node, cfg)) co_return fail(errorf("invalid config format: %w", e));
  auto u = parseUrl(cfg.url);
  if (!u) co_return fail(errorf("url is invalid: %w", u.error()));
  std::string port = u->port();
  if (port.empty()) {
    // Without a port the scheme decides it; http(s) means ws(s).
    if (u->scheme == "ws" || u->scheme == "http") {
      u->scheme = "ws";
      port = "80";
    } else if (u->scheme == "wss" || u->scheme == "https") {
      u->scheme = "wss";
      port = "443";
    }
  }
  if (cfg.endpoint.isNil()) cfg.endpoint = ConfigNode(joinHostPort(u->hostname(), port));
  auto inner = co_await p->streamEndpoints->parse(ctx, cfg.endpoint);
  if (!inner) co_return fail(errorf("failed to parse websocket endpoint: %w", inner.error()));
  co_return Prepared{u->String(), *inner};
}

ws::ClientOptions clientOptions(const Prepared& prep) {
  StreamEndpointPtr inner = prep.inner;
  // The endpoint owns the graceful closes of its connections: they end with
  // it at the latest.
  return ws::ClientOptions{prep.url,
                           [inner](Context ctx) { return inner->connect(std::move(ctx)); },
                           {{"User-Agent", coreUserAgent()}},
                           std::make_shared<TaskGroup>("websocket endpoint")};
}

}  // namespace

Task<Result<StreamEndpointPtr>> parseWebsocketStreamEndpoint(ProviderPtr p, Context ctx, ConfigNode node) {
  auto prep = co_await prepare(p, ctx, std::move(node));
  if (!prep) co_return fail(prep.error());
  ws::ClientOptions opts = clientOptions(*prep);
  co_return std::make_shared<const StreamEndpoint>(
      StreamEndpoint{prep->inner->info, [opts](Context c) { return ws::dialStream(std::move(c), opts); }});
}

Task<Result<PacketEndpointPtr>> parseWebsocketPacketEndpoint(ProviderPtr p, Context ctx, ConfigNode node) {
  auto prep = co_await prepare(p, ctx, std::move(node));
  if (!prep) co_return fail(prep.error());
  ws::ClientOptions opts = clientOptions(*prep);
  co_return std::make_shared<const PacketEndpoint>(
      PacketEndpoint{prep->inner->info, [opts](Context c) { return ws::dialPacket(std::move(c), opts); }});
}

}  // namespace lumarin::config
