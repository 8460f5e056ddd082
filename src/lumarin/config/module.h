// The transport registry: six parsers that refer to each other and turn
// configuration nodes into endpoints, dialers, packet listeners and
// transport pairs. The basic transports are built in here; each in-core
// engine adds its `$type` to the transport-pair parser with
// registerTransportPairType, called from registerCoreMethods()
// (lumarin/core.h) before any provider is made, never from a static
// initializer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/net.h"
#include "configyaml/type_parser.h"

namespace lumarin::config {

using configyaml::ConfigNode;
using configyaml::TypeParser;

struct TransportProvider {
  std::shared_ptr<TypeParser<StreamEndpointPtr>> streamEndpoints;
  std::shared_ptr<TypeParser<PacketEndpointPtr>> packetEndpoints;
  std::shared_ptr<TypeParser<StreamDialerPtr>> streamDialers;
  std::shared_ptr<TypeParser<PacketDialerPtr>> packetDialers;
  std::shared_ptr<TypeParser<PacketListenerPtr>> packetListeners;
  std::shared_ptr<TypeParser<TransportPairPtr>> transportPairs;
  StreamDialerPtr baseStreamDialer;
  PacketDialerPtr basePacketDialer;

  Task<Result<TransportPairPtr>> parseTransport(Context ctx, ConfigNode node) const {
    return transportPairs->parse(std::move(ctx), std::move(node));
  }
};
using TransportProviderPtr = std::shared_ptr<const TransportProvider>;

// Builds the six parsers over the device's direct dialers.
std::shared_ptr<TransportProvider> NewDefaultTransportProvider(StreamDialerPtr baseStreamDialer,
                                                               PacketDialerPtr basePacketDialer);

// A sub-parser of the transport-pair parser, given the provider it belongs
// to (held weakly by the registry's caller).
using PairSubParser = std::function<Task<Result<TransportPairPtr>>(std::shared_ptr<const TransportProvider>, Context,
                                                                   ConfigNode)>;
// Adds a transport type to every provider made afterwards; replaces a type
// of the same name. Called by registerCoreMethods().
void registerTransportPairType(const std::string& name, PairSubParser parser);

// Go type names of the parsers' products, as "%T" prints them.
inline constexpr const char* kStreamEndpointType = "*config.Endpoint[transport.StreamConn]";
inline constexpr const char* kPacketEndpointType = "*config.Endpoint[net.Conn]";
inline constexpr const char* kStreamDialerType = "*config.Dialer[transport.StreamConn]";
inline constexpr const char* kPacketDialerType = "*config.Dialer[net.Conn]";
inline constexpr const char* kPacketListenerType = "*config.PacketListener";
inline constexpr const char* kTransportPairType = "*config.TransportPair";

}  // namespace lumarin::config
