// The traffic policy of a core transport: three switches of its configuration
// that keep some traffic off the tunnel.
//
//   blockUDP          every UDP datagram is dropped (a blackhole listener)
//   blockQUIC         UDP to port 443 is dropped so applications fall back to
//                     TCP (a QUIC-drop listener around the transport's own)
//   bittorrentDirect  BitTorrent peer connections are dialled directly instead
//                     of through the proxy (a sniffing stream dialer)
//
// Besides wrapping the pair, it answers whether UDP is known not to work
// through a client, and keeps the UDP route verdict of the running core for
// the tunnel engine.
#pragma once

#include <functional>
#include <string>

#include "base/net.h"
#include "configyaml/config_node.h"
#include "lumarin/config/supervise/live_transport.h"

namespace lumarin::config {

struct TrafficPolicy {
  bool blockUDP = false;
  bool blockQUIC = false;
  bool bittorrentDirect = false;
  bool active() const { return blockUDP || blockQUIC || bittorrentDirect; }
};

// The switches at the top level of a transport's configuration map: JSON
// true, or the text "true" or "1"; anything else is off.
TrafficPolicy readTrafficPolicy(const configyaml::ConfigNode& config);

// "traffic policy:" then " block-all-UDP" or " block-QUIC(udp:443)", then
// " bittorrent-direct".
std::string trafficPolicyLine(const TrafficPolicy& p);

// The transport's direct dial now, or null when it has none at the moment.
using DirectDialSource = std::function<StreamDialFn()>;
// Admission of a dial (a running core's gate); nil admits.
using DialGate = std::function<Error(const Context&)>;

// The pair with the policy applied (the pair itself when nothing applies):
// the packet side replaced by the blackhole or QUIC-drop listener, the stream
// side by the BitTorrent-sniffing dialer while the direct dial source offers a
// direct dial.
TransportPairPtr applyTrafficPolicy(TransportPairPtr pair, const TrafficPolicy& p, DirectDialSource direct);
TransportPairPtr applyTrafficPolicyGated(TransportPairPtr pair, const TrafficPolicy& p, DirectDialSource direct,
                                         DialGate gate);

// The listener that drops every datagram ("udp blocked by traffic policy").
PacketListenerPtr newBlackholeListener(ConnectionProviderInfo info);
// The listener that discards datagrams to port 443 and passes the rest to inner.
PacketListenerPtr newQUICDropListener(PacketListenerPtr inner);

inline constexpr const char* kBlockUDPReason = "the blockUDP traffic policy drops all UDP";

// Why UDP is known not to work through the listener (looking through at most
// four wrappers); empty when nothing is known.
std::string KnownUDPUnsupported(const PacketListenerPtr& listener);

// ---- UDP route verdicts ----------------------------------------------------

// Receives the reason the installed route carries no UDP ("" = UDP again).
using UDPRouteSink = std::function<void(const std::string& reason)>;
// Registers sink for the current connection epoch (null removes it); a verdict
// already stored for that epoch is delivered at once.
void SetUDPRouteSink(UDPRouteSink sink);
// Records a route's UDP verdict for epoch and tells the sink registered for
// that epoch. Called by the core switch after it installs a route.
void noteUDPRouteChanged(uint64_t epoch, const std::string& reason);

}  // namespace lumarin::config
