// tcpudp: a transport pair from any stream dialer and any packet listener.
#include "lumarin/config/basic/basic.h"

namespace lumarin::config {

namespace {
struct TCPUDPConfig {
  ConfigNode tcp;
  ConfigNode udp;
};
}  // namespace
}  // namespace lumarin::config

namespace lumarin::configyaml {
template <>
struct RecordTraits<config::TCPUDPConfig> {
  static constexpr const char* goType = "config.TCPUDPConfig";
  static constexpr auto fields() {
    using C = config::TCPUDPConfig;
    return std::make_tuple(field("tcp", &C::tcp), field("udp", &C::udp));
  }
};
}  // namespace lumarin::configyaml

namespace lumarin::config {

Task<Result<TransportPairPtr>> parseTCPUDP(ProviderPtr p, Context ctx, ConfigNode node) {
  TCPUDPConfig cfg;
  if (Error e = configyaml::MapToAny(node, cfg)) co_return fail(errorf("invalid config format: %w", e));
  auto sd = co_await p->streamDialers->parse(ctx, cfg.tcp);
  if (!sd) co_return fail(errorf("failed to parse StreamDialer: %w", sd.error()));
  auto pl = co_await p->packetListeners->parse(ctx, cfg.udp);
  if (!pl) co_return fail(errorf("failed to parse PacketListener: %w", pl.error()));
  co_return std::make_shared<const TransportPair>(TransportPair{*sd, *pl});
}

}  // namespace lumarin::config
