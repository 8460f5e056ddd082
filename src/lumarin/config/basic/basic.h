// The basic transports: direct dial endpoints, WebSocket endpoints,
// Shadowsocks dialers and listeners, and the tcpudp pair. Each function is a
// sub-parser or fallback of the transport registry; the provider gives access
// to the registry's other parsers for nested nodes.
#pragma once

#include "lumarin/config/module.h"

namespace lumarin::config {

using ProviderPtr = std::shared_ptr<const TransportProvider>;

Task<Result<StreamEndpointPtr>> parseDirectStreamEndpoint(ProviderPtr p, Context ctx, ConfigNode node);
Task<Result<PacketEndpointPtr>> parseDirectPacketEndpoint(ProviderPtr p, Context ctx, ConfigNode node);

Task<Result<StreamEndpointPtr>> parseWebsocketStreamEndpoint(ProviderPtr p, Context ctx, ConfigNode node);
Task<Result<PacketEndpointPtr>> parseWebsocketPacketEndpoint(ProviderPtr p, Context ctx, ConfigNode node);

Task<Result<StreamDialerPtr>> parseShadowsocksStreamDialer(ProviderPtr p, Context ctx, ConfigNode node);
Task<Result<PacketDialerPtr>> parseShadowsocksPacketDialer(ProviderPtr p, Context ctx, ConfigNode node);
Task<Result<PacketListenerPtr>> parseShadowsocksPacketListener(ProviderPtr p, Context ctx, ConfigNode node);
// The transport-pair fallback: both halves from one Shadowsocks node.
Task<Result<TransportPairPtr>> parseShadowsocksTransportPair(ProviderPtr p, Context ctx, ConfigNode node);

Task<Result<TransportPairPtr>> parseTCPUDP(ProviderPtr p, Context ctx, ConfigNode node);

}  // namespace lumarin::config
