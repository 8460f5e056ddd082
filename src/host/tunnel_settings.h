// The tunnel network settings the provider applies: the tunnel's own IPv4
// address (picked to stay clear of the machine's local networks), the
// configured DNS servers, the IPv6 settings, the default routes and the excluded IPv4
// routes (special-purpose subnets plus the user's split-tunnel choices).
//
//   auto settings = getTunnelNetworkSettings(platform);   // never fails
//   provider.setTunnelNetworkSettings(settings, ...);
//
// Subnet texts from the app's stored choices are checked here before they
// become routes: an entry that does not parse is dropped with a report to
// the system log, the rest still applies.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_settings.h"
#include "platform/tunnel_platform.h"

namespace lumarin::host {

// A parsed IPv4 subnet. `address` is the address part exactly as written.
struct Subnet {
  std::string address;
  uint16_t prefix = 0;
  std::string mask;  // dotted quad from prefix
  bool operator==(const Subnet&) const = default;
};

// Four decimal octets, most significant first.
std::string IPv4String(uint32_t value);

// Where parseSubnet's reports go: the system's general log, not the host's
// sinks. Absent: nowhere.
using SubnetReport = std::function<void(const std::string& report)>;

// "a.b.c.d/n" into a Subnet; reports "Malformed CIDR subnet" or "Invalid
// subnet prefix" and returns nothing for a bad text.
std::optional<Subnet> parseSubnet(std::string_view cidr, const SubnetReport& report = {});

struct VpnAddressCandidate {
  const char* key;      // leading text of a local address it would collide with
  const char* address;  // the tunnel address
};
inline constexpr std::array<VpnAddressCandidate, 4> vpnAddressCandidates{{
    {"10", "10.111.222.0"},
    {"172", "172.16.9.1"},
    {"192", "192.168.20.1"},
    {"169", "169.254.19.0"},
}};

// The subnets always routed around the tunnel, in order: every reserved
// range. Process-wide (fresh for every test); a closed test network removes
// the range its own servers live in so that they are reached through the
// tunnel.
std::vector<std::string> defaultBaseExcludedSubnets();
void setBaseExcludedSubnets(std::vector<std::string> cidrs);
std::vector<std::string> baseExcludedSubnets();

// The DNS servers the tunnel settings carry, in order. Process-wide like the
// subnets above.
std::vector<std::string> defaultTunnelDNSServers();
void setTunnelDNSServers(std::vector<std::string> servers);
std::vector<std::string> tunnelDNSServers();

inline constexpr const char* kTunnelRemoteAddress = "::";
inline constexpr const char* kTunnelSubnetMask = "255.255.255.0";
inline constexpr const char* kTunnelIPv6Address = "fd00::1";
inline constexpr int kTunnelIPv6PrefixLength = 128;

// Picks an index in [0, n); the default draws from the system's random source.
using RandomPick = std::function<size_t(size_t n)>;

// A candidate whose key is no text prefix of any local address, chosen at
// random; any of the four when every key collides.
std::string selectTunnelAddress(const std::vector<std::string>& localAddresses, const RandomPick& pick = {});

// The machine's IPv4 interface addresses in the system's order; empty (with
// an error line) when they cannot be read.
std::vector<std::string> getNetworkInterfaceAddresses(platform::TunnelPlatform& platform);

// The base routes (baseExcludedSubnets()), then the split-tunnel entries of the stored mode.
// Clears the core's in-core bypass and logs the split-tunnel state line when
// it changed since the last one of this session.
std::vector<platform::IPv4Route> getExcludedIpv4Routes(platform::TunnelPlatform& platform);

platform::TunnelNetworkSettings getTunnelNetworkSettings(platform::TunnelPlatform& platform,
                                                         const RandomPick& pick = {});

// Whether text is an IPv4 address as route programming reads one.
bool isIPv4Address(std::string_view text);

}  // namespace lumarin::host
