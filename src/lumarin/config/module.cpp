#include "lumarin/config/module.h"

#include <map>
#include <mutex>

#include "base/direct.h"
#include "lumarin/config/basic/basic.h"

namespace lumarin::config {

namespace {

struct PairTypeRegistry {
  std::mutex mu;
  std::map<std::string, PairSubParser> types;
};

PairTypeRegistry& pairTypes() {
  static PairTypeRegistry* r = new PairTypeRegistry();
  return *r;
}

Error parserNotSpecified() { return Error::make("parser not specified"); }

// A sub-parser or fallback bound to the provider it belongs to. The provider
// is held weakly: the parsers live inside it.
template <class T, class F>
std::function<Task<Result<T>>(Context, ConfigNode)> bind(std::weak_ptr<const TransportProvider> weak, F fn) {
  return [weak, fn](Context ctx, ConfigNode node) -> Task<Result<T>> {
    auto p = weak.lock();
    if (!p) return []() -> Task<Result<T>> { co_return fail(Error::make("transport provider is gone")); }();
    return fn(std::move(p), std::move(ctx), std::move(node));
  };
}

template <class T>
Task<Result<T>> ready(Result<T> r) {
  co_return r;
}

}  // namespace

void registerTransportPairType(const std::string& name, PairSubParser parser) {
  auto& reg = pairTypes();
  std::lock_guard lk(reg.mu);
  reg.types[name] = std::move(parser);
}

std::shared_ptr<TransportProvider> NewDefaultTransportProvider(StreamDialerPtr baseStreamDialer,
                                                               PacketDialerPtr basePacketDialer) {
  auto p = std::make_shared<TransportProvider>();
  std::weak_ptr<const TransportProvider> weak = p;
  p->baseStreamDialer = baseStreamDialer;
  p->basePacketDialer = basePacketDialer;

  p->streamEndpoints = std::make_shared<TypeParser<StreamEndpointPtr>>(
      kStreamEndpointType, bind<StreamEndpointPtr>(weak, parseDirectStreamEndpoint));
  p->streamEndpoints->registerSubParser("dial", bind<StreamEndpointPtr>(weak, parseDirectStreamEndpoint));
  p->streamEndpoints->registerSubParser("websocket", bind<StreamEndpointPtr>(weak, parseWebsocketStreamEndpoint));

  p->packetEndpoints = std::make_shared<TypeParser<PacketEndpointPtr>>(
      kPacketEndpointType, bind<PacketEndpointPtr>(weak, parseDirectPacketEndpoint));
  p->packetEndpoints->registerSubParser("dial", bind<PacketEndpointPtr>(weak, parseDirectPacketEndpoint));
  p->packetEndpoints->registerSubParser("websocket", bind<PacketEndpointPtr>(weak, parseWebsocketPacketEndpoint));

  p->streamDialers = std::make_shared<TypeParser<StreamDialerPtr>>(
      kStreamDialerType, [weak, baseStreamDialer](Context ctx, ConfigNode node) -> Task<Result<StreamDialerPtr>> {
        if (node.isNil()) return ready<StreamDialerPtr>(baseStreamDialer);
        if (node.isString()) return bind<StreamDialerPtr>(weak, parseShadowsocksStreamDialer)(ctx, node);
        return ready<StreamDialerPtr>(fail(parserNotSpecified()));
      });
  p->streamDialers->registerSubParser("shadowsocks", bind<StreamDialerPtr>(weak, parseShadowsocksStreamDialer));

  p->packetDialers = std::make_shared<TypeParser<PacketDialerPtr>>(
      kPacketDialerType, [weak, basePacketDialer](Context ctx, ConfigNode node) -> Task<Result<PacketDialerPtr>> {
        if (node.isNil()) return ready<PacketDialerPtr>(basePacketDialer);
        if (node.isString()) return bind<PacketDialerPtr>(weak, parseShadowsocksPacketDialer)(ctx, node);
        return ready<PacketDialerPtr>(fail(parserNotSpecified()));
      });
  p->packetDialers->registerSubParser("shadowsocks", bind<PacketDialerPtr>(weak, parseShadowsocksPacketDialer));

  p->packetListeners = std::make_shared<TypeParser<PacketListenerPtr>>(
      kPacketListenerType, [](Context, ConfigNode node) -> Task<Result<PacketListenerPtr>> {
        if (node.isNil()) return ready<PacketListenerPtr>(newUdpListener());
        return ready<PacketListenerPtr>(fail(parserNotSpecified()));
      });
  p->packetListeners->registerSubParser("shadowsocks",
                                        bind<PacketListenerPtr>(weak, parseShadowsocksPacketListener));

  p->transportPairs = std::make_shared<TypeParser<TransportPairPtr>>(
      kTransportPairType, bind<TransportPairPtr>(weak, parseShadowsocksTransportPair));
  p->transportPairs->registerSubParser("tcpudp", bind<TransportPairPtr>(weak, parseTCPUDP));
  {
    auto& reg = pairTypes();
    std::lock_guard lk(reg.mu);
    for (const auto& [name, parser] : reg.types) p->transportPairs->registerSubParser(name, bind<TransportPairPtr>(weak, parser));
  }

  configyaml::registerFirstSupported(p->streamEndpoints);
  configyaml::registerFirstSupported(p->packetEndpoints);
  configyaml::registerFirstSupported(p->streamDialers);
  configyaml::registerFirstSupported(p->packetDialers);
  configyaml::registerFirstSupported(p->packetListeners);
  configyaml::registerFirstSupported(p->transportPairs);
  return p;
}

}  // namespace lumarin::config
