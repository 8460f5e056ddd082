/*
 * Walks the routing rules in order to decide whether any UDP datagram could leave through an
 * outbound that is not a blackhole. The first rule that may take UDP and routes elsewhere ends the
 * walk with an empty reason. A condition-free UDP rule to a blackhole gives a reason. Only when
 * neither occurs does the first outbound decide.
 */
#include "lumarin/config/xray/xray_udp.h"

#include <algorithm>

#include "base/format.h"
#include "engines/xray/outbound_manager.h"

namespace lumarin::config {

namespace {

// The client blackhole tag counts even when no outbound carries it; any other tag must name an
// outbound whose protocol is blackhole.
bool isBlackhole(const xray::Config& cfg, const std::string& tag) {
  if (tag == xray::kClientBlackholeTag) {
    const xray::OutboundConfig* o = cfg.outbound(tag);
    return !o || o->protocol == "blackhole";
  }
  const xray::OutboundConfig* o = cfg.outbound(tag);
  return o && o->protocol == "blackhole";
}

bool mayMatchUDP(const xray::RuleConfig& r) {
  // An empty network list matches every network, UDP included.
  if (r.inboundOnly) return false;
  return r.networks.empty() || std::find(r.networks.begin(), r.networks.end(), "udp") != r.networks.end();
}

// Matches every datagram: no condition besides the network.
bool matchesAllUDP(const xray::RuleConfig& r) {
  return mayMatchUDP(r) && r.ports.empty() && r.protocols.empty() && r.domains.empty() && r.ips.empty();
}

}  // namespace

std::string xrayUDPNeverCarried(const xray::Config& cfg) {
  for (const xray::RuleConfig& r : cfg.routing.rules) {
    if (!mayMatchUDP(r)) continue;
    // A balancer's members may carry UDP.
    bool hole = r.balancerTag.empty() && isBlackhole(cfg, r.outboundTag);
    // A conditional blackhole rule swallows only some datagrams, so the walk goes on to later
    // rules.
    if (!hole) return {};
    if (matchesAllUDP(r)) return format("routing sends all UDP to the blackhole outbound %q", r.outboundTag);
  }
  // Reached when every UDP-capable rule is a conditional blackhole, or none exists; unmatched
  // datagrams then take the first outbound.
  if (!cfg.outbounds.empty() && cfg.outbounds.front().protocol == "blackhole")
    return "no routing rule carries UDP and the default (first) outbound is a blackhole";
  return {};
}

}  // namespace lumarin::config
