// The in-core bypass set: IPv4 addresses and prefixes whose traffic leaves
// through the device's own network instead of the transport, although it
// still enters the TUN device (the kill switch is unaffected).
//
//   SetSplitTunnelBypass("10.0.0.0/8, 192.168.1.5; 2001:db8::1");  // 3 entries
//   bypassMatches("10.1.2.3")                                      // true
//
// One set is current process-wide; it is replaced as a whole and published
// atomically, so the packet path reads it without a lock. IPv6 entries are
// accepted (and counted) but IPv6 destinations never bypass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace lumarin::split {

struct BypassSet {
  // Distinguishes published sets (never 0): caches and open connections
  // remember the set they were matched against by it.
  uint32_t id = 0;
  std::unordered_set<uint32_t> exact;  // host-order IPv4 addresses
  // Masked host-order networks, grouped by prefix length, longest first.
  std::vector<std::pair<int, std::unordered_set<uint32_t>>> prefixes;
  size_t count = 0;  // accepted entries, IPv6 ones included

  bool matches(uint32_t addr) const;
};
using BypassSetPtr = std::shared_ptr<const BypassSet>;

// Reads a bypass list: items separated by tabs, line breaks, carriage
// returns, spaces, commas and semicolons; each (trimmed) an IPv4 or IPv6
// address or a CIDR prefix (a full-length prefix counts as an address;
// IPv4-mapped IPv6 counts as IPv4). Unparsable items are skipped. The
// result's id is 0 (assigned when published).
BypassSet parseBypassList(std::string_view text);

// An IPv4 address from its text (IPv4-mapped IPv6 unmapped), host order.
std::optional<uint32_t> parseIPv4(std::string_view host);

// Replaces the current set; a list without any accepted entry clears it.
void SetSplitTunnelBypass(std::string_view text);
// The current set, or null when nothing bypasses.
BypassSetPtr currentBypassSet();

// Whether an address (text, IPv4-mapped allowed) is in the current set.
bool bypassMatches(std::string_view host);
// The UDP question of the tunnel: whether a destination bypasses.
bool AppleSplitBypassUDP(std::string_view host);

}  // namespace lumarin::split
