// Tunnel network settings in the shape the host builds them (addresses,
// included and excluded routes per family, DNS, MTU), and their checked,
// normalised form that route programming takes.
//
// Every text in the settings may come from the app's stored choices, so
// planTunnelSettings checks all of it before anything is programmed: an
// address or mask that does not parse, a mask with holes, a DNS name that
// could smuggle another line into resolv.conf, all reject the whole settings
// with an error that names the bad value.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumarin::platform {

struct IPv4Route {
  std::string destinationAddress;
  std::string destinationSubnetMask;
  // The default route: destination "0.0.0.0", mask "0.0.0.0".
  static IPv4Route defaultRoute() { return {"0.0.0.0", "0.0.0.0"}; }
  bool operator==(const IPv4Route&) const = default;
};

struct IPv6Route {
  std::string destinationAddress;
  int networkPrefixLength = 0;
  // The default route: destination "::", prefix length 0.
  static IPv6Route defaultRoute() { return {"::", 0}; }
  bool operator==(const IPv6Route&) const = default;
};

struct IPv4Settings {
  std::vector<std::string> addresses;
  std::vector<std::string> subnetMasks;  // one per address
  std::vector<IPv4Route> includedRoutes;
  std::vector<IPv4Route> excludedRoutes;
  bool operator==(const IPv4Settings&) const = default;
};

struct IPv6Settings {
  std::vector<std::string> addresses;
  std::vector<int> networkPrefixLengths;  // one per address
  std::vector<IPv6Route> includedRoutes;
  std::vector<IPv6Route> excludedRoutes;
  bool operator==(const IPv6Settings&) const = default;
};

struct DNSSettings {
  std::vector<std::string> servers;
  std::vector<std::string> searchDomains;
  // Domains whose queries go to these servers; empty: all of them.
  std::vector<std::string> matchDomains;
  bool operator==(const DNSSettings&) const = default;
};

struct TunnelNetworkSettings {
  std::string tunnelRemoteAddress;
  std::optional<IPv4Settings> ipv4Settings;
  std::optional<IPv6Settings> ipv6Settings;
  std::optional<DNSSettings> dnsSettings;
  std::optional<int> mtu;
  bool operator==(const TunnelNetworkSettings&) const = default;
};

enum class IPFamily : uint8_t { v4, v6 };

// An address with a prefix length. For routes the host bits are clear; for
// the tunnel's own addresses they are the address.
struct IPPrefix {
  IPFamily family = IPFamily::v4;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4
  int length = 0;

  size_t byteCount() const { return family == IPFamily::v4 ? 4 : 16; }
  std::string addressText() const;
  std::string str() const;  // "10.0.0.0/8", "fd00::1/128"
  // The same prefix with the bits past `length` cleared.
  IPPrefix network() const;
  auto operator<=>(const IPPrefix&) const = default;
};

// Parses an IPv4 or IPv6 literal (no zone, no brackets).
std::optional<IPPrefix> parseIPAddress(std::string_view text);

struct SettingsPlan {
  std::vector<IPPrefix> addresses;       // the tunnel device's own
  std::vector<IPPrefix> includedRoutes;  // into the tunnel
  std::vector<IPPrefix> excludedRoutes;  // around it; an exclusion beats an inclusion of the same prefix
  bool hasDNS = false;
  std::vector<std::string> dnsServers;  // canonical address texts
  std::vector<std::string> searchDomains;
  std::vector<std::string> matchDomains;
  std::optional<int> mtu;
};

inline constexpr int kMinTunnelMTU = 576;
inline constexpr int kMaxTunnelMTU = 65535;

// Checks and normalises settings; the error names the first bad value.
Result<SettingsPlan> planTunnelSettings(const TunnelNetworkSettings& s);

// A DNS name as resolv.conf can carry it: labels of letters, digits, "-"
// and "_", 1-63 bytes each, 253 bytes in all, an optional final dot.
bool isValidDomainName(std::string_view name);

}  // namespace lumarin::platform
