// How an outbound reaches its server: the carrier endpoints built from its
// stream settings, and the hops of chains.
//
// A stream carrier starts with TCP (the protocol library's carrier, with the
// instance's hooks: socket controller, carrier-dial hook, system-dialer
// wrapper, and the flow's carrier slot), or, when the outbound names a
// dialerProxy / proxySettings.tag, a stream through that outbound, looked up
// when each dial runs (the hop may be a handler the client adds after the
// instance was created). Then TLS (security "tls"), then WebSocket, HTTP/2
// or HTTP upgrade (network ws, h2, httpupgrade). Layers this build does not
// speak fail the build with "protocol %s is not supported by this build".
//
// A packet carrier is a datagram connection to the server: direct UDP from
// the socket factory, or UDP through the hop's packet dialer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/net.h"
#include "engines/xray/config.h"
#include "engines/xray/hooks.h"

namespace lumarin::xray {

class DnsClient;

// The sentinel cause of every "protocol %s is not supported by this build".
const Error& notSupportedByBuildError();
Error notSupported(std::string_view what);

// Looks up the dialers of another outbound for a chain (null when there is
// no outbound with that tag, or it carries no such traffic).
struct ChainHops {
  std::function<StreamDialerPtr(const std::string& tag)> stream;
  std::function<PacketDialerPtr(const std::string& tag)> packet;
};

class LogFeature;

struct BuildDeps {
  Hooks hooks;
  std::shared_ptr<DnsClient> dns;
  ChainHops hops;
  // Where handlers report what went wrong with a flow (none: nowhere).
  std::weak_ptr<LogFeature> log;
};

Result<StreamEndpointPtr> buildStreamCarrier(const OutboundConfig& o, const ServerAddr& server, const BuildDeps& deps);
// UDP to the server; an error when the outbound's stream settings carry no
// datagrams (a stream layer on top of TCP).
Result<PacketEndpointPtr> buildPacketCarrier(const OutboundConfig& o, const ServerAddr& server, const BuildDeps& deps);

// Dialers that look the hop of a chain up when each dial runs.
StreamDialerPtr chainDialer(const ChainHops& hops, const std::string& via);
PacketDialerPtr chainPacketDialer(const ChainHops& hops, const std::string& via);

// freedom's dialers: direct connections to each flow's destination, after
// its redirect and domain strategy.
StreamDialerPtr newFreedomStreamDialer(const FreedomSettings& s, const SockoptConfig& so, const BuildDeps& deps);
PacketListenerPtr newFreedomPacketListener(const FreedomSettings& s, const BuildDeps& deps);

// A packet dialer over a packet listener: each dial listens and sends to
// the dialed address only.
PacketDialerPtr packetDialerFromListener(PacketListenerPtr listener);

}  // namespace lumarin::xray
