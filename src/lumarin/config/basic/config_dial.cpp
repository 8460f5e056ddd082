// Direct dial endpoints: an address reached with a dialer (the device's own
// when none is configured).
#include "base/strconv.h"
#include "lumarin/config/basic/basic.h"

namespace lumarin::config {

namespace {

struct DialEndpointConfig {
  std::string address;
  ConfigNode dialer;
};

}  // namespace
}  // namespace lumarin::config

namespace lumarin::configyaml {
template <>
struct RecordTraits<config::DialEndpointConfig> {
  static constexpr const char* goType = "config.DialEndpointConfig";
  static constexpr auto fields() {
    using C = config::DialEndpointConfig;
    return std::make_tuple(field("address", &C::address), field("dialer", &C::dialer));
  }
};
}  // namespace lumarin::configyaml

namespace lumarin::config {

namespace {

Result<DialEndpointConfig> dialEndpointConfig(const ConfigNode& node) {
  if (node.isNil()) return fail(Error::make("endpoint config cannot be nil"));
  DialEndpointConfig cfg;
  if (const std::string* s = node.str()) {
    cfg.address = *s;
  } else if (node.isMap()) {
    if (Error e = configyaml::MapToAny(node, cfg)) return fail(e);
  } else {
    return fail(errorf("endpoint config of type %T is not supported", node));
  }
  auto hp = splitHostPort(cfg.address);
  if (!hp) return fail(errorf("invalid address format: %w", hp.error()));
  if (hp->first.empty()) return fail(Error::make("host must not be empty"));
  if (hp->second.empty()) return fail(Error::make("port must not be empty"));
  auto port = parseUint(hp->second, 10, 16);
  if (!port) return fail(errorf("invalid port number: %w", port.error()));
  if (*port == 0) return fail(Error::make("port must not be zero"));
  return cfg;
}

template <class C>
std::shared_ptr<const Endpoint<C>> endpointOver(std::shared_ptr<const Dialer<C>> dialer, std::string address) {
  ConnectionProviderInfo info{dialer->info.connType,
                              dialer->info.connType == ConnType::Direct ? address : dialer->info.firstHop};
  return std::make_shared<const Endpoint<C>>(
      Endpoint<C>{info, [dialer, address](Context ctx) { return dialer->dial(std::move(ctx), address); }});
}

}  // namespace

Task<Result<StreamEndpointPtr>> parseDirectStreamEndpoint(ProviderPtr p, Context ctx, ConfigNode node) {
  auto cfg = dialEndpointConfig(node);
  if (!cfg) co_return fail(cfg.error());
  auto dialer = co_await p->streamDialers->parse(ctx, cfg->dialer);
  if (!dialer) co_return fail(errorf("failed to create sub-dialer: %w", dialer.error()));
  co_return endpointOver<StreamConn>(*dialer, cfg->address);
}

Task<Result<PacketEndpointPtr>> parseDirectPacketEndpoint(ProviderPtr p, Context ctx, ConfigNode node) {
  auto cfg = dialEndpointConfig(node);
  if (!cfg) co_return fail(cfg.error());
  auto dialer = co_await p->packetDialers->parse(ctx, cfg->dialer);
  if (!dialer) co_return fail(errorf("failed to create sub-dialer: %w", dialer.error()));
  co_return endpointOver<Conn>(*dialer, cfg->address);
}

}  // namespace lumarin::config
