// IPv6 refusal: the tunnel carries no IPv6, so every IPv6 packet from the
// device is answered here, before it reaches the stack, so that the app
// gives up at once instead of waiting for a timeout: TCP gets a reset, UDP an
// ICMPv6 port unreachable, an echo request and any other protocol an ICMPv6
// administratively prohibited. What cannot be answered sensibly (malformed
// packets, non-first fragments, other ICMPv6, no next header) is dropped.
//
// Pure: takes the packet bytes, returns the reply bytes and a note.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lumarin::tun2socks {

struct IPv6Refusal {
  // "tcp rst", "icmpv6 port unreachable", "icmpv6 administratively
  // prohibited", or "dropped (...)".
  std::string note;
  // The packet toward the device; empty when nothing is sent back.
  std::vector<uint8_t> reply;
  // Whether the refusal is counted and noted (every refusal except the
  // multicast/unspecified-address drop).
  bool counted = true;
};

// For a packet whose version nibble is 6.
IPv6Refusal refuseIPv6(std::span<const uint8_t> packet);

// The replies quote at most this much of the offending packet, so that a
// reply fits the IPv6 minimum MTU of 1280 bytes.
inline constexpr size_t kICMPv6QuoteLimit = 1232;

}  // namespace lumarin::tun2socks
