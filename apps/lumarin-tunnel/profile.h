// The profile lumarin-tunnel starts a tunnel from: the JSON stand-in for the
// VPN profile the companion app installs.
//
//   {"providerConfiguration": {"id": "...", "transport": "<configuration text>"},
//    "includeAllNetworks": true, "excludeLocalNetworks": false,
//    "startOptions": {"zelqaSplitTunnel": "<JSON text>", "is-on-demand": 0},
//    "connectivity": {"tcpURLs": ["http://host/generate_204"], "dnsResolver": "host:53",
//                     "livenessProbe": "host:80"},
//    "network": {"dnsServers": ["a.b.c.d"], "baseExcludedSubnets": ["a.b.c.d/n"],
//                "dohResolvers": [{"ip": "a.b.c.d", "host": "doh.example"}]}}
//
// Only the outer shape is checked here. What the provider judges itself (a
// missing provider configuration, a missing or mistyped "id" or
// "transport") is passed on unchanged, so that the start fails exactly as
// the provider says and the error is stored for the app. "connectivity"
// points the connect-time checks at servers of a closed network (a test or
// a demo); without it the checks use their public defaults. "network"
// replaces the tunnel's DNS servers and the subnets always routed around it,
// so that such a network can place its servers in a reserved range and
// still reach them through the tunnel; "dohResolvers" replaces the public
// DNS-over-HTTPS resolvers (by address and TLS name) that server names are
// resolved with when the system resolver cannot be used.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "platform/tunnel_platform.h"

namespace lumarin::tunnelapp {

inline constexpr size_t kMaxProfileSize = 1 << 20;

struct TunnelProfile {
  // Nothing when the profile has no provider configuration object.
  std::optional<platform::TunnelProviderProtocol> protocol;
  // The start options as a JSON object text, or nothing.
  std::optional<std::string> startOptions;
  std::vector<std::string> tcpCheckURLs;  // empty: the defaults
  std::optional<HostPort> dnsProbeResolver;
  // Where an in-core transport's liveness probe asks for /generate_204.
  std::optional<HostPort> livenessProbe;
  // Nothing: the tunnel's defaults. Each present list holds checked IPv4
  // address texts / "a.b.c.d/n" texts.
  std::optional<std::vector<std::string>> dnsServers;
  std::optional<std::vector<std::string>> baseExcludedSubnets;
  // (IPv4 address, host name) pairs; nothing: the defaults.
  std::optional<std::vector<std::pair<std::string, std::string>>> dohResolvers;
};

Result<TunnelProfile> parseTunnelProfile(std::string_view text);

}  // namespace lumarin::tunnelapp
