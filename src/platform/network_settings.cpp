#include "platform/network_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace lumarin::platform {

namespace {

std::optional<IPPrefix> parseFamily(std::string_view text, IPFamily family) {
  auto p = parseIPAddress(text);
  if (!p || p->family != family) return std::nullopt;
  return p;
}

// The prefix length of a dotted-quad mask, or nothing when it has holes.
std::optional<int> maskLength(const IPPrefix& mask) {
  uint32_t m = (uint32_t{mask.bytes[0]} << 24) | (uint32_t{mask.bytes[1]} << 16) | (uint32_t{mask.bytes[2]} << 8) |
               uint32_t{mask.bytes[3]};
  uint32_t inverted = ~m;
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;  // the host part must be all ones
  int len = 0;
  while (len < 32 && (m & (0x80000000u >> len))) ++len;
  return len;
}

Result<IPPrefix> ipv4Route(const IPv4Route& r, const char* kind) {
  auto dst = parseFamily(r.destinationAddress, IPFamily::v4);
  if (!dst)
    return fail(errorf("invalid %s IPv4 route: destination %q is not an IPv4 address", kind, r.destinationAddress));
  auto mask = parseFamily(r.destinationSubnetMask, IPFamily::v4);
  if (!mask)
    return fail(errorf("invalid %s IPv4 route %s: subnet mask %q is not an IPv4 mask", kind, r.destinationAddress,
                       r.destinationSubnetMask));
  auto len = maskLength(*mask);
  if (!len)
    return fail(errorf("invalid %s IPv4 route %s: subnet mask %q is not contiguous", kind, r.destinationAddress,
                       r.destinationSubnetMask));
  dst->length = *len;
  return dst->network();
}

Result<IPPrefix> ipv6Route(const IPv6Route& r, const char* kind) {
  auto dst = parseFamily(r.destinationAddress, IPFamily::v6);
  if (!dst)
    return fail(errorf("invalid %s IPv6 route: destination %q is not an IPv6 address", kind, r.destinationAddress));
  if (r.networkPrefixLength < 0 || r.networkPrefixLength > 128)
    return fail(errorf("invalid %s IPv6 route %s: prefix length %d is not in 0-128", kind, r.destinationAddress,
                       r.networkPrefixLength));
  dst->length = r.networkPrefixLength;
  return dst->network();
}

void addUnique(std::vector<IPPrefix>& list, const IPPrefix& p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

}  // namespace

std::optional<IPPrefix> parseIPAddress(std::string_view text) {
  // inet_pton would stop at an embedded NUL and accept what precedes it.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPPrefix p;
  if (inet_pton(AF_INET, buf, p.bytes.data()) == 1) {
    p.family = IPFamily::v4;
    p.length = 32;
    return p;
  }
  if (inet_pton(AF_INET6, buf, p.bytes.data()) == 1) {
    p.family = IPFamily::v6;
    p.length = 128;
    return p;
  }
  return std::nullopt;
}

std::string IPPrefix::addressText() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == IPFamily::v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string IPPrefix::str() const { return addressText() + "/" + std::to_string(length); }

IPPrefix IPPrefix::network() const {
  IPPrefix n = *this;
  for (size_t i = 0; i < byteCount(); ++i) {
    int bitsHere = std::clamp(length - static_cast<int>(i) * 8, 0, 8);
    n.bytes[i] &= static_cast<uint8_t>(0xFF00 >> bitsHere);
  }
  return n;
}

bool isValidDomainName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

Result<SettingsPlan> planTunnelSettings(const TunnelNetworkSettings& s) {
  SettingsPlan plan;
  std::vector<IPPrefix> included;
  if (s.ipv4Settings) {
    const IPv4Settings& v4 = *s.ipv4Settings;
    if (v4.addresses.size() != v4.subnetMasks.size())
      return fail(
          errorf("IPv4 settings have %d addresses but %d subnet masks", v4.addresses.size(), v4.subnetMasks.size()));
    for (size_t i = 0; i < v4.addresses.size(); ++i) {
      auto a = parseFamily(v4.addresses[i], IPFamily::v4);
      if (!a) return fail(errorf("invalid tunnel IPv4 address %q", v4.addresses[i]));
      auto m = parseFamily(v4.subnetMasks[i], IPFamily::v4);
      auto len = m ? maskLength(*m) : std::nullopt;
      if (!len) return fail(errorf("invalid subnet mask %q for tunnel address %s", v4.subnetMasks[i], v4.addresses[i]));
      a->length = *len;
      addUnique(plan.addresses, *a);
    }
    for (const auto& r : v4.includedRoutes) {
      auto p = ipv4Route(r, "included");
      if (!p) return fail(p.error());
      addUnique(included, *p);
    }
    for (const auto& r : v4.excludedRoutes) {
      auto p = ipv4Route(r, "excluded");
      if (!p) return fail(p.error());
      addUnique(plan.excludedRoutes, *p);
    }
  }
  if (s.ipv6Settings) {
    const IPv6Settings& v6 = *s.ipv6Settings;
    if (v6.addresses.size() != v6.networkPrefixLengths.size())
      return fail(errorf("IPv6 settings have %d addresses but %d prefix lengths", v6.addresses.size(),
                         v6.networkPrefixLengths.size()));
    for (size_t i = 0; i < v6.addresses.size(); ++i) {
      auto a = parseFamily(v6.addresses[i], IPFamily::v6);
      if (!a) return fail(errorf("invalid tunnel IPv6 address %q", v6.addresses[i]));
      int len = v6.networkPrefixLengths[i];
      if (len < 0 || len > 128)
        return fail(errorf("invalid prefix length %d for tunnel address %s", len, v6.addresses[i]));
      a->length = len;
      addUnique(plan.addresses, *a);
    }
    for (const auto& r : v6.includedRoutes) {
      auto p = ipv6Route(r, "included");
      if (!p) return fail(p.error());
      addUnique(included, *p);
    }
    for (const auto& r : v6.excludedRoutes) {
      auto p = ipv6Route(r, "excluded");
      if (!p) return fail(p.error());
      addUnique(plan.excludedRoutes, *p);
    }
  }
  for (const auto& p : included)
    if (std::find(plan.excludedRoutes.begin(), plan.excludedRoutes.end(), p) == plan.excludedRoutes.end())
      plan.includedRoutes.push_back(p);

  if (s.dnsSettings) {
    plan.hasDNS = true;
    for (const auto& server : s.dnsSettings->servers) {
      auto a = parseIPAddress(server);
      if (!a) return fail(errorf("invalid DNS server %q: not an IP address", server));
      plan.dnsServers.push_back(a->addressText());
    }
    for (const auto& d : s.dnsSettings->searchDomains) {
      if (!isValidDomainName(d)) return fail(errorf("invalid DNS search domain %q", d));
      plan.searchDomains.push_back(d);
    }
    for (const auto& d : s.dnsSettings->matchDomains) {
      // The empty name stands for every domain.
      if (!d.empty() && !isValidDomainName(d)) return fail(errorf("invalid DNS match domain %q", d));
      plan.matchDomains.push_back(d);
    }
  }
  if (s.mtu) {
    if (*s.mtu < kMinTunnelMTU || *s.mtu > kMaxTunnelMTU)
      return fail(errorf("tunnel MTU %d is not in %d-%d", *s.mtu, kMinTunnelMTU, kMaxTunnelMTU));
    plan.mtu = s.mtu;
  }
  return plan;
}

}  // namespace lumarin::platform
